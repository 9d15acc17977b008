#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "archive/archive_import.hpp"
#include "cli/commands.hpp"
#include "export/pass_export.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"
#include "live/capture.hpp"
#include "live/capture_store.hpp"
#include "live/live_session.hpp"
#include "live/live_source.hpp"
#include "protocol/status_bits.hpp"
#include "run/decode_run.hpp"
#include "upload/live_uploader.hpp"
#include "upload/station.hpp"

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

// A line for each alarm as it is raised and as it clears, and the station's own program run
// for each, with the alarm as its arguments and environment (never through a shell).
class AlarmLines final : public AlarmListener {
  public:
    AlarmLines(Console& console, std::vector<std::string> command)
        : console_(console), command_(std::move(command)) {}
    ~AlarmLines() override {
        for (pid_t pid : running_) ::waitpid(pid, nullptr, 0);
    }

    void Raised(const Alarm& a) override {
        console_.Out("alarm: " + a.rule->name + " " + std::string(LevelName(a.level)) + ", " +
                     Number(a.value) + Unit(a) + " beyond " + Number(a.limit) + Unit(a) + " at " +
                     IsoTime(a.time) + ", frame " + std::to_string(a.frame));
        Run("raised", a, a.time);
    }
    void Cleared(const Alarm& a) override {
        console_.Out("cleared: " + a.rule->name + " " + std::string(LevelName(a.level)) + " at " +
                     IsoTime(*a.clearedTime) + ", frame " + std::to_string(*a.clearedFrame));
        Run("cleared", a, *a.clearedTime);
    }

  private:
    static std::string Number(double v) {
        std::string out;
        AppendNumber(out, v);
        return out;
    }
    static std::string Unit(const Alarm& a) {
        return a.unit.empty() ? "" : " " + std::string(a.unit);
    }

    void Run(const std::string& event, const Alarm& a, std::uint32_t time) {
        if (command_.empty()) return;
        Reap();
        const std::vector<std::pair<std::string, std::string>> fields = {
            {"EVENT", event},
            {"NAME", a.rule->name},
            {"LEVEL", std::string(LevelName(a.level))},
            {"VALUE", Number(a.value)},
            {"UNIT", std::string(a.unit)},
            {"LIMIT", Number(a.limit)},
            {"TIME", IsoTime(time)},
        };
        std::vector<std::string> args = command_;
        std::vector<std::string> env;
        for (const auto& [key, value] : fields) {
            args.push_back(value);
            env.push_back("NOVARIK_ALARM_" + key + "=" + value);
        }
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (std::string& arg : args) argv.push_back(arg.data());
        for (std::string& var : env) envp.push_back(var.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        // The station's program hears the events in their order: the one before has ended,
        // unless it takes longer than a notification should (then decoding goes on).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (Reap(); !running_.empty() && std::chrono::steady_clock::now() < until; Reap())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pid_t pid = 0;
        // The program gets standard input, output and error, nothing else of ours: a socket or
        // file it held open would outlive the session (libraries open some inheritable).
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        const int e = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (e != 0) {
            console_.Err("--on-alarm " + command_[0] + ": " + std::strerror(e));
            return;
        }
        running_.push_back(pid);
    }

    // Programs that have ended leave nothing behind.
    void Reap() {
        std::erase_if(running_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    }

    Console& console_;
    std::vector<std::string> command_;
    std::vector<pid_t> running_;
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
        if (!UseArchiveLimits(console, *store, settings.decode.limitsFile))
            return console.Finish(kExitFailed);
    }
    // The outbox is the archive's: frames go out once they are stored.
    std::unique_ptr<LiveUploader> uploader;
    if (settings.upload) {
        if (!store) {
            console.Err(
                "live --upload: the frames are sent from the archive's outbox; give --archive");
            return console.Finish(kExitUsage);
        }
        const std::optional<StationSettings> station = StationOf(console, {}, settings.station);
        if (!station) return console.Finish(kExitFailed);
        if (const std::string problem = SendingProblem(*station); !problem.empty()) {
            console.Err("upload refused: " + problem);
            return console.Finish(kExitFailed);
        }
        UploadOptions options;
        options.station = *station;
        options.call = settings.station;
        options.version = NOVARIK_VERSION;
        auto say = [&console](const std::string& line) { console.Out(line); };
        uploader = std::make_unique<LiveUploader>(*settings.decode.archive, options, say, say);
    }

    CaptureOptions options;
    options.station = settings.station;
    options.directory = settings.captureDir;
    options.quiet = std::chrono::minutes(settings.quietMinutes);
    options.keepHeard = settings.decode.archive.has_value();
    LiveTiming timing;
    timing.silence = std::chrono::seconds(settings.silenceSeconds);
    LiveLink link(
        *endpoint, options, [&console](const LiveStatus& s) { console.Out("status: " + s.Text()); },
        timing);
    LiveCapture& capture = link.Capture();
    FrameCounter& frames = link.Frames();

    int status = kExitOk;
    // A capture is ended by a stop signal or its quiet time; its run then reads what is left.
    RunControl control(!settings.decode.noTlm);
    control.progress = [&console, &capture](const RunProgress&) {
        if (console.PollStop() != 0) capture.Stop();
        capture.Tick();
    };
    // What one capture's run has of its own: its beacon lines, exports and archive import.
    std::unique_ptr<BeaconLines> lines;
    RunConsumers consumers;
    AlarmLines alarms(console, settings.onAlarm);
    std::optional<CaptureStore> stored;
    if (store)
        stored.emplace(*store, settings.station,
                       [&console](const std::string& text) { console.Err(text); });
    CaptureHooks hooks;
    hooks.idle = [&console, &capture] {
        if (console.PollStop() != 0) capture.Stop();
    };
    hooks.begin = [&](const Capture& next, RunOptions& run) {
        console.Out("capture: " + next.path);
        lines = std::make_unique<BeaconLines>(console);
        ByteSource* const source = run.source;
        run = DecodeRunOptions(settings.decode, consumers);
        run.source = source;
        if (consumers.checker) consumers.checker->AddListener(&alarms);
        run.sinks.insert(run.sinks.begin(), {&frames, lines.get()});
        if (stored) run.sinks.push_back(&stored->Begin(next));
    };
    hooks.decoded = [&](const Capture& next, const RunResult& s) {
        console.Out(next.path + ": " + CountsText(s, consumers.checker.get()));
        for (const std::string& p : s.problems) {
            console.Err(p);
            status = kExitFailed;
        }
        if (stored) stored->Decoded(next, s.problems.empty() ? "" : s.problems.front());
    };
    hooks.refused = [&](const Capture&, const SetupError& e) {
        console.Err(e.Path() + ": " + e.Reason());
        status = kExitFailed;
        if (stored) stored->Refused(e.Path() + ": " + e.Reason());
    };
    DecodeCaptures(capture, {}, control, hooks, std::chrono::milliseconds(100));
    link.Stop();
    if (uploader) uploader->Stop();
    if (stored && stored->Failed()) status = kExitFailed;
    if (const std::string e = capture.Error(); !e.empty()) {
        console.Err(e);
        status = kExitFailed;
    }
    return console.Finish(status);
}

}  // namespace novarik::cli
