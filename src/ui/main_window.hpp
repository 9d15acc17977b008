#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <array>
#include <functional>
#include <memory>

#include "export/pass_export.hpp"
#include "live/live_source.hpp"
#include "run/decode_run.hpp"
#include "ui/beacon_view.hpp"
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

namespace novarik::ui {

class VoltageChart;
struct TelemetryData;

// Form1: opens logs, hosts their runs and shows the decoded beacon frames.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // Returns the chosen path, or an empty text when the user cancels.
    using FileChooser = std::function<QString(QWidget* parent)>;

    explicit MainWindow(const OutputFormat& format, QWidget* parent = nullptr);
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
    // and follows them in the view until Disconnect. Returns when disconnected.
    void ConnectToTnc(const LiveEndpoint& endpoint, const QString& station, const QString& folder);
    void DisconnectFromTnc();
    bool Live() const { return live_ != nullptr; }
    // The connection indicator's text.
    QString ConnectionText() const;
    VoltageChart* Chart() const { return chart_; }
    // View, Telemetry Explorer: every frame of the log last decoded (or of the live session).
    // Null when the window was closed while the log was read for it.
    ExplorerWindow* ShowTelemetryExplorer();
    // The explorer on an archive; returns what went wrong, or an empty text.
    QString ShowArchiveInExplorer(const QString& location);
    ExplorerWindow* Explorer() const { return explorer_; }
    // Time the runs have spent handling the window's events.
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
    void SetBox(int number, const QString& text);
    void ShowPendingHeader();
    void SetBusyPointer(bool busy);
    void SetSelectorMaximum(std::uint64_t frameCount);
    void ShowFrame(std::uint64_t n);
    void FillVoltageChart();
    // A run whose beacons the view shows: frame 1 and the chart after it. Throws SetupError,
    // with the view and the last run as they were.
    RunResult RunIntoView(const std::string& path, RunOptions options);
    // Told by a run how far it has come: shows it and keeps the window answering.
    void OnProgress(const RunProgress& progress, RunControl& control);
    QLineEdit* Box(int number) const { return view_->Box(number); }

    OutputFormat format_;
    std::unique_ptr<BeaconView> beacons_ = std::make_unique<BeaconView>();
    std::string lastLog_;
    RunResult lastRun_;
    RunControl* control_ = nullptr;  // of the run going on that writes text outputs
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
    // and the last run's paths stay as they are. Throws SetupError.
    RunResult RunOverLastLog(RecordSink& sink);
    void ShowConnection(LiveStatus status);

    struct LiveSession;
    std::unique_ptr<LiveSession> live_;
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
