#include <unistd.h>

#include <atomic>
#include <memory>

#include "archive/archive.hpp"
#include "archive/archive_import.hpp"
#include "cli/commands.hpp"
#include "export/pass_export.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"
#include "live/capture.hpp"
#include "live/live_session.hpp"
#include "live/live_source.hpp"
#include "protocol/status_bits.hpp"
#include "run/decode_run.hpp"

namespace novarik::cli {

namespace {

// A line per beacon as it arrives.
class BeaconLines final : public RecordSink {
  public:
    explicit BeaconLines(Console& console) : console_(console) {}
    void OnBeacon(const BeaconRecord& b) override {
        const auto mode = ModeOf(b.beaconType, b.mode);
        console_.Out("beacon " + std::to_string(b.number) + "  " + IsoTime(b.time) + "  " +
                     TwoPlaceText(b.batteryVoltage, '.') + " V  mode " + HexByte(b.mode) +
                     (mode ? " (" + std::string(*mode) + ")" : std::string()));
    }

  private:
    Console& console_;
};

}  // namespace

int LiveCommand(Console& console, const LiveSettings& settings) {
    std::string error;
    const auto endpoint = ParseEndpoint(settings.endpoint, settings.baud, error);
    if (!endpoint) {
        console.Err(error);
        return console.Finish(kExitUsage);
    }
    std::unique_ptr<ArchiveStore> store;
    if (settings.decode.archive) {
        try {
            store = OpenArchive(*settings.decode.archive, ArchiveAccess::Import);
        } catch (const ArchiveError& e) {
            console.Err(e.what());
            return console.Finish(kExitFailed);
        }
    }

    CaptureOptions options;
    options.station = settings.station;
    options.directory = settings.captureDir;
    options.quiet = std::chrono::minutes(settings.quietMinutes);
    LiveTiming timing;
    timing.silence = std::chrono::seconds(settings.silenceSeconds);
    LiveLink link(
        *endpoint, options, [&console](const LiveStatus& s) { console.Out("status: " + s.Text()); },
        timing);
    LiveCapture& capture = link.Capture();
    FrameCounter& frames = link.Frames();

    int status = kExitOk;
    std::atomic<bool> archiveFailed{false};
    // A capture is ended by a stop signal or its quiet time; its run then reads what is left.
    RunControl control(!settings.decode.noTlm);
    control.progress = [&console, &capture](const RunProgress&) {
        if (console.PollStop() != 0) capture.Stop();
        capture.Tick();
    };
    // What one capture's run has of its own: its beacon lines, exports and archive import.
    std::unique_ptr<BeaconLines> lines;
    std::vector<std::unique_ptr<PassExport>> exports;
    std::unique_ptr<ArchiveImport> import;
    CaptureHooks hooks;
    hooks.idle = [&console, &capture] {
        if (console.PollStop() != 0) capture.Stop();
    };
    hooks.begin = [&](const Capture& next, RunOptions& run) {
        console.Out("capture: " + next.path);
        lines = std::make_unique<BeaconLines>(console);
        ByteSource* const source = run.source;
        run = DecodeRunOptions(settings.decode, exports);
        run.source = source;
        run.sinks.insert(run.sinks.begin(), {&frames, lines.get()});
        import.reset();
        if (store) {
            LogIdentity id{settings.station, next.path, 0, "capture:" + next.path};
            auto failed = [&](std::size_t, const LogImportResult& r) {
                if (r.outcome == LogImportResult::Outcome::Failed) {
                    console.Err(r.error);
                    archiveFailed = true;
                }
            };
            LiveStoring storing;
            storing.notice = [&console](const std::string& text) { console.Err(text); };
            import = std::make_unique<ArchiveImport>(*store, std::vector<LogIdentity>{id}, failed,
                                                     storing);
            run.sinks.push_back(&import->Sink(0));
        }
    };
    hooks.decoded = [&](const Capture& next, const RunResult& s) {
        console.Out(next.path + ": " + CountsText(s));
        for (const std::string& p : s.problems) {
            console.Err(p);
            status = kExitFailed;
        }
        if (import) {
            try {
                import->SetFinalHash(0, HashFile(next.path));
            } catch (const ArchiveError&) {
            }
            import->Finish(0, s.problems.empty() ? "" : s.problems.front());
            import->Wait();
        }
    };
    hooks.refused = [&](const Capture&, const SetupError& e) {
        console.Err(e.Path() + ": " + e.Reason());
        status = kExitFailed;
        if (import) {
            import->Finish(0, e.Path() + ": " + e.Reason());
            import->Wait();
        }
    };
    DecodeCaptures(capture, {}, control, hooks, std::chrono::milliseconds(100));
    link.Stop();
    if (archiveFailed) status = kExitFailed;
    if (const std::string e = capture.Error(); !e.empty()) {
        console.Err(e);
        status = kExitFailed;
    }
    return console.Finish(status);
}

}  // namespace novarik::cli
