// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-decoder: the desktop program. An optional argument names a log to open at start.

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QIcon>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>

#include "formatting/output_format.hpp"
#include "limits/limits.hpp"
#include "ui/main_window.hpp"
#include "ui/satellite_picture.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);  // also sets the C locale from the environment
    QApplication::setApplicationName("novarik-decoder");
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setWindowIcon(QIcon(novarik::ui::SatellitePicture(QSize(64, 64))));
    QApplication::setDesktopFileName("novarik-decoder");
    QApplication::setApplicationVersion(NOVARIK_VERSION);

    QCommandLineParser options;
    options.setApplicationDescription(
        "Shows the beacon frames of a NOVARIK-1B KISS log and writes its report (.txt), "
        "telemetry log (.tlm) and dump (.bin) beside it.");
    options.addHelpOption();
    options.addVersionOption();
    options.addPositionalArgument("LOG", "A KISS log to open at start.", "[LOG]");
    const QCommandLineOption archive(
        "archive",
        "Opens the telemetry explorer on an archive (an SQLite file or a PostgreSQL "
        "connection) at start.",
        "PATH");
    options.addOption(archive);
    const QCommandLineOption limits(
        "limits",
        "Judges every value against the limits of FILE (default: "
        "~/.config/novarik/limits.txt if there is one, else the shipped limits).",
        "FILE");
    options.addOption(limits);
    // A usage error is status 2, as in the other programs (process() would give 1).
    if (!options.parse(QApplication::arguments())) {
        std::fprintf(stderr, "novarik-decoder: %s\n", qPrintable(options.errorText()));
        return 2;
    }
    if (options.isSet("help")) options.showHelp(0);
    if (options.isSet("version")) options.showVersion();

    // A limits file named that cannot be used stops the program before anything is decoded.
    std::optional<std::string> limitsFile;
    std::optional<novarik::Limits> loaded;
    if (options.isSet(limits)) {
        limitsFile = QFile::encodeName(options.value(limits)).toStdString();
        try {
            loaded = novarik::LoadLimits(limitsFile);
        } catch (const novarik::LimitsError& e) {
            std::fprintf(stderr, "novarik-decoder: %s\n", e.what());
            return 1;
        }
    }
    // Read once: the window judges by what was checked here.
    novarik::ui::MainWindow window(novarik::SystemOutputFormat(), nullptr, limitsFile,
                                   loaded ? &*loaded : nullptr);
    window.show();

    if (options.isSet(archive)) {
        const QString location = options.value(archive);
        QTimer::singleShot(0, &window, [&window, location] {
            const QString error = window.ShowArchiveInExplorer(location);
            if (!error.isEmpty()) qWarning("novarik-decoder: %s", qPrintable(error));
        });
    }
    const QStringList args = options.positionalArguments();
    if (!args.isEmpty()) {
        const QString log = args.at(0);
        QTimer::singleShot(0, &window, [&window, log] { window.OpenLog(log); });
    }
    return QApplication::exec();
}
