// novarik-decoder: the desktop program. An optional argument names a log to open at start.

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>
#include <QTimer>

#include "decoding/program_state.hpp"
#include "formatting/output_format.hpp"
#include "ui/main_window.hpp"
#include "ui/satellite_picture.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);  // also sets the C locale from the environment
    QApplication::setApplicationName("novarik-decoder");
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setWindowIcon(QIcon(novarik::ui::SatellitePicture(QSize(64, 64))));
    QApplication::setDesktopFileName("novarik-decoder");

    novarik::ProgramState state;
    state.Format = novarik::SystemOutputFormat();
    novarik::ui::MainWindow window(state);
    window.show();

    const QStringList args = QApplication::arguments();
    if (args.size() > 1) {
        const QString log = args.at(1);
        QTimer::singleShot(0, &window, [&window, log] { window.OpenLog(log); });
    }
    return QApplication::exec();
}
