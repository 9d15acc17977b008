// SPDX-License-Identifier: GPL-3.0-or-later
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "archive/archive_import.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "export/pass_export.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"
#include "live/capture.hpp"
#include "live/live_session.hpp"
#include "live/live_source.hpp"
#include "protocol/status_bits.hpp"
#include "run/decode_run.hpp"
#include "session/station_session.hpp"

namespace novarik::cli {

namespace {

// A line per beacon as it arrives.
class BeaconLines final : public RecordSink {
  public:
    explicit BeaconLines(Console& console) : console_(console) {}
    void OnBeacon(const BeaconRecord& b) override {
        // ModeOf() may know no name for the mode byte; the line then ends at the hex byte, without
        // the bracketed name.
        const auto mode = ModeOf(b.beaconType, b.mode);
        // A frame short of its words says so instead of values it does not hold.
        console_.Out("beacon " + std::to_string(b.number) + "  " + IsoTime(b.time) + "  " +
                     (b.isShort ? std::string("short frame, no values")
                                : TwoPlaceText(BatteryVoltage(*b.entry), '.') + " V  mode " +
                                      HexByte(b.mode) +
                                      (mode ? " (" + std::string(*mode) + ")" : std::string())));
    }

  private:
    Console& console_;
};

// The station's program, run for each alarm event from a thread of its own: decoding only
// queues the event and never waits. Events start in their order, each once the one before has
// ended or has run for 2 s, at most kRunning at once; beyond kWaiting waiting events, those of
// one alarm are folded into its latest (said once). A program that fails is said on stderr. At
// the stop none starts any more, and those running get 2 s before they are left to finish on
// their own.
class AlarmPrograms {
  public:
    AlarmPrograms(Console& console, std::vector<std::string> command)
        : console_(console), command_(std::move(command)) {
        // Without a command there is no thread at all: Queue() returns at its first line and
        // Stop() finds nothing to join. The thread starts in the body, when every member it uses
        // has been constructed.
        if (!command_.empty()) thread_ = std::thread([this] { Work(); });
    }
    ~AlarmPrograms() { Stop(); }
    AlarmPrograms(const AlarmPrograms&) = delete;
    AlarmPrograms& operator=(const AlarmPrograms&) = delete;

    // The event's name and the program's arguments after the command's own.
    void Queue(std::string name, std::vector<std::pair<std::string, std::string>> fields) {
        // command_ is const, so it can be read here before the lock is taken.
        if (command_.empty()) return;
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Folding begins with 16 events waiting. A new event then overwrites the fields of a
        // waiting one of the same name, which keeps its place in the queue. An alarm with none
        // waiting is still appended, so the queue can pass kWaiting, by one event for each such
        // name: with 16 events of A and B waiting, a first C becomes the 17th and a second C is
        // folded into it.
        if (waiting_.size() >= kWaiting) {
            const auto same = std::find_if(waiting_.begin(), waiting_.end(),
                                           [&name](const Event& e) { return e.name == name; });
            if (same != waiting_.end()) {
                same->fields = std::move(fields);
                if (!toldFolding_)
                    console_.Err("--on-alarm " + command_[0] +
                                 ": alarms come faster than the program ends; the waiting "
                                 "events of one alarm are folded into its latest");
                toldFolding_ = true;
                return;
            }
        }
        waiting_.push_back(Event{std::move(name), std::move(fields)});
        // Wakes Work() from its 10 ms wait, so an event that may start does so at once.
        changed_.notify_all();
    }

    // No program starts after this (a stop signal came: the events the stop itself brings,
    // alarms ended with the capture, are said but run nothing). Never waits.
    void Halt() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex that Queue() and Work() read it under. Events still waiting are
            // dropped: the loop in Work() ends without looking at them again.
            stopping_ = true;
        }
        changed_.notify_all();
    }

    // Halts, then joins the thread, which takes up to about 2 s while programs still run. A second
    // call finds the thread joined already and does nothing more, so the destructor may follow an
    // explicit Stop().
    void Stop() {
        Halt();
        if (thread_.joinable()) thread_.join();
    }

  private:
    static constexpr std::size_t kRunning = 4, kWaiting = 16;
    // Used twice: how long a running program holds back the next one, and how long Work() waits at
    // the stop for those still running.
    static constexpr auto kHoldsNext = std::chrono::seconds(2);
    struct Event {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // A started program that has not been reaped yet. Entries are in the order of their start,
    // which the check of running_.back() in Work() relies on.
    struct Running {
        pid_t pid;
        std::chrono::steady_clock::time_point started;
        std::string what;  // for a message: the event and the alarm's name
    };

    // The thread's loop. It holds the mutex except while it waits, so the queue and the flags do
    // not change during a round. The end of a program does not signal changed_, hence the wait of
    // at most 10 ms before Reap() looks again.
    void Work() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            Reap();
            const auto now = std::chrono::steady_clock::now();
            // Suppose no program ends: the first starts at 0 s, the others at 2, 4 and 6 s, and a
            // fifth event waits until one of the four is gone. `now` is from before the spawn, so
            // after a successful start the difference is below zero and the inner loop ends after
            // one program. A failed start adds nothing to running_, and the next event is tried at
            // once.
            while (!waiting_.empty() && running_.size() < kRunning &&
                   (running_.empty() || now - running_.back().started >= kHoldsNext)) {
                Event e = std::move(waiting_.front());
                waiting_.pop_front();
                Spawn(e);
            }
            changed_.wait_for(lock, std::chrono::milliseconds(10));
        }
        // The stop came: no more starts, just reaping until all have ended or 2 s are over. Those
        // left then are not killed.
        const auto until = std::chrono::steady_clock::now() + kHoldsNext;
        for (Reap(); !running_.empty() && std::chrono::steady_clock::now() < until; Reap()) {
            // The mutex is given up for the sleep, so a thread in Queue() or Halt() is not held up
            // for the whole 2 s.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
    }

    // Starts one program with the event's values as extra arguments, in the order of the fields,
    // and the same values as variables. Called by Work() with the mutex held. The fields must not
    // be empty, as the first one is used for the messages.
    void Spawn(const Event& e) {
        std::vector<std::string> args = command_;
        std::vector<std::string> env;
        for (const auto& [key, value] : e.fields) {
            args.push_back(value);
            env.push_back("NOVARIK_ALARM_" + key + "=" + value);
        }
        // Our own environment comes after the alarm's variables: should it already hold one of the
        // same name, a lookup that takes the first match finds the alarm's.
        for (char** v = environ; *v != nullptr; ++v) env.emplace_back(*v);
        // The pointers are taken once both vectors are complete. A later push_back could move the
        // strings and leave the pointers dangling. The null pointers at the end are how the called
        // program finds where each list stops.
        std::vector<char*> argv, envp;
        for (std::string& arg : args) argv.push_back(arg.data());
        for (std::string& var : env) envp.push_back(var.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_t pid = 0;
        // The program gets standard input, output and error, nothing else of ours: a socket or
        // file it held open would outlive the session (libraries open some inheritable).
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Closes descriptor 3 and all above it in the child alone; ours stay open.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // And it starts as from a shell: the session blocks its stop signals on every thread
        // and ignores SIGPIPE, which a program would otherwise inherit (its own timeouts and a
        // kill of it would not work).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        // An empty mask blocks no signal in the program; the full set names the signals put back
        // to their default action.
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        // Without these two flags the mask and the set above would be ignored.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // The result is the error number itself, not -1 with errno set, so it goes straight to
        // strerror().
        const int error =
            ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // The first field is the event, as AlarmLines::Run() puts it there, which gives for
        // instance "raised" and the alarm's name.
        const std::string what = e.fields.front().second + " " + e.name;
        if (error != 0) {
            console_.Err("--on-alarm " + command_[0] + " (" + what + "): " + std::strerror(error));
            return;
        }
        // Entered after a successful start only, so each entry has a process to wait for.
        running_.push_back(Running{pid, std::chrono::steady_clock::now(), what});
    }

    // Programs that have ended leave nothing behind; one that failed is said.
    void Reap() {
        // Asks for each program without waiting. erase_if keeps the order of those that stay, so
        // the last entry remains the latest started.
        std::erase_if(running_, [this](const Running& r) {
            int status = 0;
            // 0 means it still runs. An error from waitpid drops the entry too: status is then
            // still 0, which reads as a normal end, and nothing is said.
            if (::waitpid(r.pid, &status, WNOHANG) == 0) return false;
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                console_.Err("--on-alarm " + command_[0] + " (" + r.what + ") ended with status " +
                             std::to_string(WEXITSTATUS(status)));
            else if (WIFSIGNALED(status))
                console_.Err("--on-alarm " + command_[0] + " (" + r.what +
                             ") was ended by signal " + std::to_string(WTERMSIG(status)));
            return true;
        });
    }

    Console& console_;
    const std::vector<std::string> command_;
    // Guards waiting_, stopping_ and toldFolding_, which the decoding side and the thread share.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> waiting_;
    // Used by the thread's own methods alone: Work(), Spawn() and Reap().
    std::vector<Running> running_;
    bool stopping_ = false;
    bool toldFolding_ = false;
    std::thread thread_;
};

// A line for each alarm as it is raised and as it clears, and the station's own program run
// for each, with the alarm as its arguments and environment (never through a shell).
class AlarmLines final : public AlarmListener {
  public:
    AlarmLines(Console& console, std::vector<std::string> command)
        : console_(console), programs_(console, std::move(command)) {}

    void Raised(const Alarm& a) override {
        // The alarm's own values as a step, so that raising goes through the same text and the
        // same fields as a change of level.
        const AlarmStep raised{a.level, a.time, a.frame, a.value, a.limit};
        console_.Out("alarm: " + Beyond(a, raised));
        Run("raised", a, raised);
    }
    void LevelChanged(const Alarm& a, const AlarmStep& step) override {
        console_.Out("level: " + Beyond(a, step));
        Run("level", a, step);
    }
    void Ended(const Alarm& a) override {
        // Said at the highest level it reached, with the value that took it there.
        const std::string name = a.rule->name + " " + std::string(LevelName(a.highest.level));
        // An alarm still open at the end has no clearing time or frame to show, so this case
        // returns before they are read. The program gets the highest step as it was, with its own
        // time.
        if (a.passEnded) {
            console_.Out("ended: " + name + ", open at the end of the pass");
            Run("ended", a, a.highest);
            return;
        }
        console_.Out("cleared: " + name + " at " + IsoTime(*a.clearedTime) + ", frame " +
                     std::to_string(*a.clearedFrame));
        // The program is told of the clearing with the level, value and limit of the highest step
        // but the time of the clearing. The step's frame stays that of the highest; it is not
        // among the fields passed on.
        AlarmStep cleared = a.highest;
        cleared.time = *a.clearedTime;
        Run("cleared", a, cleared);
    }
    // No program starts after this; those running get a moment to end.
    void Stop() { programs_.Stop(); }
    void Halt() { programs_.Halt(); }

  private:
    static std::string Number(double v) {
        std::string out;
        AppendNumber(out, v);
        return out;
    }
    // Brings its own leading blank, so a value without a unit leaves no gap in the line.
    static std::string Unit(const Alarm& a) {
        return a.unit.empty() ? "" : " " + std::string(a.unit);
    }

    static std::string Beyond(const Alarm& a, const AlarmStep& step) {
        return a.rule->name + " " + std::string(LevelName(step.level)) + ", " + Number(step.value) +
               Unit(a) + " beyond " + Number(step.limit) + Unit(a) + " at " + IsoTime(step.time) +
               ", frame " + std::to_string(step.frame);
    }

    // The order of this list is the order of the program's arguments: moving an entry changes what
    // the station's programs receive. EVENT has to stay first, as AlarmPrograms names the event in
    // its messages by the first field. The rule's name is the key by which waiting events are
    // folded. All values are strings of their own, so the thread does not depend on the alarm
    // still being there.
    void Run(const std::string& event, const Alarm& a, const AlarmStep& step) {
        programs_.Queue(a.rule->name, {
                                          {"EVENT", event},
                                          {"NAME", a.rule->name},
                                          {"LEVEL", std::string(LevelName(step.level))},
                                          {"VALUE", Number(step.value)},
                                          {"UNIT", std::string(a.unit)},
                                          {"LIMIT", Number(step.limit)},
                                          {"TIME", IsoTime(step.time)},
                                      });
    }

    Console& console_;
    AlarmPrograms programs_;
};

// Why a program cannot be run as --on-alarm, or empty: it must be an executable regular file,
// by its path or found on PATH as posix_spawnp finds it.
std::string ProgramProblem(const std::string& program) {
    // Gives the reason against one path, or an empty string when it can be run. The file type is
    // asked before the right to execute, because a folder usually has that bit as well.
    auto check = [](const std::string& path) -> std::string {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
        if (!S_ISREG(st.st_mode)) return "is not a regular file";
        if (::access(path.c_str(), X_OK) != 0) return "is not executable";
        return {};
    };
    if (program.empty()) return "no program given";
    // A name with a slash is a path and is not looked up on PATH.
    if (program.find('/') != std::string::npos) return check(program);
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::string found;
    // The `<=` lets the loop see an empty last entry. An empty entry means the current folder:
    // "/a::/b" is tried as "/a", "." and "/b", and "/a:" as "/a" and ".".
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, colon - at);
        at = colon + 1;
        const std::string problem = check((dir.empty() ? "." : dir) + "/" + program);
        if (problem.empty()) return {};
        // Keeps the first reason that says more than a missing file, such as one found but not
        // executable. The search goes on all the same, as a later folder may hold a program that
        // can be run.
        if (found.empty() && problem != std::strerror(ENOENT)) found = problem;
    }
    return found.empty() ? "no such program on PATH" : found;
}

}  // namespace

// Checks and sets up in a fixed order: alarm program, endpoint, archive with its limits, upload,
// MQTT, and last the connection. Each refusal returns before the source is connected, so a wrong
// setting starts no capture. Then it decodes until the session ends and returns the exit status.
int LiveCommand(Console& console, const LiveSettings& settings) {
    // Looked at first, so that a misspelt program is said at the start and not when the first
    // alarm comes.
    if (!settings.onAlarm.empty())
        if (const std::string problem = ProgramProblem(settings.onAlarm.front());
            !problem.empty()) {
            console.Err("--on-alarm " + settings.onAlarm.front() + ": " + problem);
            return console.Finish(kExitUsage);
        }
    std::string error;
    const auto endpoint = ParseEndpoint(settings.endpoint, settings.baud, error);
    if (!endpoint) {
        console.Err(error);
        return console.Finish(kExitUsage);
    }
    // What the archive could not take is an error; the upload's lines are its progress.
    StationSession session(settings.station,
                           [&console](const std::string& line) { console.Err(line); });
    // Comes before the upload and the limits, which both need the opened store.
    if (settings.decode.archive) {
        if (const std::string problem = session.StoreIn(*settings.decode.archive, false);
            !problem.empty()) {
            console.Err(problem);
            return console.Finish(kExitFailed);
        }
        if (!UseArchiveLimits(console, *session.Store(), settings.decode.limitsFile,
                              settings.decode.limits))
            return console.Finish(kExitFailed);
    }
    if (settings.upload) {
        if (!settings.decode.archive) {
            console.Err(
                "live --upload: the frames are sent from the archive's outbox; give --archive");
            return console.Finish(kExitUsage);
        }
        auto say = [&console](const std::string& line) { console.Out(line); };
        if (const std::string problem = session.SendFrames(say, say); !problem.empty()) {
            console.Err("upload refused: " + problem);
            return console.Finish(kExitFailed);
        }
    }

    if (settings.mqtt) {
        std::string problem;
        const std::optional<MqttTarget> target =
            session.MqttTargetOf(*settings.mqtt, settings.mqttPasswordFile, problem);
        if (!target) {
            console.Err(problem);
            return console.Finish(kExitUsage);
        }
        if (problem = session.PublishTo(*target,
                                        [&console](const std::string& line) { console.Out(line); });
            !problem.empty()) {
            console.Err(problem);
            return console.Finish(kExitFailed);
        }
    }

    CaptureOptions options;
    options.directory = settings.captureDir;
    options.quiet = std::chrono::minutes(settings.quietMinutes);
    LiveTiming timing;
    timing.silence = std::chrono::seconds(settings.silenceSeconds);
    session.Connect(*endpoint, options, timing,
                    [&console](const LiveStatus& s) { console.Out("status: " + s.Text()); });
    LiveCapture& capture = session.Capture();

    // The hooks below and the checks at the end only ever raise this to kExitFailed; a later good
    // capture does not take a failure back.
    int status = kExitOk;
    // A capture is ended by a stop signal or its quiet time; its run then reads what is left.
    RunControl control(!settings.decode.noTlm);
    AlarmLines alarms(console, settings.onAlarm);
    // Does nothing until a stop signal has come. The alarm programs are halted before the capture
    // is stopped, because ending the capture ends its open alarms, and those events must not start
    // programs any more. It can run again after the stop; halting twice changes nothing.
    auto stopNow = [&console, &capture, &alarms] {
        if (console.PollStop() == 0) return;
        alarms.Halt();
        capture.Stop();
    };
    // Runs during decoding, so a stop signal and the capture's own upkeep get their turn even
    // while frames keep coming.
    control.progress = [&stopNow, &capture](const RunProgress&) {
        stopNow();
        capture.Tick();
    };
    // What one capture's run has of its own: its beacon lines and exports.
    std::unique_ptr<BeaconLines> lines;
    // Kept outside the hooks, like the beacon lines: the run uses them after begin has returned,
    // and decoded reads the checker once more.
    RunConsumers consumers;
    CaptureHooks hooks;
    hooks.idle = stopNow;
    // Prepares the run of one capture: new beacon lines, and options built afresh from the
    // settings.
    hooks.begin = [&](const Capture& next, RunOptions& run) {
        console.Out("capture: " + next.path);
        lines = std::make_unique<BeaconLines>(console);
        // The assignment below replaces the whole of the options, the source already set in them
        // included; it is kept aside and put back.
        ByteSource* const source = run.source;
        run = DecodeRunOptions(settings.decode, consumers);
        run.source = source;
        // There may be no checker, and then no alarms are heard. Otherwise both the printed lines
        // with their programs and the session listen to it.
        if (consumers.checker) {
            consumers.checker->AddListener(&alarms);
            session.HearAlarms(*consumers.checker);
        }
        run.sinks.insert(run.sinks.begin(), lines.get());
    };
    // A problem is said and changes the exit status, but the hook itself stops nothing.
    hooks.decoded = [&](const Capture& next, const RunResult& s) {
        console.Out(next.path + ": " + CountsText(s, consumers.checker.get()));
        for (const std::string& p : s.problems) {
            console.Err(p);
            status = kExitFailed;
        }
    };
    hooks.refused = [&](const Capture&, const SetupError& e) {
        console.Err(e.Path() + ": " + e.Reason());
        status = kExitFailed;
    };
    session.Decode({}, control, hooks, std::chrono::milliseconds(100));
    // The session goes first, then the alarm programs: `alarms` is registered with the checkers as
    // a listener and has to be there as long as events may come.
    session.Stop();
    // Called here and not left to the destructor, which would run after console.Finish(): programs
    // that fail in these last seconds can still be reported.
    alarms.Stop();
    if (session.StoreFailed()) status = kExitFailed;
    if (const std::string e = capture.Error(); !e.empty()) {
        console.Err(e);
        status = kExitFailed;
    }
    return console.Finish(status);
}

namespace {

class Live final : public Subcommand {
  public:
    // The options write straight into this object's members by reference, so it must stay at its
    // address until the command line has been parsed.
    explicit Live(CLI::App& top)
        : Subcommand(
              top, "live",
              "Decode a TNC's KISS stream as it comes (TCP HOST:PORT or a serial DEVICE): every "
              "byte goes to a capture STATION-YYYYMMDD-HHMMSS.kss, decoded as it grows") {
        app->add_option("SOURCE", settings_.endpoint,
                        "HOST:PORT of a KISS server, or a serial device")
            ->required()
            ->type_name("");
        app->add_option("--baud", settings_.baud, "Serial speed, a standard one (default: 9600)")
            ->type_name("N");
        AddStationOption(*app, settings_.station,
                         "The station's call sign, first part of the capture's name");
        app->add_option("--capture-dir", settings_.captureDir,
                        "Folder of the captures and their outputs (default: the current one)")
            ->type_name("DIR")
            ->check(CLI::ExistingDirectory);
        app->add_option("--quiet-minutes", settings_.quietMinutes,
                        "A new capture starts after this long without a byte (default: 20; and "
                        "at midnight UTC)")
            ->type_name("M")
            ->check(CLI::Range(1u, 24u * 60u));
        app->add_option("--reconnect-after", settings_.silenceSeconds,
                        "Take a connection that brings nothing for this many seconds as dead "
                        "(default: 0, never; TCP keepalive notices a vanished TNC by itself)")
            ->type_name("S");
        app->add_flag("--no-tlm", settings_.decode.noTlm, "Write no telemetry log (.tlm)");
        app->add_flag("--upload", settings_.upload,
                      "Send each frame to the station's servers once it is in the archive "
                      "(with --archive; settings from ~/.config/novarik/station.conf, as for "
                      "upload)");
        AddExportOption(*app, exports_, "Also write csv and/or jsonl, as for a log");
        AddArchiveOption(*app, archive_);
        AddLimitsOption(*app, limitsFile_, "Judge every value against the limits of FILE");
        app->add_option("--mqtt", mqtt_,
                        "Publish each beacon, each frame's samples, each alarm event and the "
                        "status as JSON to the MQTT broker at mqtt://[USER@]HOST[:PORT][/PREFIX] "
                        "(mqtts:// with TLS; PREFIX defaults to novarik/STATION; the password "
                        "from $NOVARIK_MQTT_PASSWORD or --mqtt-password-file)")
            ->type_name("URL");
        app->add_option("--mqtt-password-file", mqttPasswordFile_,
                        "The broker's password: the first line of FILE (readable by its owner "
                        "only)")
            ->type_name("FILE");
        app->add_option("--on-alarm", onAlarm_,
                        "Run PROGRAM (never through a shell) when an alarm is raised or cleared, "
                        "with the event, name, level, value, unit, limit and time as its "
                        "arguments and in NOVARIK_ALARM_* variables")
            ->type_name("PROGRAM");
    }
    // Runs after parsing, when the count tells a station given on the command line from one that
    // was not.
    void Check() override {
        settings_.station = ChooseStation(settings_.station, app->count("--station") > 0);
    }
    int Run(Console& console, const TopLevel& top) override {
        Limits limits;
        if (!LoadDecodeLimits(console, limitsFile_, limits)) return console.Finish(kExitFailed);
        console.NeverBlock();
        // Points to the local above. That holds because LiveCommand() has finished with the
        // settings before this method returns; settings_ must not be used for decoding after that.
        settings_.decode.limits = &limits;
        settings_.decode.limitsFile = Given(limitsFile_);
        // The whole value is one program name and is not split at blanks: "beep loud" is looked
        // for as a program of that very name.
        if (!onAlarm_.empty()) settings_.onAlarm = {onAlarm_};
        settings_.mqtt = Given(mqtt_);
        settings_.mqttPasswordFile = Given(mqttPasswordFile_);
        settings_.decode.format = top.format;
        settings_.decode.exports = Unique(exports_);
        settings_.decode.archive = Given(archive_);
        return LiveCommand(console, settings_);
    }

  private:
    LiveSettings settings_;
    std::string archive_, limitsFile_, onAlarm_, mqtt_, mqttPasswordFile_;
    std::vector<std::string> exports_;
};

}  // namespace

// The caller has to keep the result for as long as it uses `app`, whose options refer to the
// object's members.
std::unique_ptr<Subcommand> AddLive(CLI::App& app) {
    return std::make_unique<Live>(app);
}

}  // namespace novarik::cli
