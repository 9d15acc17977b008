// Opens a log in the window, offscreen, and prints how long the run took and how much of it
// went to the window's events.
#include <QApplication>
#include <chrono>
#include <cstdio>

#include "ui/main_window.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_run LOG\n");
        return 2;
    }
    novarik::ui::MainWindow window({{novarik::DateOrder::DayMonthYear, '.'}, '.'});
    window.show();
    QApplication::processEvents();

    const auto start = std::chrono::steady_clock::now();
    window.OpenLog(QString::fromLocal8Bit(argv[1]));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("window:   %.3f s, of which %.3f s (%.1f%%) handling events; %llu beacon frames\n",
                seconds, window.EventProcessingSeconds(),
                100.0 * window.EventProcessingSeconds() / seconds,
                static_cast<unsigned long long>(window.BeaconFrames()));
    return 0;
}
