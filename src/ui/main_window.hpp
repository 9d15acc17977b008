// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <array>
#include <functional>
#include <memory>
#include <thread>

#include "explore/beacon_view.hpp"
#include "export/pass_export.hpp"
#include "limits/limit_checker.hpp"
#include "limits/limits.hpp"
#include "live/live_source.hpp"
#include "run/decode_run.hpp"
#include "ui/explorer_window.hpp"
#include "ui/frame_view.hpp"
#include "ui/info_dialog.hpp"

class QAction;
class QLabel;
class QMenu;
class QFrame;
class QLineEdit;
class QProgressBar;
class QScrollBar;

namespace novarik {
struct TelemetryData;
}

namespace novarik::ui {

class VoltageChart;

// Form1: opens logs, hosts their runs and shows the decoded beacon frames.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // Returns the chosen path, or an empty text when the user cancels.
    using FileChooser = std::function<QString(QWidget* parent)>;

    // Values are judged by `loaded` (read already from limitsFile), else by the limits of
    // limitsFile, else by the user's or the shipped ones.
    explicit MainWindow(const OutputFormat& format, QWidget* parent = nullptr,
                        const std::optional<std::string>& limitsFile = std::nullopt,
                        const Limits* loaded = nullptr);
    ~MainWindow() override;

    void SetFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }
    void SetDocumentOpener(DocumentOpener opener) { opener_ = std::move(opener); }

    // What Open KISS File does with the dialog's answer.
    void OpenLog(const QString& path);
    bool RunInProgress() const { return running_; }
    // File, Export: the log last decoded as CSV or JSON Lines beside it.
    void ExportLastLog(ExportFormat format);
    // The status box's whole text ("File: ..."); the box may show it shortened.
    QString StatusLine() const;
    // File, Connect to TNC: decodes the TNC's stream into captures in `folder` (one per pass)
    // and follows them in the view until Disconnect. Returns at once; the session is a run.
    // With `mqtt`, what is decoded is published to that broker as the command line's live
    // --mqtt does; a broker that will not do is said and nothing is started.
    void ConnectToTnc(const LiveEndpoint& endpoint, const QString& station, const QString& folder,
                      const QString& mqtt = {}, const QString& mqttPasswordFile = {});
    void DisconnectFromTnc();
    bool Live() const { return live_ != nullptr; }
    // The connection indicator's text.
    QString ConnectionText() const;
    VoltageChart* Chart() const { return chart_; }
    // View, Telemetry Explorer: every frame of the log last decoded (or of the live session).
    // A log is read again for it on the run's thread; the explorer shows it when read.
    ExplorerWindow* ShowTelemetryExplorer();
    // The explorer on an archive; returns what went wrong, or an empty text.
    QString ShowArchiveInExplorer(const QString& location);
    ExplorerWindow* Explorer() const { return explorer_; }
    // Time the window has spent showing the runs' progress.
    double EventProcessingSeconds() const { return eventSeconds_; }

    // Settings, Write TLM File.
    bool WriteTlmFileOption() const;
    // The log last decoded (or the last live capture) and what its run wrote.
    const std::string& LastLog() const { return lastLog_; }
    const RunResult& LastRun() const { return lastRun_; }
    // Beacon frames of the run shown (of the run going on, during one).
    std::uint64_t BeaconFrames() const { return beacons_->Count(); }

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void BuildMenus();
    void BuildLayout();
    void OpenKissFile();
    void ShowInfo();
    void RemoveEmptyDump();
    void SetStatusLine(const QString& text);
    void SetBox(BoxName name, const QString& text);
    void ShowPendingHeader();
    void SetBusyPointer(bool busy);
    void SetSelectorMaximum(std::uint64_t frameCount);
    void ShowFrame(std::uint64_t n);
    void FillVoltageChart();

    // Runs go on a thread of their own; what they tell comes to the window's thread queued,
    // so the window answers throughout and never waits for a run.
    struct RunOutcome {
        RunResult result;
        bool refused = false;  // did not start: the file concerned and why
        std::string path, reason;
    };
    struct ProgressNote {
        std::uint64_t bytesRead = 0, totalBytes = 0;
        std::string header;
    };
    // A run the view shows (its beacons, its header while it goes on, its text outputs as the
    // option says), or one beside it (an export, the explorer's reading) that leaves the view
    // alone.
    enum class RunKind { IntoView, Aside };
    // Starts body on the run's thread; done gets its outcome on the window's thread. tick is
    // called on the run's thread with every progress note.
    void StartRun(std::function<RunResult(RunControl&)> body, std::function<void(RunOutcome)> done,
                  RunKind kind, std::function<void()> tick = {});
    // Stops a run going on and waits for its thread.
    void StopRun();
    void OnProgress(const ProgressNote& progress);
    // The run's first beacons in the view, frame 1 and the chart.
    void ShowRun(const std::string& log, const RunResult& result);
    void FinishOpen(const QString& path, const std::string& log, const RunOutcome& outcome);
    void OnCaptureStarted(const std::string& path);
    void OnCaptureDecoded(const std::string& path, const RunResult& result);
    void FinishLive();
    void StartUpload();
    // Keeps a line of a live helper's (the archive's, the upload's, the MQTT client's), from its
    // thread, in `note` for the status line; `show` puts it there at once.
    std::function<void(const std::string&)> NoteInto(QString MainWindow::*note, bool show);
    // The status line's notice while live, with the MQTT client's last word.
    QString LiveNotice() const;
    void ShowLiveNotice();
    // The outbox on the status line while live.
    void ShowOutbox();
    QLineEdit* Box(BoxName name) const { return view_->Box(name); }

    OutputFormat format_;
    std::unique_ptr<BeaconView> beacons_ = std::make_unique<BeaconView>();     // shown
    std::unique_ptr<BeaconView> runBeacons_ = std::make_unique<BeaconView>();  // filled by a run
    // The limits every opened log is judged against (the user's or the shipped ones), why
    // they could not be read, and the last opened log's judge.
    Limits limits_;
    QString limitsProblem_;
    std::unique_ptr<LimitChecker> checker_;
    std::string lastLog_;
    RunResult lastRun_;
    std::thread worker_;                   // the run going on
    std::unique_ptr<RunControl> control_;  // its control
    RunKind runKind_ = RunKind::Aside;
    FileChooser chooser_;
    DocumentOpener opener_;
    bool running_ = false;
    bool closeRequested_ = false;
    bool busyCursor_ = false;
    double eventSeconds_ = 0;
    QString statusLine_;
    std::string pendingHeader_;
    bool headerPending_ = false;

    void FollowLive();
    void EnsureExplorer();
    void ShowError(const QString& what, const QString& why);
    // Runs the log last decoded again for one consumer, writing no text outputs; the view
    // and the last run's paths stay as they are.
    void RunOverLastLog(std::shared_ptr<RecordSink> sink, std::function<void(RunOutcome)> done);
    void ShowConnection(LiveStatus status);

    struct LiveSession;
    std::unique_ptr<LiveSession> live_;
    QString liveNotice_ = "live";  // the status line's notice while live
    QString uploadNote_;           // the uploader's last word
    QString mqttNote_;             // the MQTT client's last word
    std::uint64_t followedMaximum_ = 0;
    bool liveFollowing_ = true;
    QLabel* connection_ = nullptr;
    QAction* connectAction_ = nullptr;
    QAction* disconnectAction_ = nullptr;
    QAction* openAction_ = nullptr;
    QMenu* exportMenu_ = nullptr;
    QAction* writeTlmAction_ = nullptr;
    std::unique_ptr<FrameView> view_;
    QScrollBar* selector_ = nullptr;
    QProgressBar* progress_ = nullptr;
    VoltageChart* chart_ = nullptr;
    QPointer<InfoDialog> info_;
    QPointer<ExplorerWindow> explorer_;
    QString lastCapture_;  // of the live session
    // What the explorer shows of the log last decoded, and of which log.
    std::shared_ptr<TelemetryData> explorerData_;
    std::string explorerLog_;
    std::shared_ptr<TelemetryData> liveData_;
    QElapsedTimer explorerRefreshed_;
};

}  // namespace novarik::ui
