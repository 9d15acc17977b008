// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/decode_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "files/heard_times.hpp"
#include "files/output_file.hpp"
#include "files/output_set.hpp"
#include "kiss/kiss_reader.hpp"
#include "protocol/beacon.hpp"
#include "protocol/record_walk.hpp"
#include "protocol/run_context.hpp"
#include "report/report_files.hpp"
#include "run/parallel_run.hpp"

namespace novarik {

namespace {

using Clock = std::chrono::steady_clock;

// Outputs reach the disk at least this often, and progress is told at least this often,
// without paying for either after every frame.
constexpr auto kFlushInterval = std::chrono::milliseconds(50);
// A live capture's outputs follow the frames as they come.
constexpr auto kLiveFlushInterval = std::chrono::milliseconds(5);
constexpr auto kEventInterval = std::chrono::milliseconds(20);
constexpr std::size_t kFlushSize = 256 * 1024;
constexpr std::size_t kMaxPendingMarks = 16 * 1024;
constexpr std::uint64_t kClockStride = 31;  // the clock is read at frames 1, 33, 65, ...
// Below this, the threads and their buffers cost more than the second core brings.
constexpr std::uint64_t kParallelMinimum = 5 * 1024 * 1024;
constexpr unsigned kParallelThreads = 2;
// A long stretch of noise or one endless frame still tells its progress and may be stopped.
constexpr std::uint64_t kReadBudget = 1 << 20;

std::string Reason(int err) {
    return std::strerror(err);
}

}  // namespace

std::vector<std::string> OutputPathsOf(const std::string& logPath, bool telemetryLog,
                                       const RunOptions& options) {
    const std::string base = BaseNameOf(logPath);
    std::vector<std::string> paths;
    if (options.textOutputs) {
        if (telemetryLog) paths.push_back(base + ".tlm");
        paths.push_back(base + ".bin");
        paths.push_back(base + ".txt");
    }
    for (const RecordSink* sink : options.sinks)
        for (const std::string& suffix : sink->OutputSuffixes()) paths.push_back(base + suffix);
    return paths;
}

static int OpenLog(const std::string& path, struct stat& st) {
    // Never waits: a FIFO without a writer would block open() for as long as none comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SetupError(path, Reason(errno));
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw SetupError(path, Reason(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) throw SetupError(path, Reason(EISDIR));
        throw SetupError(path, "is " + FileKindText(st.st_mode) + ", not a log file");
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Our own side file of a capture's times heard is named after the capture, so its outputs
// would be the capture's: decoding it would replace them with empty ones.
static void RefuseSideFile(const std::string& path) {
    constexpr std::string_view kSuffix = ".heard";
    if (!path.ends_with(kSuffix)) return;
    const std::string capture = path.substr(0, path.size() - kSuffix.size());
    if (HeardTimesPath(capture) != path) return;
    const std::string name = std::filesystem::path(capture).filename().string();
    throw SetupError(path, "is the side file of the times " + name +
                               "'s frames were heard, not a log; decode " + name + " itself");
}

// Whether a log holds one frame of ours (a beacon or a records frame), read up to the first:
// a file without any (a picture, another satellite's log) would replace a log's earlier
// outputs with empty ones.
static bool HoldsOurFrame(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return true;  // the run itself says why it cannot be read
    FileByteSource source(fd);
    KissFrameReader reader(source, 64 * 1024);
    FrameBuffer frame;
    for (;;) {
        const auto read = reader.Next(frame);
        if (read == KissFrameReader::ReadResult::End) return false;
        if (read == KissFrameReader::ReadResult::Frame &&
            (IsBeaconFrame(frame) || IsRecordsFrame(frame)))
            return true;
    }
}

// A file with no frame of ours replaces no earlier outputs that hold frames (its own empty
// ones, from an earlier run, it may): it is more likely the wrong file.
static void RefuseEmptyReplacing(const std::string& path, const struct stat& logStat,
                                 const std::vector<std::pair<std::string, std::size_t>>& outputs) {
    if (!S_ISREG(logStat.st_mode)) return;
    std::vector<std::string> holding;
    for (const auto& [out, emptySize] : outputs) {
        struct stat st {};
        if (::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) > emptySize)
            holding.push_back(out);
    }
    if (holding.empty() || HoldsOurFrame(path)) return;
    std::string names;
    for (const std::string& out : holding)
        names += (names.empty() ? "" : ", ") + std::filesystem::path(out).filename().string();
    throw SetupError(path, "holds no NOVARIK-1B frame, so its outputs would be empty; the earlier " +
                               names + " are kept (remove them to decode it anyway)");
}

// What the lines of an output hold at most with no frame: its head lines (a line's end may be
// two bytes).
static std::size_t HeadSize(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const std::string& line : lines) size += line.size() + 2;
    return size;
}

RunResult DecodeLog(const std::string& path, const RunOptions& options, RunControl& control) {
    // Set-up: the log first, then every output; nothing is changed until all are ready.
    RefuseSideFile(path);
    struct stat logStat {};
    std::optional<FileByteSource> file;
    if (options.source == nullptr) {
        file.emplace(OpenLog(path, logStat));
    } else if (::stat(path.c_str(), &logStat) != 0) {
        throw SetupError(path, Reason(errno));
    }
    ByteSource& source = options.source ? *options.source : *file;

    const bool withTelemetryLog = options.textOutputs && control.telemetryLog.load();
    const std::vector<std::string> paths = OutputPathsOf(path, withTelemetryLog, options);

    // Declared before the files, so that it outlives them: they drain it when they close.
    BackgroundWriter writer;
    OutputSet outputs(paths, &logStat);
    // Once the outputs are known to be writable, and before any is replaced.
    if (options.source == nullptr && options.textOutputs) {
        std::vector<std::pair<std::string, std::size_t>> texts;
        std::size_t at = 0;
        if (withTelemetryLog) texts.emplace_back(paths[at++], HeadSize(TelemetryLogHeadLines(path)));
        texts.emplace_back(paths[at++], 0);  // the dump
        texts.emplace_back(paths[at], HeadSize(ReportHeadLines(path)));
        RefuseEmptyReplacing(path, logStat, texts);
    }
    RunResult result;
    std::size_t next = 0;
    OutputFile* telemetryLog = nullptr;
    OutputFile* dump = nullptr;
    OutputFile* report = nullptr;
    if (withTelemetryLog) {
        result.telemetryLogPath = paths[next];
        telemetryLog = &outputs.File(next++);
    }
    if (options.textOutputs) {
        result.dumpPath = paths[next];
        dump = &outputs.File(next++);
        result.reportPath = paths[next];
        report = &outputs.File(next++);
    }
    const std::size_t textOutputCount = next;

    for (OutputFile* lines : {telemetryLog, report})
        if (lines != nullptr) lines->ExpectWholeLines();
    if (telemetryLog)
        for (const std::string& line : TelemetryLogHeadLines(path)) telemetryLog->AppendLine(line);
    if (report)
        for (const std::string& line : ReportHeadLines(path)) report->AppendLine(line);
    const RunStart start{path, static_cast<std::uint64_t>(logStat.st_size)};
    for (RecordSink* sink : options.sinks) {
        std::vector<AppendBuffer*> files;
        for (std::size_t i = 0, n = sink->OutputSuffixes().size(); i < n; ++i)
            files.push_back(&outputs.File(next++));
        sink->Begin(start, files);
    }
    outputs.Commit(&writer);

    RunTally tally;
    RunContext context(options.format, control.telemetryLog, tally, report, telemetryLog, dump,
                       options.sinks);
    FrameBuffer& frame = context.Frame();
    KissFrameReader reader(source);
    const std::uint64_t totalBytes =
        options.source ? 0 : static_cast<std::uint64_t>(logStat.st_size);
    // Tells whoever started the run how far it has come; false when asked to stop.
    auto report_progress = [&control, &tally](std::uint64_t bytesRead, std::uint64_t total) {
        if (control.progress) control.progress(RunProgress{bytesRead, total, tally.asciiHeader});
        return !control.stop.load();
    };

    std::uint64_t frameNumber = 0;
    const bool chunkable =
        std::all_of(options.sinks.begin(), options.sinks.end(),
                    [](const RecordSink* sink) { return sink->Wants().needs != RecordNeeds::All; });
    // A large log with text outputs only goes on every core; a small one is done sooner on one.
    bool done = false;
    if (file && options.threads >= kParallelThreads && chunkable && options.textOutputs &&
        static_cast<std::uint64_t>(logStat.st_size) >= kParallelMinimum) {
        const ParallelRunResult r =
            RunParallel(tally, control, options.format, options.sinks, file->Fd(),
                        static_cast<std::uint64_t>(logStat.st_size), options.threads, report,
                        telemetryLog, dump, outputs);
        result.stoppedEarly = r.stopped;
        result.frames = r.frames;
        result.endsInsideFrame = r.endsInsideFrame;
        if (!r.readError.empty()) result.problems.push_back(path + ": " + r.readError);
        done = !r.handOver || r.failed || r.stopped;
        if (r.handOver) {
            ::lseek(file->Fd(), static_cast<off_t>(r.resumeOffset), SEEK_SET);
            reader.Resume(r.insideFrame, r.escape);
            frameNumber = r.frames;
        }
    }
    const bool live = source.MayGrow();
    const auto flushInterval = live ? kLiveFlushInterval : kFlushInterval;
    auto lastFlush = Clock::now();
    auto lastEvents = lastFlush - kEventInterval;  // progress is told after the first frame
    auto counts = [&tally] {
        return OutputCounts{tally.beaconFrames, tally.telemetryLines, tally.dumpBytes};
    };

    while (!done) {
        const auto read = reader.Next(frame, kReadBudget);
        if (read == KissFrameReader::ReadResult::End) break;
        if (read == KissFrameReader::ReadResult::Waiting) {
            // Nothing more has come: what the files lack goes out now, not after a while.
            for (RecordSink* sink : options.sinks) sink->Idle();
            outputs.Checkpoint(counts());
            lastFlush = Clock::now();
            if (outputs.Failed()) break;
            if (!report_progress(reader.BytesConsumed(), 0)) {
                result.stoppedEarly = true;
                break;
            }
            continue;
        }
        if (read == KissFrameReader::ReadResult::Frame) {
            context.SetFrameNumber(++frameNumber);
            context.SetFrameCutShort(reader.FrameCutShort());
            if (context.WantsRecords()) {
                const FrameRecord record{frameNumber,           reader.FrameOffset(),
                                         frame.length,          frame.Readable(),
                                         IsRecordsFrame(frame), IsBeaconFrame(frame),
                                         reader.FrameCutShort()};
                for (RecordSink* sink : context.RecordSinks()) sink->OnFrame(record);
            }
            if (IsRecordsFrame(frame)) WalkRecords(context);
            if (IsBeaconFrame(frame)) DecodeBeacon(context);
        }

        // Only here, between frames, do the files hold whole lines and whole entries.
        const std::size_t buffered = outputs.Mark(counts());
        // The clock is read every 32nd frame of a log (a frame takes about a microsecond)
        // and at every frame of a live capture, whose lines must not wait.
        if (read == KissFrameReader::ReadResult::Frame && !live &&
            ((frameNumber - 1) & kClockStride) != 0 && buffered < kFlushSize)
            continue;
        const auto now = Clock::now();
        if (buffered >= kFlushSize || now - lastFlush >= flushInterval ||
            outputs.PendingMarks() >= kMaxPendingMarks) {
            outputs.Checkpoint(counts());
            lastFlush = now;
            if (outputs.Failed()) break;
        }
        if (now - lastEvents >= kEventInterval) {
            lastEvents = now;
            if (!report_progress(reader.BytesConsumed(), totalBytes)) {
                result.stoppedEarly = true;
                break;
            }
        }
    }

    // End of the run.
    if (file && !file->Error().empty()) result.problems.push_back(path + ": " + file->Error());
    for (RecordSink* sink : options.sinks) sink->End();
    outputs.Checkpoint(counts());
    // After a failed write the files were cut back: count only what they hold.
    const OutputCounts held = outputs.Finish(counts(), result.problems);
    if (frameNumber > result.frames) {
        result.endsInsideFrame = reader.FrameCutShort();
        result.frames = frameNumber;
    }
    result.beaconFrames = held.beaconFrames;
    result.telemetryLines = held.telemetryLines;
    result.dumpBytes = held.dumpBytes;
    result.extraOutputs.assign(paths.begin() + static_cast<std::ptrdiff_t>(textOutputCount),
                               paths.end());
    return result;
}

}  // namespace novarik
