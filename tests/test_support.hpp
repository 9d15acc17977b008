// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "files/output_file.hpp"
#include "kiss/frame_buffer.hpp"
#include "protocol/beacon.hpp"
#include "protocol/run_context.hpp"
#include "run/decode_run.hpp"

extern char** environ;

namespace novarik::test {

using Bytes = std::vector<std::uint8_t>;

// A frame buffer holding exactly these positions 1..n.
inline FrameBuffer FrameOf(const Bytes& bytes) {
    FrameBuffer f;
    for (std::size_t i = 0; i < bytes.size() && i < FrameBuffer::kCapacity; ++i)
        f.bytes[i + 1] = bytes[i];
    f.length = static_cast<std::int64_t>(bytes.size());
    return f;
}

inline void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes LittleEndian(std::uint64_t v, int width) {
    Bytes b;
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// A beacon frame, for every test that needs one: its key and time, its character field, and
// its words (status1, status2, RAM bank, data segment, PIC vector, code segment, attitude,
// power state, current, voltage, AH counter) at their places in the layout table; fewer words
// make a frame cut short. A layout the table lacks takes the words right after the characters.
struct BeaconContent {
    std::uint8_t layout = 21;
    std::uint8_t mode = 0x00;
    std::uint32_t time = 1293494400 + 3723;  // 28.12.2010 01:02:03
    std::string characters = "NOVARIK-1B  ";
    std::vector<std::uint16_t> words = {5, 0, 4, 4660, 300, 0, 3, 1, 1000, 3195, 77};
};

inline Bytes BeaconFrame(const BeaconContent& beacon) {
    Bytes b{0x00, 0x0A, 0x0B, beacon.layout, 0x00, kBeaconType, beacon.mode};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(beacon.time >> (8 * i)));
    b.insert(b.end(), beacon.characters.begin(), beacon.characters.end());
    const BeaconLayout* layout = nullptr;
    for (const BeaconLayout& l : kBeaconLayouts)
        if (l.layoutByte == beacon.layout) layout = &l;
    constexpr std::int64_t BeaconLayout::*kWordOrder[] = {
        &BeaconLayout::status1,         &BeaconLayout::status2,
        &BeaconLayout::ramBank,         &BeaconLayout::startDataSegment,
        &BeaconLayout::picVector,       &BeaconLayout::startCodeSegment,
        &BeaconLayout::attitudeState,   &BeaconLayout::powerState,
        &BeaconLayout::powerCurrentRaw, &BeaconLayout::batteryVoltageRaw,
        &BeaconLayout::ahCounter};
    for (std::size_t k = 0; k < beacon.words.size(); ++k) {
        // Positions count from 1; the frame's index from 0.
        const std::size_t at = layout != nullptr && k < std::size(kWordOrder)
                                   ? static_cast<std::size_t>(layout->*kWordOrder[k] - 1)
                                   : b.size();
        if (b.size() < at + 2) b.resize(at + 2, 0x20);
        b[at] = static_cast<std::uint8_t>(beacon.words[k]);
        b[at + 1] = static_cast<std::uint8_t>(beacon.words[k] >> 8);
    }
    return b;
}

// KISS-stuffs a frame and wraps it in FENDs.
inline Bytes Kiss(const Bytes& frame) {
    Bytes out{0xC0};
    for (std::uint8_t b : frame) {
        if (b == 0xC0)
            Append(out, {0xDB, 0xDC});
        else if (b == 0xDB)
            Append(out, {0xDB, 0xDD});
        else
            out.push_back(b);
    }
    out.push_back(0xC0);
    return out;
}

// The beacons a run hands its consumers, kept as they came.
class BeaconLog : public RecordSink {
  public:
    struct Kept : KeptBeacon {
        std::string hexDump;  // made from the record's frame bytes
    };
    std::deque<Kept> beacons;

    SinkWants Wants() const override { return {RecordNeeds::Beacons, {}, {}, false}; }
    void OnBeacon(const BeaconRecord& b) override {
        Kept& k = beacons.emplace_back();
        k.Keep(b);
        k.hexDump = BeaconHexDump(b.bytes);
    }
};

// One run with nothing watching it: the telemetry log on, never stopped.
inline RunResult Decode(const std::string& path, const RunOptions& options = {}) {
    RunControl control;
    return DecodeLog(path, options, control);
}

// Runs logs as a program without a window does: the telemetry log option as set, progress
// counted, the beacons kept, and a stop at the first progress when asked.
struct RecordingRuns {
    bool option = true;
    bool stopAtFirstProgress = false;
    int progressCalls = 0;
    OutputFormat format{DateFormat{DateOrder::DayMonthYear, '.'}, '.'};
    BeaconLog beacons;

    RunResult Decode(const std::string& path, RunOptions options = {}) {
        beacons.beacons.clear();
        options.format = format;
        options.sinks.push_back(&beacons);
        RunControl control(option);
        control.progress = [this, &control](const RunProgress&) {
            ++progressCalls;
            if (stopAtFirstProgress) control.stop = true;
        };
        return DecodeLog(path, options, control);
    }
};

// A run over in-memory outputs, for testing one frame's decoding.
struct MemoryRun {
    OutputFormat format{DateFormat{DateOrder::DayMonthYear, '.'}, '.'};
    std::atomic<bool> telemetryLogOn{true};
    RunTally tally;
    BeaconLog beacons;
    RecordSink* sink = &beacons;
    OutputFile report;
    OutputFile telemetryLog;
    OutputFile dump;
    RunContext context{format, telemetryLogOn, tally, &report, &telemetryLog, &dump, {&sink, 1}};

    std::vector<std::string> TelemetryLines() const {
        return SplitLines(std::string(telemetryLog.Buffered()));
    }
    std::vector<std::string> ReportLines() const {
        return SplitLines(std::string(report.Buffered()));
    }

    static std::vector<std::string> SplitLines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                lines.push_back(text.substr(start) + "<no CR LF>");
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }
};

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "novarik-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program run as a process, with stdout and stderr in files of a folder.
struct Ended {
    int status;  // exit status, or 128 + signal
    std::string out, err;
    double seconds;
};

// Asks `done` every 20 ms until it holds or `limit` has passed; whether it held. For a test
// that waits for a program to reach a point, instead of a sleep that guesses how long it takes.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Started {
    pid_t pid = -1;
    std::string outPath, errPath;
    bool keepOut = true;
    std::chrono::steady_clock::time_point start;
};

// What a child gets besides its arguments: variables set (or removed, with no value), for a
// test run as root the user nobody, a working folder, and a signal blocked and pending.
struct ChildSetup {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool asNobody = false;
    std::string workingDir;
    int pendingSignal = 0;
};

inline ChildSetup WithEnv(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    ChildSetup setup;
    setup.env = std::move(env);
    return setup;
}

// The user nobody, where a test runs as root.
constexpr uid_t kNobody = 65534;

// argv and an environment as exec takes them, made before fork: a child of a threaded
// process (gtest's, a server's) may only make async-signal-safe calls until it execs, so it
// must not allocate (another thread may have held the allocator's lock at the fork).
struct ExecArrays {
    std::vector<std::string> strings;
    std::vector<char*> argv, envp;

    ExecArrays(const std::vector<std::string>& args, const ChildSetup& setup) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('='));
            bool changed = false;
            for (const auto& [n, v] : setup.env) changed = changed || n == name;
            if (!changed) env.emplace_back(entry);
        }
        for (const auto& [n, v] : setup.env)
            if (v) env.push_back(n + "=" + *v);
        strings = args;
        strings.insert(strings.end(), env.begin(), env.end());
        for (std::size_t i = 0; i < args.size(); ++i) argv.push_back(strings[i].data());
        argv.push_back(nullptr);
        for (std::size_t i = args.size(); i < strings.size(); ++i)
            envp.push_back(strings[i].data());
        envp.push_back(nullptr);
    }
};

// Starts argv with stdout and stderr in files of dir (or stdout at stdoutPath, stderr beside
// it), with setup's environment and user.
inline Started Spawn(const std::vector<std::string>& argv, const TempDir& dir,
                     const ChildSetup& setup = {}, const std::string& stdoutPath = {}) {
    Started s;
    s.keepOut = stdoutPath.empty() || stdoutPath.rfind("/dev/", 0) != 0;
    s.outPath = stdoutPath.empty() ? dir / "stdout.txt" : stdoutPath;
    s.errPath = stdoutPath.empty() || !s.keepOut ? dir / "stderr.txt" : stdoutPath + ".err";
    const ExecArrays exec(argv, setup);
    const char* outPath = s.outPath.c_str();
    const char* errPath = s.errPath.c_str();
    const bool asNobody = setup.asNobody;
    const char* workingDir = setup.workingDir.empty() ? nullptr : setup.workingDir.c_str();
    sigset_t pending;
    sigemptyset(&pending);
    if (setup.pendingSignal != 0) sigaddset(&pending, setup.pendingSignal);
    s.start = std::chrono::steady_clock::now();
    s.pid = ::fork();
    if (s.pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const int out = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        if (asNobody &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(126);
        if (workingDir != nullptr && ::chdir(workingDir) != 0) ::_exit(125);
        if (setup.pendingSignal != 0) {
            ::sigprocmask(SIG_BLOCK, &pending, nullptr);
            ::raise(setup.pendingSignal);
        }
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    return s;
}

inline Ended Reap(const Started& s) {
    int raw = 0;
    ::waitpid(s.pid, &raw, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw),
            s.keepOut ? ReadFile(s.outPath) : "", ReadFile(s.errPath), seconds};
}

inline Ended Exec(const std::vector<std::string>& argv, const TempDir& dir,
                  const ChildSetup& setup = {}, const std::string& stdoutPath = {}) {
    return Reap(Spawn(argv, dir, setup, stdoutPath));
}

}  // namespace novarik::test
