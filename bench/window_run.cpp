// SPDX-License-Identifier: GPL-3.0-or-later
// Opens a log in the window, offscreen, and prints how long the run took and how much of the
// window's time went to showing its progress (the run itself goes on a thread of its own).
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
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
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!window.RunInProgress()) loop.quit();
    });
    poll.start(1);
    loop.exec();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("window:   %.3f s, of which %.3f s (%.1f%%) showing progress; %llu beacon frames\n",
                seconds, window.EventProcessingSeconds(),
                100.0 * window.EventProcessingSeconds() / seconds,
                static_cast<unsigned long long>(window.BeaconFrames()));
    return 0;
}
