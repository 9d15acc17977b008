#include "decoding/decode_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "decoding/beacon.hpp"
#include "decoding/kiss_reader.hpp"
#include "decoding/output_file.hpp"
#include "decoding/record_walk.hpp"
#include "decoding/run_context.hpp"

namespace novarik {

namespace {

using Clock = std::chrono::steady_clock;

// Outputs reach the disk at least this often, and the host's events are handled at least
// this often, without paying for either after every frame.
constexpr auto kFlushInterval = std::chrono::milliseconds(50);
constexpr auto kEventInterval = std::chrono::milliseconds(20);
constexpr std::size_t kFlushSize = 256 * 1024;
// A long stretch of noise or one endless frame still lets the host see to its events.
constexpr std::uint64_t kReadBudget = 1 << 20;

constexpr char kReportTitle[] = "NOVARIK-1B Beacon Decoder";
constexpr char kReportCredit[] = "KISS log decoder for the NOVARIK-1B downlink";

std::string Reason(int err) {
    return std::strerror(err);
}

bool IsRecordsFrame(const FrameBuffer& f) {
    return f.CanRead(3) && f.bytes[1] == 0x00 && f.bytes[2] == 0x0A && f.bytes[3] == 0x0B;
}

bool IsBeaconFrame(const FrameBuffer& f) {
    return f.CanRead(kBeaconTypePosition) && f.bytes[1] == 0x00 &&
           f.bytes[kBeaconTypePosition] == kBeaconType;
}

struct OpenedOutput {
    std::string path;
    int fd = -1;
    std::string createdPath;  // a file this run created: the output itself or its replacement
    bool replaces = false;    // createdPath is renamed over path once every output is open
};

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Opens every output without touching an earlier run's files, so that a failure leaves them
// as they were. A plain earlier file is then replaced by a new one renamed over it, which
// costs far less than emptying it; links and anything else are emptied in place.
std::vector<OpenedOutput> OpenOutputs(const std::vector<std::string>& paths,
                                      const std::string& logPath, const struct stat& logStat) {
    std::vector<OpenedOutput> opened;
    auto fail = [&](const std::string& path, const std::string& reason) {
        for (OpenedOutput& o : opened) {
            ::close(o.fd);
            if (!o.createdPath.empty()) ::unlink(o.createdPath.c_str());
        }
        throw SetupError(path, reason);
    };
    for (const std::string& path : paths) {
        struct stat st {};
        if (path == logPath || (::stat(path.c_str(), &st) == 0 && st.st_dev == logStat.st_dev &&
                                st.st_ino == logStat.st_ino)) {
            fail(path, "this output would overwrite the log being decoded; rename the log");
        }
        OpenedOutput o;
        o.path = path;
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0) {
            o.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (o.fd >= 0) o.createdPath = path;
        } else if (S_ISREG(lst.st_mode) && lst.st_nlink == 1) {
            // Proves the file may be written, as emptying it would.
            const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (probe < 0) fail(path, Reason(errno));
            ::close(probe);
            std::string temp = DirectoryOf(path) + "/.novarik-XXXXXX";
            o.fd = ::mkostemp(temp.data(), O_CLOEXEC);
            if (o.fd < 0) fail(path, Reason(errno));
            o.createdPath = temp;
            o.replaces = true;
            (void)::fchmod(o.fd, lst.st_mode & 07777);
            (void)::fchown(o.fd, lst.st_uid, lst.st_gid);
        } else {
            o.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        if (o.fd < 0) fail(path, Reason(errno));
        opened.push_back(std::move(o));
    }
    for (OpenedOutput& o : opened) {
        if (o.replaces) {
            if (::rename(o.createdPath.c_str(), o.path.c_str()) != 0) fail(o.path, Reason(errno));
            o.createdPath.clear();
        } else if (o.createdPath.empty()) {
            struct stat st {};
            if (::fstat(o.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
                (void)::ftruncate(o.fd, 0);
        }
    }
    return opened;
}

}  // namespace

std::string BaseNameOf(const std::string& logPath) {
    const std::size_t nameStart =
        logPath.rfind('/') == std::string::npos ? 0 : logPath.rfind('/') + 1;
    const std::size_t dot = logPath.find('.', nameStart);
    return dot == std::string::npos ? logPath : logPath.substr(0, dot);
}

RunSummary DecodeLogFile(ProgramState& state, DecodeHost& host, const std::string& path) {
    // Set-up: the log first, then every output; nothing is written until all are open.
    const int logFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (logFd < 0) throw SetupError(path, Reason(errno));
    FileByteSource source(logFd);
    struct stat logStat {};
    if (::fstat(logFd, &logStat) != 0) throw SetupError(path, Reason(errno));
    if (S_ISDIR(logStat.st_mode)) throw SetupError(path, Reason(EISDIR));

    RunState run;
    run.ChosenPath = path;
    run.BaseName = BaseNameOf(path);
    if (host.WriteTlmFileOption()) run.TelemetryLogPath = run.BaseName + ".tlm";
    run.TelemetryDumpPath = run.BaseName + ".bin";
    run.ReportPath = run.BaseName + ".txt";

    std::vector<std::string> paths;
    if (!run.TelemetryLogPath.empty()) paths.push_back(run.TelemetryLogPath);
    paths.push_back(run.TelemetryDumpPath);
    paths.push_back(run.ReportPath);
    std::vector<OpenedOutput> opened = OpenOutputs(paths, path, logStat);

    // Declared before the files, so that it outlives them: they drain it when they close.
    BackgroundWriter writer;
    std::size_t next = 0;
    std::unique_ptr<OutputFile> telemetryLog;
    if (!run.TelemetryLogPath.empty()) {
        telemetryLog = std::make_unique<OutputFile>(opened[next].fd, opened[next].path, &writer);
        ++next;
    }
    OutputFile dump(opened[next].fd, opened[next].path, &writer);
    OutputFile report(opened[next + 1].fd, opened[next + 1].path, &writer);

    if (telemetryLog) {
        telemetryLog->AppendLine(path);
        telemetryLog->Flush();
    }
    report.AppendLine(std::string(kReportTitle) + "   " + kReportCredit);
    report.AppendLine(std::string(53, '='));
    report.AppendLine(path);
    report.AppendLine("");
    report.Flush();

    state.Run = std::move(run);
    RunContext context(state, host, report, telemetryLog.get(), dump);
    KissFrameReader reader(source);
    const RunProgress total{
        0, S_ISREG(logStat.st_mode) ? static_cast<std::uint64_t>(logStat.st_size) : 0};

    RunSummary summary;
    host.SetBusyPointer(true);
    auto lastFlush = Clock::now();
    auto lastEvents =
        lastFlush - kEventInterval;  // the host hears of the run after its first frame
    auto flushAll = [&] {
        report.Flush();
        if (telemetryLog) telemetryLog->Flush();
        dump.Flush();
    };

    for (;;) {
        const auto read = reader.Next(state.Frame, kReadBudget);
        if (read == KissFrameReader::ReadResult::End) break;
        if (read == KissFrameReader::ReadResult::Frame) {
            if (IsRecordsFrame(state.Frame)) WalkRecords(context);
            if (IsBeaconFrame(state.Frame)) DecodeBeacon(context);
        }

        // Only here, between frames, do the files hold whole lines and whole entries.
        const auto now = Clock::now();
        const std::size_t buffered = report.BufferedSize() + dump.BufferedSize() +
                                     (telemetryLog ? telemetryLog->BufferedSize() : 0);
        if (buffered >= kFlushSize || now - lastFlush >= kFlushInterval) {
            flushAll();
            lastFlush = now;
        }
        if (now - lastEvents >= kEventInterval) {
            lastEvents = now;
            RunProgress progress = total;
            progress.bytesRead = reader.BytesConsumed();
            if (!host.ProcessPendingEvents(progress)) {
                summary.stoppedEarly = true;
                break;
            }
        }
    }

    // End of the run.
    if (!source.Error().empty()) summary.problems.push_back(path + ": " + source.Error());
    report.Close();
    dump.Close();
    if (telemetryLog) telemetryLog->Close();
    for (const OutputFile* file : {&report, &dump, telemetryLog.get()}) {
        if (file != nullptr && !file->Error().empty())
            summary.problems.push_back(file->Path() + ": " + file->Error());
    }

    const RunState& rs = state.Run;
    summary.beaconFrames = rs.FrameCount;
    summary.telemetryLines = rs.TelemetryLines;
    summary.dumpBytes = rs.DumpBytes;

    host.SetSelectorMaximum(rs.FrameCount);
    host.SetBusyPointer(false);
    host.ShowFrame(1);
    host.FillVoltageChart();
    return summary;
}

}  // namespace novarik
