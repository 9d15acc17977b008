// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-decoder: the desktop program. An optional argument names a log to open at start.

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>

#include "formatting/output_format.hpp"
#include "limits/limits.hpp"
#include "ui/main_window.hpp"
#include "ui/satellite_picture.hpp"

namespace {

// The program's command line, read alike before and after the window's application starts.
struct CommandLine {
    QCommandLineParser parser;
    const QCommandLineOption archive{
        "archive",
        "Opens the telemetry explorer on an archive (an SQLite file or a PostgreSQL "
        "connection) at start.",
        "PATH"};
    const QCommandLineOption limits{
        "limits",
        "Judges every value against the limits of FILE (default: "
        "~/.config/novarik/limits.txt if there is one, else the shipped limits).",
        "FILE"};

    CommandLine() {
        parser.setApplicationDescription(
            "Shows the beacon frames of a NOVARIK-1B KISS log and writes its report (.txt), "
            "telemetry log (.tlm) and dump (.bin) beside it.");
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addPositionalArgument("LOG", "A KISS log to open at start.", "[LOG]");
        parser.addOption(archive);
        parser.addOption(limits);
    }

    // A usage error is status 2, as in the other programs (process() would give 1); help and
    // version end the program here.
    bool Parse(const QStringList& arguments = QCoreApplication::arguments()) {
        if (!parser.parse(arguments)) {
            std::fprintf(stderr, "novarik-decoder: %s\n", qPrintable(parser.errorText()));
            return false;
        }
        if (parser.isSet("help")) parser.showHelp(0);
        if (parser.isSet("version")) parser.showVersion();
        return true;
    }
};

// The arguments without those the window's application takes for itself (-platform NAME, ...),
// which only it removes.
QStringList WithoutQtOptions(const QStringList& arguments) {
    static const QStringList kWithValue = {
        "platform",    "platformpluginpath", "platformtheme", "plugin",   "qwindowgeometry",
        "qwindowicon", "qwindowtitle",       "display",       "geometry", "title",
        "style",       "stylesheet",         "session"};
    static const QStringList kFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    QStringList kept;
    for (int i = 0; i < arguments.size(); ++i) {
        QString name = arguments.at(i);
        if (i == 0 || !name.startsWith('-') || name == "--") {
            kept << name;
            continue;
        }
        name.remove(0, name.startsWith("--") ? 2 : 1);
        if (kWithValue.contains(name)) {
            ++i;
            continue;
        }
        if (kFlags.contains(name) || name.startsWith("qmljsdebugger=")) continue;
        kept << arguments.at(i);
    }
    return kept;
}

void Name() {
    QCoreApplication::setApplicationName("novarik-decoder");
    QCoreApplication::setApplicationVersion(NOVARIK_VERSION);
}

}  // namespace

int main(int argc, char** argv) {
    // Help, version and a usage error need no display: said before the window's application,
    // which aborts without one, starts.
    {
        QCoreApplication early(argc, argv);
        Name();
        if (!CommandLine().Parse(WithoutQtOptions(QCoreApplication::arguments()))) return 2;
    }
    QApplication app(argc, argv);  // also sets the C locale from the environment
    Name();
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setWindowIcon(QIcon(novarik::ui::SatellitePicture(QSize(64, 64))));
    QApplication::setDesktopFileName("novarik-decoder");

    CommandLine commandLine;
    if (!commandLine.Parse()) return 2;
    QCommandLineParser& options = commandLine.parser;
    const QCommandLineOption& archive = commandLine.archive;
    const QCommandLineOption& limits = commandLine.limits;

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
