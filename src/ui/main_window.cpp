// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_window.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <thread>

#include "archive/archive.hpp"
#include "explore/telemetry_data.hpp"
#include "export/pass_export.hpp"
#include "live/capture.hpp"
#include "live/live_session.hpp"
#include "run/decode_run.hpp"
#include "run/record_relay.hpp"
#include "session/station_session.hpp"
#include "ui/explorer_window.hpp"
#include "ui/station_dialog.hpp"
#include "ui/tnc_dialog.hpp"
#include "ui/view_tables.hpp"
#include "ui/voltage_chart.hpp"

namespace novarik::ui {

namespace {

// Each byte becomes the character of the same number, so nothing can fail to convert. The size is
// passed along, so a zero byte inside the text does not cut it short.
QString Latin1(const std::string& s) {
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// Gives an empty string when the user cancels; OpenLog takes that as nothing to decode.
QString DefaultChooser(QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, "Open KISS File", QString(),
                                        "Log Files (*.kss);;All Files (*.*)");
}

}  // namespace

// Limits come first, since a problem with them decides whether a message is queued; then the menus
// and the layout; the size is fixed last, once the menu bar can tell its height.
MainWindow::MainWindow(const OutputFormat& format, QWidget* parent,
                       const std::optional<std::string>& limitsFile, const Limits* loaded)
    : QMainWindow(parent),
      format_(format),
      chooser_(DefaultChooser),
      opener_(DesktopDocumentOpener()) {
    // Limits handed in by the caller win over the file. Only a LimitsError is caught here: it
    // fills limitsProblem_, which FinishOpen puts into its notice and which keeps EnsureExplorer
    // from passing limits on.
    try {
        limits_ = loaded != nullptr ? *loaded : LoadLimits(limitsFile);
    } catch (const LimitsError& e) {
        limitsProblem_ = QString::fromLocal8Bit(e.what());
    }
    setObjectName("Form1");
    setWindowTitle("NOVARIK 1B Beacon Decoder");
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint | Qt::CustomizeWindowHint);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ToColor(kWindowGrey));
    setPalette(pal);
    setAcceptDrops(true);
    BuildMenus();
    // A limits file of the user's own that cannot be used is said once, where it is seen: the
    // window then judges nothing, and its status line keeps saying so.
    if (!limitsProblem_.isEmpty())
        QTimer::singleShot(0, this, [this] {
            // Runs from the event loop after the constructor has returned, so the message gets a
            // finished window as its parent.
            ShowError("Your limits file cannot be used: no value is judged", limitsProblem_);
        });
    BuildLayout();
    // The layout's places count from the central widget, which lies below the menu bar, so the
    // bar's height is added on top.
    setFixedSize(Px(kWindowWidth), Px(kWindowHeight) + menuBar()->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// The worker uses control_ and other members, and destroying a thread that can still be joined
// ends the program, so it is joined here. The run's queued end is bound to this window and is
// dropped with it, so no ending function runs during destruction.
MainWindow::~MainWindow() {
    StopRun();
}

void MainWindow::BuildMenus() {
    QMenu* file = menuBar()->addMenu("&File");
    file->setObjectName("MnuFile");
    openAction_ = file->addAction("&Open KISS File", this, &MainWindow::OpenKissFile);
    openAction_->setObjectName("MenuKissFileOpen");
    openAction_->setShortcut(QKeySequence::Open);
    exportMenu_ = file->addMenu("&Export");
    exportMenu_->setObjectName("MnuExport");
    exportMenu_->addAction("CSV", this, [this] { ExportLastLog(ExportFormat::Csv); })
        ->setObjectName("MenuExportCsv");
    exportMenu_->addAction("JSON Lines", this, [this] { ExportLastLog(ExportFormat::Jsonl); })
        ->setObjectName("MenuExportJsonl");
    exportMenu_->setEnabled(false);  // until a log has been decoded
    file->addSeparator();
    connectAction_ = file->addAction("&Connect to TNC…", this, [this] {
        // ConnectToTnc tests this again; asked here, it spares the user a dialog whose answer
        // could not be used.
        if (running_) return;
        if (const auto choice = TncDialog::Ask(this))
            ConnectToTnc(choice->endpoint, choice->station, choice->folder, choice->mqtt,
                         choice->mqttPasswordFile);
    });
    connectAction_->setObjectName("MenuConnectTnc");
    disconnectAction_ = file->addAction("&Disconnect", this, &MainWindow::DisconnectFromTnc);
    disconnectAction_->setObjectName("MenuDisconnectTnc");
    disconnectAction_->setEnabled(false);
    file->addSeparator();
    QAction* exit = file->addAction("E&xit", this, &QWidget::close);
    exit->setObjectName("MenuFileExit");

    QMenu* settings = menuBar()->addMenu("&Settings");
    settings->setObjectName("MnuSettings");
    writeTlmAction_ = settings->addAction("&Write TLM File");
    writeTlmAction_->setObjectName("WriteTLMFile");
    writeTlmAction_->setCheckable(true);
    writeTlmAction_->setChecked(true);
    // A run going on takes the switch from its next line on.
    connect(writeTlmAction_, &QAction::toggled, this, [this](bool on) {
        // control_ exists only while a run goes on. Between runs nothing needs to be told, because
        // StartRun reads the switch when it makes the next control.
        if (control_) control_->telemetryLog = on;
    });

    settings->addSeparator();
    settings
        ->addAction("&Station…", this,
                    [this] { StationDialog(StationDialog::Page::Station, this).exec(); })
        ->setObjectName("MenuStation");
    settings
        ->addAction("&Upload…", this,
                    [this] { StationDialog(StationDialog::Page::Upload, this).exec(); })
        ->setObjectName("MenuUpload");

    QMenu* view = menuBar()->addMenu("&View");
    view->setObjectName("MnuView");
    view->addAction("&Telemetry Explorer", QKeySequence(Qt::CTRL | Qt::Key_T), this,
                    &MainWindow::ShowTelemetryExplorer)
        ->setObjectName("MenuTelemetryExplorer");

    QAction* info = menuBar()->addAction("&Info", this, &MainWindow::ShowInfo);
    info->setObjectName("MnuInfo");

    connection_ = new QLabel(menuBar());
    connection_->setObjectName("ConnectionIndicator");
    connection_->setContentsMargins(0, 0, 8, 0);
    // As tall as the menu bar, so that the dot is drawn whole.
    connection_->setMinimumHeight(menuBar()->sizeHint().height());
    connection_->setAlignment(Qt::AlignVCenter | Qt::AlignRight);
    connection_->setToolTip("Not connected to a TNC (File, Connect to TNC)");
    menuBar()->setCornerWidget(connection_);
}

void MainWindow::BuildLayout() {
    auto* central = new QWidget(this);
    central->setAutoFillBackground(true);
    setCentralWidget(central);
    // Built before anything below uses Box(): the bottom line, which holds the status line, exists
    // only because true is passed here.
    view_ = std::make_unique<FrameView>(central, true);

    // The chart is a child of this group box, so its own place counts from the group's corner and
    // not from the window's.
    const GroupPlace& g = kGroups[3];
    auto* box = new QGroupBox(g.title, central);
    box->setObjectName(g.name);
    box->setGeometry(Px(g.x), Px(g.y), Px(g.w), Px(g.h));
    chart_ = new VoltageChart(box);
    chart_->setObjectName("MSChart1");
    chart_->setGeometry(Px(120), Px(240), Px(10815), Px(3615));
    chart_->setToolTip("graphical value");

    selector_ = new QScrollBar(Qt::Horizontal, central);
    selector_->setObjectName("HScroll1");
    selector_->setGeometry(Px(10080), Px(8160), Px(1095), Px(375));
    // Range and value are set before valueChanged is connected. The bar starts at 0, so this moves
    // it to 1, and with the connection made that would already call ShowFrame.
    selector_->setRange(1, 1);
    selector_->setValue(1);
    // Arrows, Page Up/Down, Home and End step through the frames once it has the focus.
    selector_->setFocusPolicy(Qt::StrongFocus);
    selector_->installEventFilter(this);
    // The signal comes only when the value really changes. Code that wants the frame at the
    // present value drawn again has to call ShowFrame itself, as FollowLive does.
    connect(selector_, &QScrollBar::valueChanged, this,
            [this](int v) { ShowFrame(static_cast<std::uint64_t>(v)); });

    // An empty window says how to begin; the box itself stays empty.
    Box(BoxName::StatusLine)
        ->setPlaceholderText(
            "Open a KISS log: File, Open KISS File (Ctrl+O), or drop a .kss file on this window");

    progress_ = new QProgressBar(central);
    progress_->setObjectName("RunProgress");
    progress_->setGeometry(Px(6000), Px(8160) + 2, Px(2280), Px(285) - 4);
    // Thousandths of the log, the scale OnProgress computes in, so the file's size never has to
    // fit the bar's int.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->hide();
}

void MainWindow::SetBox(BoxName name, const QString& text) {
    view_->SetBox(name, text);
}

// The whole text is kept in statusLine_ and the box gets a version that fits. StatusLine() returns
// the whole one, so a search for a notice in it works even when the box has cut that notice off.
void MainWindow::SetStatusLine(const QString& text) {
    // A long notice stays readable: the path gives way in its middle, the whole is the tip.
    statusLine_ = text;
    QLineEdit* box = Box(BoxName::StatusLine);
    box->setToolTip(text);
    const QFontMetrics metrics(box->font());
    const int room = box->contentsRect().width() - 6;
    QString shown = text;
    if (metrics.horizontalAdvance(text) > room) {
        const QString prefix = "File: ";
        // The notices here are written as "File: path   (notice)", and three spaces with a
        // parenthesis mark where the path ends. Text without that form skips the path handling and
        // is cut at its right end below.
        const qsizetype noticeAt = text.indexOf("   (");
        if (text.startsWith(prefix) && noticeAt > 0) {
            const QString path = text.mid(prefix.size(), noticeAt - prefix.size());
            const QString notice = text.mid(noticeAt);
            // With 400 pixels of room, 30 for the prefix and 150 for the notice, the path gets 220
            // and is shortened in its middle, so its beginning and the file's name stay visible.
            const int pathRoom =
                room - metrics.horizontalAdvance(prefix) - metrics.horizontalAdvance(notice);
            // The narrowest path still worth showing, measured in the box's own font from a
            // sample.
            const int leastPath = metrics.horizontalAdvance("/…/x.kss");
            if (pathRoom > leastPath) {
                shown = prefix + metrics.elidedText(path, Qt::ElideMiddle, pathRoom) + notice;
            } else {
                // Notices too long for the line: the path takes least room, the notices' end
                // gives way.
                const QString shortPath = metrics.elidedText(path, Qt::ElideMiddle, leastPath);
                shown = prefix + shortPath +
                        metrics.elidedText(notice, Qt::ElideRight,
                                           room - metrics.horizontalAdvance(prefix + shortPath));
            }
        }
        // The last resort starts again from the full text, not from the shortened one, so no
        // second ellipsis is cut into the first.
        if (metrics.horizontalAdvance(shown) > room)
            shown = metrics.elidedText(text, Qt::ElideRight, room);
    }
    SetBox(BoxName::StatusLine, shown);
}

void MainWindow::ShowError(const QString& what, const QString& why) {
    // Beside the faint status line, a message that names the file and the reason. Not modal:
    // a live session or the next run goes on while it is read.
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), what, QMessageBox::Ok, this);
    box->setObjectName("ErrorMessage");
    box->setInformativeText(why);
    // No pointer to the box is kept, so it has to free itself once the user has read it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

QString MainWindow::StatusLine() const {
    return statusLine_;
}

// What lives as long as one connection. ConnectToTnc makes it and FinishLive destroys it after the
// run's thread has been joined, which is why the run's functions may hold a plain pointer to it.
struct MainWindow::LiveSession {
    // With upload on, each capture is stored in the archive and its frames sent from there.
    std::unique_ptr<StationSession> station;
    // Null unless StartUpload got as far as sending. The window is its parent, so FinishLive has
    // to delete it; it does not go with this struct.
    QTimer* outboxTimer = nullptr;
    // The run's records on their way to the explorer's data, which the window's thread fills.
    RecordRelay relay;
    // Made anew for each capture by OnCaptureStarted and null before the first, so whoever replays
    // the relay tests it.
    std::unique_ptr<TelemetryCollector> collector;
    // While publishing, each capture's values are judged for the broker's alarm messages.
    Limits limits;
    // Made on the run's thread when a capture begins, and only while publishing with at least one
    // rule. It is declared after limits, so it is destroyed before them.
    std::unique_ptr<LimitChecker> checker;
};

// Runs body on a thread of its own, then done on the window's thread once that thread has been
// joined. tick is called inside the progress call itself, not on the window's thread. No other run
// may be going on: assigning to a thread that can still be joined ends the program, so callers
// test running_ first.
void MainWindow::StartRun(std::function<RunResult(RunControl&)> body,
                          std::function<void(RunOutcome)> done, RunKind kind,
                          std::function<void()> tick) {
    running_ = true;
    runKind_ = kind;
    // A run aside starts with the telemetry log off, whatever the menu says; only a run into the
    // view follows the switch.
    control_ = std::make_unique<RunControl>(kind == RunKind::IntoView && WriteTlmFileOption());
    RunControl& control = *control_;
    control.progress = [this, tick = std::move(tick)](const RunProgress& p) {
        // The note below carries its own copy of the header, since it is handled after this
        // progress call has returned.
        if (tick) tick();
        // To the window's thread, where it is shown.
        QMetaObject::invokeMethod(
            this,
            [this, note = ProgressNote{p.bytesRead, p.totalBytes, std::string(p.header)}] {
                OnProgress(note);
            },
            Qt::QueuedConnection);
    };
    // The thread holds control by reference. That stays valid because control_ is reset only after
    // the join.
    worker_ = std::thread([this, &control, body = std::move(body), done = std::move(done)] {
        RunOutcome outcome;
        try {
            // An exception that left the thread's function would end the program, so failures are
            // turned into a refused outcome. A SetupError is tried first because it also names the
            // path; other exceptions leave the path empty.
            outcome.result = body(control);
        } catch (const SetupError& e) {
            outcome.refused = true;
            outcome.path = e.Path();
            outcome.reason = e.Reason();
        } catch (const std::exception& e) {
            outcome.refused = true;
            outcome.reason = e.what();
        }
        // Queued after every progress note of the run.
        QMetaObject::invokeMethod(
            this,
            [this, done, outcome = std::move(outcome)]() mutable {
                // The order matters: the thread is joined before the control it refers to is
                // destroyed, and running_ is cleared before done is called, because done may start
                // the next run. FinishOpen does so when it brings an open explorer up to date.
                worker_.join();
                control_.reset();
                running_ = false;
                done(std::move(outcome));
                // This is the second half of a close that closeEvent put off: with running_ now
                // false, it is accepted this time.
                if (closeRequested_) close();
            },
            Qt::QueuedConnection);
    });
}

// Blocks until the worker has returned. While the thread can be joined control_ exists too, since
// the end of a run does away with both in one call.
void MainWindow::StopRun() {
    if (!worker_.joinable()) return;
    // A live run waits for its capture, so the capture is stopped before the join; otherwise the
    // join could wait for as long as the connection lasts.
    if (live_) live_->station->Capture().Stop();
    control_->stop = true;
    worker_.join();
}

// Decodes lastLog_ once more into the given sink, without text outputs and without touching the
// beacons on view. The caller makes sure that no run is going on and that there is a last log.
void MainWindow::RunOverLastLog(std::shared_ptr<RecordSink> sink,
                                std::function<void(RunOutcome)> done) {
    openAction_->setEnabled(false);
    exportMenu_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    progress_->setValue(0);
    progress_->show();
    RunOptions options;
    options.textOutputs = false;
    options.format = format_;
    // The options hold only a plain pointer. The body below captures the shared pointer as well,
    // which keeps the sink alive while the thread uses it.
    options.sinks = {sink.get()};
    StartRun([log = lastLog_, options,
              sink](RunControl& control) { return DecodeLog(log, options, control); },
             [this, done = std::move(done)](RunOutcome outcome) {
                 // The window is usable again before done is called, so whatever done shows or
                 // starts finds the menus and the pointer in order.
                 progress_->hide();
                 QApplication::restoreOverrideCursor();
                 openAction_->setEnabled(true);
                 exportMenu_->setEnabled(true);
                 done(std::move(outcome));
             },
             RunKind::Aside);
}

// Does nothing during a run or before a log has been decoded. The result goes into the status line
// next to the log's name; a refused export also opens a message.
void MainWindow::ExportLastLog(ExportFormat format) {
    const std::string log = lastLog_;
    if (running_ || log.empty()) return;
    RunOverLastLog(std::make_shared<PassExport>(format), [this, log](RunOutcome o) {
        QString notice;
        if (!o.refused) {
            QStringList files;
            for (const std::string& f : o.result.extraOutputs)
                files << QString::fromLocal8Bit(f.c_str());
            // Two files written and one problem give "exported to a, b; problem".
            notice = "exported to " + files.join(", ");
            for (const std::string& problem : o.result.problems)
                notice += "; " + QString::fromLocal8Bit(problem.c_str());
        } else {
            notice = "not exported: " + QString::fromLocal8Bit(o.path.c_str()) + ": " +
                     QString::fromLocal8Bit(o.reason.c_str());
            // Leaves off the 14 characters of "not exported: ", since the message's first line
            // already says so.
            ShowError("The export was not written.", notice.mid(14));
        }
        SetStatusLine("File: " + QString::fromLocal8Bit(log.c_str()) + "   (" + notice + ")");
    });
}

QString MainWindow::ConnectionText() const {
    return connection_->text();
}

// Three looks: connected is a filled dot in green, stopped is no text at all, and any other state
// is a hollow dot in red with its own text.
void MainWindow::ShowConnection(LiveStatus status) {
    const bool up = status.state == LiveStatus::State::Connected;
    const bool stopped = status.state == LiveStatus::State::Stopped;
    connection_->setText(QString::fromUtf8(stopped ? ""
                                           : up    ? "\u25CF "
                                                   : "\u25CB ") +
                         (stopped ? QString() : QString::fromStdString(status.Text())));
    connection_->setStyleSheet(up ? "color: rgb(0,128,0);" : "color: rgb(160,0,0);");
    connection_->setToolTip(stopped
                                ? QStringLiteral("Not connected to a TNC (File, Connect to TNC)")
                                : QString::fromStdString(status.Text()));
    connection_->adjustSize();
}

// Sets up the session, then publishing, then upload, and only then connects and starts the run
// that decodes the captures. It does nothing while a run or another session exists.
void MainWindow::ConnectToTnc(const LiveEndpoint& endpoint, const QString& station,
                              const QString& folder, const QString& mqtt,
                              const QString& mqttPasswordFile) {
    if (running_ || live_) return;
    CaptureOptions options;
    options.directory = QFile::encodeName(folder).toStdString();
    live_ = std::make_unique<LiveSession>();
    // The session calls back from threads of its own. This pointer turns null when the window is
    // destroyed, and it is tested on the window's thread, so a late call finds either a whole
    // window or none.
    QPointer<MainWindow> self(this);
    // An empty station field means the call from the default station choice.
    live_->station = std::make_unique<StationSession>(
        station.isEmpty() ? DefaultStationChoice().call : station.toStdString(),
        NoteInto(&MainWindow::uploadNote_, false));
    liveNotice_ = "live";
    mqttNote_.clear();
    if (!mqtt.isEmpty()) {
        std::string problem;
        std::optional<std::string> passwordFile;
        if (!mqttPasswordFile.isEmpty())
            passwordFile = QFile::encodeName(mqttPasswordFile).toStdString();
        const auto target = live_->station->MqttTargetOf(mqtt.toStdString(), passwordFile, problem);
        if (target)
            problem = live_->station->PublishTo(*target, NoteInto(&MainWindow::mqttNote_, true));
        // Broker trouble ends the attempt here, before anything is connected and before a menu
        // entry has changed, so dropping the session is all the undoing needed.
        if (!problem.empty()) {
            live_.reset();
            ShowError("Not connected: nothing can be published to the MQTT broker.",
                      QString::fromStdString(problem));
            return;
        }
        // A copy for the session, since it is read on the run's thread when a capture begins.
        live_->limits = limits_;
    }
    // Before the first byte can come: the uploader sends what is heard from its start on.
    if (StationDialog::UploadWhileLive()) StartUpload();
    live_->station->Connect(endpoint, options, {}, [self](const LiveStatus& s) {
        // From the source's thread to the window's.
        QMetaObject::invokeMethod(
            qApp,
            [self, s] {
                if (self) self->ShowConnection(s);
            },
            Qt::QueuedConnection);
    });
    connectAction_->setEnabled(false);
    disconnectAction_->setEnabled(true);
    openAction_->setEnabled(false);
    exportMenu_->setEnabled(false);
    liveData_ = std::make_shared<TelemetryData>();
    liveData_->limits = std::make_shared<Limits>(limits_);
    liveData_->source = QFile::encodeName(folder).toStdString();
    if (explorer_ && explorer_->isVisible()) explorer_->ShowData(liveData_);

    // Each capture is decoded while it grows, on the run's thread; between captures it waits.
    LiveSession* session = live_.get();
    // The run fills runBeacons_ while the window draws from beacons_. OnProgress and ShowRun copy
    // the one into the other on the window's thread.
    BeaconView* beacons = runBeacons_.get();
    const OutputFormat format = format_;
    // The body makes no widget call itself: its hooks queue their work to the window. Queued calls
    // arrive in the order they were posted, so a capture's start is handled before its result, and
    // FinishLive comes after them all.
    StartRun(
        [this, session, beacons, format](RunControl& control) {
            RunOptions options;
            options.format = format;
            options.sinks = {&session->relay, beacons};
            CaptureHooks hooks;
            RunResult last;
            hooks.begin = [this, session](const Capture& next, RunOptions& run) {
                // Without a broker to tell, or without a rule to judge by, the checker would have
                // nothing to do and is not made.
                if (session->station->Publishing() && !session->limits.rules.empty()) {
                    session->checker = std::make_unique<LimitChecker>(session->limits);
                    run.sinks.push_back(session->checker.get());
                    session->station->HearAlarms(*session->checker);
                }
                // The path is copied into the queued call, since the capture is only a reference
                // that belongs to this hook's call.
                QMetaObject::invokeMethod(
                    this, [this, path = next.path] { OnCaptureStarted(path); },
                    Qt::QueuedConnection);
            };
            hooks.decoded = [this, &last](const Capture& next, const RunResult& result) {
                last = result;
                QMetaObject::invokeMethod(
                    this, [this, path = next.path, result] { OnCaptureDecoded(path, result); },
                    Qt::QueuedConnection);
            };
            hooks.refused = [this](const Capture& next, const SetupError& e) {
                QMetaObject::invokeMethod(
                    this,
                    [this, path = next.path, reason = e.Reason()] {
                        SetStatusLine("File: " + QFile::decodeName(path.c_str()) +
                                      "   (not decoded: " + QString::fromLocal8Bit(reason.c_str()) +
                                      ")");
                    },
                    Qt::QueuedConnection);
            };
            session->station->Decode(options, control, hooks, std::chrono::milliseconds(20));
            return last;
        },
        [this](RunOutcome) { FinishLive(); }, RunKind::IntoView,
        [session] { session->station->Capture().Tick(); });
}

// Frames go from the archive's outbox while live: the window's live captures are stored there,
// and a thread of their own sends them.
void MainWindow::StartUpload() {
    // Nothing is stored unless frames can be sent.
    std::string problem = live_->station->SendingSettingsProblem();
    // Each step is tried only if the one before reported no problem: settings, then the archive,
    // then the sending thread. The first problem is the one shown.
    if (problem.empty())
        problem = live_->station->StoreIn(StationDialog::UploadArchive().toStdString(), true);
    // The outbox itself shows how it stands (ShowOutbox).
    if (problem.empty())
        problem = live_->station->SendFrames(NoteInto(&MainWindow::uploadNote_, false), nullptr);
    // A problem here does not end the connection. Captures are received and decoded as before, and
    // the notice says that no frames are sent.
    if (!problem.empty()) {
        liveNotice_ = "live; not sending frames: " + QString::fromStdString(problem);
        return;
    }
    liveNotice_ = "live, outbox: starting";
    live_->outboxTimer = new QTimer(this);
    connect(live_->outboxTimer, &QTimer::timeout, this, &MainWindow::ShowOutbox);
    // Twice a second is the pace at which ShowOutbox rewrites the counts.
    live_->outboxTimer->start(500);
}

// Makes a callback that may be called from another thread: it stores the text in the given member
// on the window's thread and, if show is set, rewrites the status line. Without show the text
// waits for the next time a notice is put together.
std::function<void(const std::string&)> MainWindow::NoteInto(QString MainWindow::*note, bool show) {
    QPointer<MainWindow> self(this);
    return [self, note, show](const std::string& text) {
        QMetaObject::invokeMethod(
            qApp,
            [self, note, show, text] {
                if (!self) return;
                (*self).*note = QString::fromStdString(text);
                if (show) self->ShowLiveNotice();
            },
            Qt::QueuedConnection);
    };
}

// With a broker note standing, the two parts read "live; note".
QString MainWindow::LiveNotice() const {
    return mqttNote_.isEmpty() ? liveNotice_ : liveNotice_ + "; " + mqttNote_;
}

// Recognises its own earlier text by "   (live" in the whole status line, so every live notice has
// to go on beginning with that word.
void MainWindow::ShowLiveNotice() {
    // Only over the live notice itself, not over a capture's result or an error.
    if (!lastCapture_.isEmpty() && StatusLine().contains("   (live"))
        SetStatusLine("File: " + lastCapture_ + "   (" + LiveNotice() + ")");
}

void MainWindow::ShowOutbox() {
    if (!live_ || !live_->station->Sending()) return;
    std::uint64_t waiting = 0, sent = 0, refused = 0;
    QString error;
    // The counts are sums over all the outboxes: 2 and 3 waiting show as 5 waiting.
    for (const OutboxSummary& o : live_->station->Outbox()) {
        waiting += o.waiting;
        sent += o.sent;
        refused += o.refused;
        // An error counts only where frames still wait, so one that has been overcome is not
        // shown. If several outboxes have one, the last in the list is kept.
        if (o.waiting > 0 && !o.lastError.empty()) error = QString::fromStdString(o.lastError);
    }
    liveNotice_ = QStringLiteral("live, outbox: %1 waiting / %2 sent / %3 refused")
                      .arg(waiting)
                      .arg(sent)
                      .arg(refused);
    // What the archive could not take, else why frames wait.
    if (!uploadNote_.isEmpty())
        liveNotice_ += "; " + uploadNote_;
    else if (!error.isEmpty())
        liveNotice_ += "; last error: " + error;
    ShowLiveNotice();
}

// Runs on the window's thread, queued by the begin hook, so liveData_ and the collector are
// touched by no other thread.
void MainWindow::OnCaptureStarted(const std::string& path) {
    SetStatusLine("File: " + QFile::decodeName(path.c_str()) + "   (" + LiveNotice() + ")");
    lastCapture_ = QFile::decodeName(path.c_str());
    // The explorer's title names the capture being received, not its folder.
    liveData_->source = path;
    // The new collector goes on filling the same data, so the explorer keeps the session's earlier
    // captures and adds this one.
    live_->collector = std::make_unique<TelemetryCollector>(*liveData_, live_->station->Station());
    // Zero means that no beacon of this capture has been followed yet. FollowLive then goes to the
    // first one wherever the selector stands.
    followedMaximum_ = 0;
    liveFollowing_ = true;
}

void MainWindow::OnCaptureDecoded(const std::string& path, const RunResult& result) {
    // Takes over the records that came after the last progress note, before the explorer is
    // refreshed; otherwise the end of the capture would be absent from it.
    if (live_->collector) live_->relay.Replay(*live_->collector);
    ShowRun(path, result);
    if (explorer_ && explorer_->Data() == liveData_.get()) explorer_->Refresh();
    // The end of a run shows frame 1; a followed capture stays on its newest.
    if (liveFollowing_ && result.beaconFrames > 0)
        selector_->setValue(
            static_cast<int>(std::min<std::uint64_t>(result.beaconFrames, kBeaconTableSize)));
}

// Called once the run's thread has been joined. The station is stopped and its error read before
// the session is destroyed. liveData_ stays, so the explorer can still show the session until
// another log is opened.
void MainWindow::FinishLive() {
    live_->station->Stop();
    // The timer belongs to the window. A timeout that still comes before it is deleted finds live_
    // null in ShowOutbox and does nothing.
    if (live_->outboxTimer) live_->outboxTimer->deleteLater();
    if (const std::string error = live_->station->Capture().Error(); !error.empty())
        SetStatusLine("File: " + QString::fromLocal8Bit(error.c_str()));
    live_.reset();
    LiveStatus stopped;
    stopped.state = LiveStatus::State::Stopped;
    ShowConnection(stopped);
    // Replaces only a standing live notice, so a capture's refusal or the error just shown is not
    // overwritten.
    if (!lastCapture_.isEmpty() && StatusLine().contains("   (live"))
        SetStatusLine("File: " + lastCapture_ + "   (disconnected)");
    connectAction_->setEnabled(true);
    disconnectAction_->setEnabled(false);
    openAction_->setEnabled(true);
    // The last capture that was decoded is now the last log and can be exported.
    exportMenu_->setEnabled(!lastLog_.empty());
}

void MainWindow::DisconnectFromTnc() {
    // The capture ends; its run reads what is left and the session's loop ends.
    if (live_) live_->station->Capture().Stop();
}

// The view and the chart follow a live capture: to the newest beacon, unless the user has
// moved the selector away from it.
void MainWindow::FollowLive() {
    const std::uint64_t count = beacons_->Count();
    // Progress notes come without new beacons too; then nothing is drawn again.
    if (count == 0 || count == followedMaximum_) return;
    // Read before SetSelectorMaximum, which puts the selector back to 1. With 12 beacons followed
    // so far, a selector at 12 goes along to the new ones, while one at 9 shows that the user is
    // looking at an older frame.
    const bool following =
        followedMaximum_ == 0 || static_cast<std::uint64_t>(selector_->value()) >=
                                     std::min<std::uint64_t>(followedMaximum_, kBeaconTableSize);
    followedMaximum_ = count;
    liveFollowing_ = following;
    SetSelectorMaximum(count);
    if (following) {
        const int newest = static_cast<int>(std::min<std::uint64_t>(count, kBeaconTableSize));
        // With the first beacon the selector already stands at 1, so setting it to 1 would send no
        // signal and the frame has to be drawn directly.
        if (selector_->value() == newest)
            ShowFrame(static_cast<std::uint64_t>(newest));
        else
            selector_->setValue(newest);
    }
    FillVoltageChart();
    // A few times a second is what an eye follows; a plot of a long session takes a while.
    if (explorer_ && explorer_->isVisible() && explorer_->Data() == liveData_.get() &&
        (!explorerRefreshed_.isValid() || explorerRefreshed_.elapsed() >= 250)) {
        explorer_->Refresh();
        // Started after the refresh, so a slow one is followed by at least 250 ms for the rest of
        // the window.
        explorerRefreshed_.start();
    }
}

// After this call explorer_ is set, with the window as its parent. Limits are passed on only if
// they could be read.
void MainWindow::EnsureExplorer() {
    if (explorer_) return;
    // Closing the explorer hides it: its channels, order and axes stay for the session.
    explorer_ = new ExplorerWindow(format_, this);
    // An archive that keeps no limits of its own is judged by the window's.
    if (limitsProblem_.isEmpty()) explorer_->SetLimits(std::make_shared<Limits>(limits_));
}

// Live data comes first; otherwise the last log is decoded again, unless the explorer already
// shows it or a run is going on. The explorer opens at once in each case, and a log's data follows
// when its run has ended.
ExplorerWindow* MainWindow::ShowTelemetryExplorer() {
    EnsureExplorer();
    if (liveData_) {
        if (explorer_->Data() != liveData_.get()) explorer_->ShowData(liveData_);
    } else if (!running_ && !lastLog_.empty() &&
               (explorerLog_ != lastLog_ || explorer_->Data() != explorerData_.get())) {
        // The window's view holds the first beacons only: the explorer decodes the log again
        // for all of them, writing nothing.
        // The data is the run's until it has ended; then the explorer shows it.
        auto data = std::make_shared<TelemetryData>();
        data->source = lastLog_;
        data->limits = std::make_shared<Limits>(limits_);
        auto collector = std::make_shared<TelemetryCollector>(*data);
        // The collector writes into data by reference. The ending function's copy of the pointer
        // keeps data alive until the run is over.
        RunOverLastLog(collector, [this, data, log = lastLog_](RunOutcome o) {
            if (o.refused) {
                SetStatusLine("File: " + QString::fromLocal8Bit(o.path.c_str()) +
                              "   (not shown in the explorer: " +
                              QString::fromLocal8Bit(o.reason.c_str()) + ")");
                return;
            }
            // A run cut short has only part of the log, so it is dropped and the explorer keeps
            // what it had.
            if (o.result.stoppedEarly || closeRequested_ || !explorer_) return;
            // Data and log name are set together, because the test above relies on both to tell
            // whether the explorer is up to date.
            explorerData_ = data;
            explorerLog_ = log;
            explorer_->ShowData(explorerData_);
        });
    }
    explorer_->show();
    explorer_->raise();
    explorer_->activateWindow();
    return explorer_;
}

// Returns what went wrong, or an empty text. The explorer is shown either way; on failure it still
// holds what it had before.
QString MainWindow::ShowArchiveInExplorer(const QString& location) {
    EnsureExplorer();
    QString error;
    explorer_->OpenArchive(location, &error);
    explorer_->show();
    explorer_->raise();
    return error;
}

void MainWindow::OpenKissFile() {
    if (running_) return;
    OpenLog(chooser_(this));
}

// An empty path, from a cancelled choice, only resets the status line; the view, the last log and
// the live data stay.
void MainWindow::OpenLog(const QString& path) {
    if (running_) return;
    SetStatusLine("File: " + path);
    if (path.isEmpty()) return;

    // From here the explorer is no longer led back to the live session. If it is showing that
    // data, it holds a share of its own.
    liveData_.reset();
    openAction_->setEnabled(false);
    exportMenu_->setEnabled(false);
    progress_->setValue(0);
    progress_->show();
    SetBusyPointer(true);
    RunOptions options;
    // A single log is decoded, so the cores are shared out for one.
    options.threads = ShareDecoding(UsableCores(), 1).threadsPerLog;
    options.format = format_;
    // A new checker for each log, so alarm counts start from nothing. It is a member because
    // FinishOpen reads the counts after the run.
    checker_ = std::make_unique<LimitChecker>(limits_);
    options.sinks = {runBeacons_.get(), checker_.get()};
    const std::string log = QFile::encodeName(path).toStdString();
    StartRun([log, options](RunControl& control) { return DecodeLog(log, options, control); },
             [this, path, log](RunOutcome o) { FinishOpen(path, log, o); }, RunKind::IntoView);
}

// Gathers two texts: notice for the status line and failure for a message box. Parts are put in
// front or at the end so that a full line reads: limits problem, alarms, how many frames are
// shown, then the run's problems.
void MainWindow::FinishOpen(const QString& path, const std::string& log, const RunOutcome& o) {
    QString notice, failure;
    if (!o.refused) {
        ShowRun(log, o.result);
        if (o.result.beaconFrames > kBeaconTableSize)
            notice = QStringLiteral(
                         "first %1 of %2 beacon frames shown; all in the report and the Telemetry "
                         "Explorer")
                         .arg(kBeaconTableSize)
                         .arg(o.result.beaconFrames);
        // Its alarms, counted as the command line's summary counts them (by the highest level
        // each reached), said only when there is something to say.
        const std::uint64_t red = checker_->RedAlarms(), yellow = checker_->YellowAlarms();
        if (red + yellow > 0)
            notice = QStringLiteral("%1 red, %2 yellow alarms").arg(red).arg(yellow) +
                     (notice.isEmpty() ? "" : "; ") + notice;
        // First, so that a long line cuts anything but this.
        if (!limitsProblem_.isEmpty())
            notice = "no limits: " + limitsProblem_ + (notice.isEmpty() ? "" : "; ") + notice;
        // Problems do not undo the run: its frames are already on view, and the same words go into
        // both texts, joined by semicolons in one and by line breaks in the other.
        for (const std::string& problem : o.result.problems) {
            notice += (notice.isEmpty() ? "" : "; ") + QString::fromLocal8Bit(problem.c_str());
            failure += (failure.isEmpty() ? "" : "\n") + QString::fromLocal8Bit(problem.c_str());
        }
    } else {
        failure = QString::fromLocal8Bit(o.path.c_str()) + ": " +
                  QString::fromLocal8Bit(o.reason.c_str());
        notice = "not decoded: " + failure;
    }
    // Only a refused run's notice begins with "not decoded", since nothing is put in front of it.
    // That is what picks the wording here.
    if (!failure.isEmpty())
        ShowError("The log " + path +
                      (notice.startsWith("not decoded") ? " was not decoded."
                                                        : " was not decoded in full."),
                  failure);
    SetBusyPointer(false);
    progress_->hide();
    openAction_->setEnabled(true);
    // After a refusal lastLog_ still names the log decoded before it, which can still be exported.
    exportMenu_->setEnabled(!lastLog_.empty());
    if (!notice.isEmpty()) SetStatusLine("File: " + path + "   (" + notice + ")");
    // The window closes right after this returns, so no new run for the explorer may be started.
    if (closeRequested_) return;
    // An open explorer on the last log follows to the new one.
    if (explorer_ && explorer_->isVisible() && explorer_->Data() != nullptr &&
        !explorer_->Data()->fromArchive)
        ShowTelemetryExplorer();
}

bool MainWindow::WriteTlmFileOption() const {
    return writeTlmAction_->isChecked();
}

// Qt keeps override pointers on a stack, and each one set needs one restore. busyCursor_ makes a
// repeated call harmless and keeps the two in balance.
void MainWindow::SetBusyPointer(bool busy) {
    // A live capture runs for a whole pass while the user works with the window.
    if (live_ && busy) return;
    if (busy == busyCursor_) return;
    busyCursor_ = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

// Shows a waiting header once. ShowFrame calls this first, so an old header cannot later cover the
// one of the frame just shown.
void MainWindow::ShowPendingHeader() {
    if (!headerPending_) return;
    headerPending_ = false;
    SetBox(BoxName::Header, Latin1(pendingHeader_));
}

// The common end of an opened log and of a live capture: the run's beacons become the window's,
// and the log becomes the one that export and the explorer work on.
void MainWindow::ShowRun(const std::string& log, const RunResult& result) {
    beacons_->CopyFrom(*runBeacons_);
    // Only what the files hold counts, should a write have failed.
    beacons_->SetCount(result.beaconFrames);
    lastLog_ = log;
    lastRun_ = result;
    SetSelectorMaximum(result.beaconFrames);
    // Called directly, because SetSelectorMaximum keeps the selector's signal back.
    ShowFrame(1);
    FillVoltageChart();
}

void MainWindow::OnProgress(const ProgressNote& progress) {
    if (!running_) return;  // a note the run's end overtook
    const auto start = std::chrono::steady_clock::now();
    // With a total of zero the bar is left alone, which also avoids a division by zero. 512 of
    // 2048 bytes read give 250 of 1000.
    if (progress.totalBytes > 0)
        progress_->setValue(static_cast<int>(1000.0 * static_cast<double>(progress.bytesRead) /
                                             static_cast<double>(progress.totalBytes)));
    // The header box follows a run the view shows, once it has had a beacon.
    if (runKind_ == RunKind::IntoView && runBeacons_->Count() > 0) {
        pendingHeader_ = progress.header;
        headerPending_ = true;
    }
    ShowPendingHeader();
    if (live_) {
        // Records go into the data before FollowLive, which may refresh the explorer from it.
        if (live_->collector) live_->relay.Replay(*live_->collector);
        beacons_->CopyFrom(*runBeacons_);
        FollowLive();
    }
    // Adds up the time that progress notes have cost the window's thread.
    eventSeconds_ +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Changes the selector without drawing: the signal is blocked, so the caller shows the frame it
// wants. No frames leave a disabled bar at 1 to 1; more frames than the table holds stop at the
// table's size.
void MainWindow::SetSelectorMaximum(std::uint64_t frameCount) {
    const QSignalBlocker block(selector_);
    if (frameCount < 1) {
        selector_->setRange(1, 1);
        selector_->setEnabled(false);
    } else {
        selector_->setRange(
            1, static_cast<int>(std::min<std::uint64_t>(frameCount, kBeaconTableSize)));
        selector_->setEnabled(true);
    }
    // The view shows frame 1 after a run; the selector says so too.
    selector_->setValue(1);
}

// Frames count from 1. Without beacons the notice is shown; a number outside the table is ignored
// and the present frame stays.
void MainWindow::ShowFrame(std::uint64_t n) {
    ShowPendingHeader();
    const BeaconView& beacons = *beacons_;
    if (beacons.Count() < 1) {
        view_->ShowNoFrames();
        return;
    }
    if (n < 1 || n > beacons.Shown()) return;
    // The total passed on is Count(), the log's whole number, which may be larger than the Shown()
    // that limits n.
    view_->Show(beacons.Entry(n), beacons.HexDump(n), n, beacons.Count(), format_);
    // The frame's own character field, as its report entry has it; during a run the box
    // follows the run instead.
    if (!running_ || live_) SetBox(BoxName::Header, Latin1(beacons.Header(n)));
}

void MainWindow::FillVoltageChart() {
    chart_->Fill(*beacons_);
}

void MainWindow::ShowInfo() {
    // An Info window that is still open is brought to the front again instead of being made twice.
    if (!info_) {
        info_ = new InfoDialog(opener_, this);
        info_->setAttribute(Qt::WA_DeleteOnClose);
    }
    info_->show();
    // Placed after show(), since only then is its size settled enough to centre it.
    info_->move(geometry().center() - info_->rect().center());
    info_->raise();
    info_->activateWindow();
}

// Deletes the last run's dump only if it is a regular file of zero bytes. Errors go into ec and
// are not thrown, and a file whose size cannot be read is left where it is.
void MainWindow::RemoveEmptyDump() {
    const std::string& dump = lastRun_.dumpPath;
    if (dump.empty()) return;
    std::error_code ec;
    if (std::filesystem::is_regular_file(dump, ec) && std::filesystem::file_size(dump, ec) == 0 &&
        !ec)
        std::filesystem::remove(dump, ec);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The scroll bar leaves Left and Right to its parent; on a horizontal selector they step.
    if (watched == selector_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Left || key == Qt::Key_Right) {
            // Moves the selector by its single step and stops at its ends; the changed value then
            // draws the frame through the usual connection.
            selector_->triggerAction(key == Qt::Key_Left ? QAbstractSlider::SliderSingleStepSub
                                                         : QAbstractSlider::SliderSingleStepAdd);
            // Taken here, so the key does not also reach the scroll bar.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// With a run going on, closing takes two rounds: this one asks the run to stop and refuses the
// event, and the end of the run calls close() again. With none going on, the window closes now.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (live_) live_->station->Capture().Stop();
    if (running_) {
        // Stop the run after its current frame; it closes the window when it has finished.
        closeRequested_ = true;
        control_->stop = true;
        event->ignore();
        return;
    }
    // Reached only when no run is going on, so the dump is no longer being written.
    RemoveEmptyDump();
    if (info_) info_->close();
    if (explorer_) explorer_->close();
    event->accept();
}

namespace {
QString DroppedLog(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1) return {};
    const QUrl url = mime->urls().first();
    if (!url.isLocalFile()) return {};
    const QString path = url.toLocalFile();
    return QFileInfo(path).suffix().compare("kss", Qt::CaseInsensitive) == 0 ? path : QString();
}
}  // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!running_ && !DroppedLog(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QString path = DroppedLog(event->mimeData());
    // Tested again, because a run may have begun between the drag entering the window and the
    // drop.
    if (running_ || path.isEmpty()) return;
    event->acceptProposedAction();
    OpenLog(path);
}

}  // namespace novarik::ui
