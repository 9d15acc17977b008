// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/parallel_run.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kiss/frame_edges.hpp"
#include "kiss/kiss_reader.hpp"
#include "kiss/kiss_steps.hpp"
#include "protocol/beacon.hpp"
#include "protocol/record_walk.hpp"
#include "protocol/run_context.hpp"
#include "run/decode_run.hpp"

namespace novarik {

namespace {

// A chunk's outputs are about eight times its size: a few chunks per thread in flight keep
// every core busy and the memory flat, whatever the size of the log, and a chunk's outputs
// are still in the processor's cache when they are written.
constexpr std::size_t kChunkSize = 128 * 1024;
constexpr std::size_t kChunksPerThread = 2;
// No FEND for this long is noise or one frame, of which the one-core reader holds only the
// first 512 bytes: the rest of the log is left to it, and a chunk never holds more.
constexpr std::size_t kHandOverSize = 1024 * 1024;
// Read beyond a chunk's nominal size in small steps: what follows the cut is copied over to
// the next chunk.
constexpr std::size_t kReadStep = 16 * 1024;
constexpr auto kEventInterval = std::chrono::milliseconds(20);

// The run's outputs, in the order a chunk holds them.
constexpr std::size_t kFiles = 3;

// What decoding may hold in memory besides the program itself (its libraries, tables and
// limits, about 8 MiB): each log being decoded, its outputs' buffers and those queued for
// their writer (measured at about 1.5 MiB), and each chunk in flight of a log decoded on
// several cores, its bytes and the room for its outputs. Shared out by the number of logs at
// once and the threads of each, so that the program stays under 64 MiB whatever the cores,
// -j and the machine's load.
constexpr std::size_t kDecodeBudget = 40 * 1024 * 1024;
constexpr std::size_t kLogMemory = 2 * 1024 * 1024;
constexpr std::size_t kChunkMemory = kChunkSize + 4 * kReadStep + kFiles * 4 * kChunkSize;
constexpr unsigned kMostLogsAtOnce = kDecodeBudget / (2 * kLogMemory);
static_assert(kMostLogsAtOnce >= 2 && kDecodeBudget - kLogMemory >= 5 * kChunkMemory,
              "room for two logs at once, or one on two threads");
enum FileIndex : std::size_t { kReport = 0, kTelemetryLog = 1, kDump = 2 };

using Sizes = std::array<std::uint64_t, kFiles>;

// A point between two frames of a chunk: its outputs' sizes so far, the beacon frames of the
// run up to there, and the chunk's own telemetry lines and dump bytes.
struct ChunkMark {
    Sizes sizes{};
    OutputCounts counts;
};

enum class Stage { Free, Filled, Decoded, Placed, Written };

// What the chunks keep for the run's consumers: nothing without consumers; else what they
// take, of the channels they want.
struct Keeping {
    std::optional<RecordNeeds> needs;
    std::optional<std::vector<std::int32_t>> channels;
    std::vector<RecordSink*> splitting;  // consumers that take each chunk in a part of its own
    std::vector<RecordSink*> replayed;   // the others
};

// A chunk's beacons and samples, kept for the run's consumers until the chunk is retired, when
// they are handed on in the order the chunk gave them. Their slots are kept from chunk to chunk.
class RecordKeeper final : public RecordSink {
  public:
    struct KeptSample {
        SampleRecord record;
        std::string text;
        std::size_t beaconsBefore = 0;  // of the chunk's kept beacons
    };
    void Keep(const Keeping& keeping) {
        needs_ = keeping.needs.value_or(RecordNeeds::Beacons);
        channels_ = keeping.channels;
    }
    SinkWants Wants() const override { return {needs_, channels_, {}, false}; }
    void OnBeacon(const BeaconRecord& b) override {
        if (beacons_ == keptBeacons_.size()) keptBeacons_.emplace_back();
        keptBeacons_[beacons_++].Keep(b);
    }
    void OnSample(const SampleRecord& s) override {
        if (samples_ == keptSamples_.size()) keptSamples_.emplace_back();
        KeptSample& k = keptSamples_[samples_++];
        k.record = s;
        k.text.assign(s.text);
        k.beaconsBefore = beacons_;
    }
    void Clear() { beacons_ = samples_ = 0; }

    // Hands on the kept records, frames renumbered among all of the run's, up to the beacon
    // numbered lastBeacon and the samples before the next one.
    void Replay(std::span<RecordSink* const> sinks, std::uint64_t framesBefore,
                std::uint64_t lastBeacon) {
        std::size_t next = 0;
        std::vector<RecordSink*> sampled;
        for (RecordSink* sink : sinks)
            if (sink->Wants().needs != RecordNeeds::Beacons) sampled.push_back(sink);
        auto sample = [&](KeptSample& k) {
            k.record.text = k.text;
            k.record.frame += framesBefore;
            for (RecordSink* sink : sampled) sink->OnSample(k.record);
        };
        for (std::size_t b = 0; b < beacons_; ++b) {
            KeptBeacon& k = keptBeacons_[b];
            for (; next < samples_ && keptSamples_[next].beaconsBefore <= b; ++next)
                sample(keptSamples_[next]);
            if (k.record.number > lastBeacon) return;
            k.record.frame += framesBefore;
            for (RecordSink* sink : sinks) sink->OnBeacon(k.Record());
        }
        for (; next < samples_; ++next) sample(keptSamples_[next]);
    }

  private:
    RecordNeeds needs_ = RecordNeeds::Beacons;
    std::optional<std::vector<std::int32_t>> channels_;  // what the run's consumers want
    std::vector<KeptBeacon> keptBeacons_;
    std::vector<KeptSample> keptSamples_;
    std::size_t beacons_ = 0, samples_ = 0;
};

// Bytes of the log; the room it grows by is left unset, since it is read into right away.
class ByteBuffer {
  public:
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        std::unique_ptr<std::uint8_t[]> more(new std::uint8_t[n]);
        if (size_ > 0) std::memcpy(more.get(), data_.get(), size_);
        data_ = std::move(more);
        capacity_ = n;
    }
    void resize(std::size_t n) {
        if (n > capacity_) reserve(std::max(n, 2 * capacity_));
        size_ = n;
    }
    void assign(const std::uint8_t* first, std::size_t n) {
        size_ = 0;
        resize(n);
        if (n > 0) std::memcpy(data_.get(), first, n);
    }
    void swap(ByteBuffer& other) {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct Chunk {
    std::uint64_t index = 0;
    Stage stage = Stage::Free;
    ByteBuffer bytes;
    bool atStart = false;  // the log's first bytes: outside a frame until the first FEND
    bool escapeIn = false;
    // What the chunk needs of those before it.
    std::uint64_t firstBeacon = 0;  // beacon frames before the chunk
    std::string headerIn;
    std::atomic<bool> textLog{true};  // the run's telemetry log flag when the chunk was read
    std::uint64_t frames = 0;         // KISS frames decoded in the chunk
    bool cutShort = false;            // its bytes ended inside a frame (the log's last chunk only)
    // What decoding it gives, and where that goes. Kept with their memory from chunk to
    // chunk, so that no chunk pays for fresh pages.
    RunTally tally;
    RecordKeeper records;                            // only when the run has consumers
    std::vector<std::unique_ptr<RecordSink>> parts;  // of the consumers that split
    std::array<OutputFile, kFiles> files;
    std::vector<ChunkMark> marks;  // oldest first; the last is the chunk's end
    Sizes offsets{};
    // Its writing: the outputs not yet begun, the one a worker is about to write, how many are
    // not finished, and what each one's write left.
    std::array<bool, kFiles> pending{};
    std::size_t nextFile = 0;
    std::size_t filesLeft = 0;
    Sizes written{};
    std::array<std::string, kFiles> errors;

    bool WriteFailed() const {
        return std::any_of(errors.begin(), errors.end(),
                           [](const std::string& e) { return !e.empty(); });
    }
};

// Adds the chunk's beacon frames to `beacons` and, when one of them has a character field,
// puts the last such field into `header`. Returns the escape flag after the chunk.
bool CountBeacons(const Chunk& c, std::uint64_t& beacons, std::string& header, FrameBuffer& frame,
                  std::string& characters) {
    return ScanFrameStarts(std::span<const std::uint8_t>(c.bytes.data(), c.bytes.size()),
                           !c.atStart, c.escapeIn, kCharacterFieldEnd, frame,
                           [&](const FrameBuffer& f) {
                               if (!IsBeaconFrame(f)) return;
                               ++beacons;
                               if (ReadCharacterField(f, characters)) header = characters;
                           });
}

Sizes SizesOf(const Chunk& c) {
    return {c.files[kReport].BufferedSize(), c.files[kTelemetryLog].BufferedSize(),
            c.files[kDump].BufferedSize()};
}

void DecodeChunk(Chunk& c, const OutputFormat& format, bool telemetryLog, const Keeping& keep) {
    c.tally = RunTally{c.firstBeacon, 0, 0, c.headerIn};
    c.records.Clear();
    c.records.Keep(keep);
    for (OutputFile& f : c.files) f.Discard();
    std::vector<RecordSink*> sinks;
    if (keep.needs) sinks.push_back(&c.records);
    c.parts.clear();
    for (const RecordSink* sink : keep.splitting) {
        c.parts.push_back(sink->MakePart());
        sinks.push_back(c.parts.back().get());
    }
    RunContext run(format, c.textLog, c.tally, &c.files[kReport],
                   telemetryLog ? &c.files[kTelemetryLog] : nullptr, &c.files[kDump], sinks);
    KissFrameReader reader(std::span<const std::uint8_t>(c.bytes.data(), c.bytes.size()));
    reader.Resume(!c.atStart, c.escapeIn);
    const RunTally& t = c.tally;
    auto mark = [&c, &t] {
        c.marks.push_back(ChunkMark{SizesOf(c), {t.beaconFrames, t.telemetryLines, t.dumpBytes}});
    };
    std::uint64_t nextMark = OutputSet::kMarkSpacing;
    c.frames = 0;
    FrameBuffer& frame = run.Frame();
    while (reader.NextFrame(frame)) {
        run.SetFrameNumber(++c.frames);
        run.SetFrameCutShort(reader.FrameCutShort());
        if (IsRecordsFrame(frame)) WalkRecords(run);
        if (IsBeaconFrame(frame)) DecodeBeacon(run);
        const Sizes sizes = SizesOf(c);
        if (sizes[0] + sizes[1] + sizes[2] >= nextMark) {
            mark();
            nextMark = sizes[0] + sizes[1] + sizes[2] + OutputSet::kMarkSpacing;
        }
    }
    c.cutShort = reader.FrameCutShort();
    // A part finishes what it can on the chunk's core, before the fold.
    for (auto& part : c.parts) part->End();
    mark();
}

// Writes one of the chunk's outputs at its place in its file.
void WriteOutput(Chunk& c, std::size_t i, int fd) {
    const std::string_view text = c.files[i].Buffered();
    const WriteOutcome w =
        WriteWhole(fd, text.data(), text.size(), static_cast<std::int64_t>(c.offsets[i]));
    if (!w.ok) c.errors[i] = w.Reason();
    c.written[i] = w.written;
}

// The chunks on their way: read in order by the calling thread, decoded and written by the
// workers, taken back in order by the calling thread. A chunk's place in the files is known
// as soon as the chunks before it are decoded. A worker writes whatever output of a placed
// chunk no other worker is writing to the same file (the system would make it spin on the
// file's lock), and decodes the next chunk when there is nothing to write.
class Pipeline {
  public:
    Pipeline(std::size_t slots, const std::array<int, kFiles>& fds, const Sizes& ends)
        : fds_(fds), ends_(ends) {
        // Room for what a chunk of beacons and telemetry brings, taken once: fresh pages are
        // costly, and a buffer grown step by step touches twice the pages it ends with.
        for (std::size_t i = 0; i < slots; ++i) {
            slots_.push_back(std::make_unique<Chunk>());
            Chunk& c = *slots_.back();
            c.bytes.reserve(kChunkSize + 4 * kReadStep);
            for (OutputFile& f : c.files) f.Reserve(4 * kChunkSize);
        }
    }

    std::size_t Slots() const { return slots_.size(); }
    Chunk& Slot(std::uint64_t index) { return *slots_[index % slots_.size()]; }

    // The calling thread's side.
    void Hand(Chunk& c) {
        std::lock_guard lock(mutex_);
        // A slot is filled again only once its chunk is written and released.
        assert(c.stage == Stage::Free && filled_ - retired_ < slots_.size());
        c.stage = Stage::Filled;
        ++filled_;
        work_.notify_one();
    }
    void Close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        work_.notify_all();
    }
    std::uint64_t Filled() const { return filled_; }  // read by the calling thread only
    // Waits until the chunk has been written; false when a write failed first, after which
    // no worker begins anything new.
    bool WaitWritten(const Chunk& c) {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [this, &c] { return c.stage == Stage::Written || failed_; });
        return c.stage == Stage::Written;
    }
    void Release(Chunk& c) {
        std::lock_guard lock(mutex_);
        // Chunks are retired in their order; one not written only after a failed write.
        assert(&c == &Slot(retired_) && (c.stage == Stage::Written || failed_));
        c.stage = Stage::Free;
        ++retired_;
    }

    // A worker's loop.
    void Work(const OutputFormat& format, bool telemetryLog, const Keeping& keep) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (failed_) return;
            if (Chunk* c = nullptr; FindWrite(c)) {
                const std::size_t i = c->nextFile;
                lock.unlock();
                WriteOutput(*c, i, fds_[i]);
                lock.lock();
                busy_[i] = false;
                if (!c->errors[i].empty()) {
                    failed_ = true;
                    work_.notify_all();
                    written_.notify_all();
                }
                work_.notify_one();  // the file is free for another chunk's output
                assert(c->stage == Stage::Placed && c->filesLeft > 0);
                if (--c->filesLeft == 0) {
                    c->stage = Stage::Written;
                    written_.notify_all();
                }
                continue;
            }
            if (taken_ < filled_) {
                Chunk& c = Slot(taken_++);
                assert(c.stage == Stage::Filled);
                lock.unlock();
                DecodeChunk(c, format, telemetryLog, keep);
                lock.lock();
                c.stage = Stage::Decoded;
                Place();
                continue;
            }
            if (closing_ && placed_ == filled_ && AllWritten()) {
                work_.notify_all();
                return;
            }
            work_.wait(lock);
        }
    }

  private:
    // Chunks decoded in order get their places in the files, and their outputs can be written.
    void Place() {
        const std::uint64_t from = placed_;
        while (placed_ < filled_ && Slot(placed_).stage == Stage::Decoded) {
            Chunk& c = Slot(placed_++);
            // Outputs go to the files in the chunks' order, each once.
            assert(placed_ <= taken_ && taken_ <= filled_);
            c.offsets = ends_;
            const Sizes sizes = SizesOf(c);
            c.filesLeft = 0;
            for (std::size_t i = 0; i < kFiles; ++i) {
                ends_[i] += sizes[i];
                c.pending[i] = fds_[i] >= 0 && sizes[i] > 0;
                c.filesLeft += c.pending[i] ? 1 : 0;
            }
            c.stage = c.filesLeft == 0 ? Stage::Written : Stage::Placed;
        }
        if (placed_ > from) {
            work_.notify_all();
            written_.notify_all();
        }
    }
    // An output of a placed chunk whose file nobody is writing; the oldest chunks first.
    bool FindWrite(Chunk*& found) {
        for (std::uint64_t k = retired_; k < placed_; ++k) {
            Chunk& c = Slot(k);
            if (c.stage != Stage::Placed) continue;
            for (std::size_t n = 0; n < kFiles; ++n) {
                const std::size_t i = static_cast<std::size_t>((k + n) % kFiles);
                if (!c.pending[i] || busy_[i]) continue;
                // One chunk's output at a time goes to a file, the older chunks' first.
                assert(c.filesLeft > 0);
                c.pending[i] = false;
                c.nextFile = i;
                busy_[i] = true;
                found = &c;
                return true;
            }
        }
        return false;
    }
    bool AllWritten() {
        for (std::uint64_t k = retired_; k < placed_; ++k)
            if (Slot(k).stage == Stage::Placed) return false;
        return true;
    }

    std::vector<std::unique_ptr<Chunk>> slots_;
    const std::array<int, kFiles> fds_;
    std::mutex mutex_;
    // The workers wait for something to do, the calling thread for a chunk written: each is
    // woken only when that may have come.
    std::condition_variable work_;
    std::condition_variable written_;
    std::uint64_t filled_ = 0;         // chunks handed to the workers
    std::uint64_t taken_ = 0;          // chunks a worker has begun to decode
    std::uint64_t placed_ = 0;         // chunks whose places in the files are known
    std::uint64_t retired_ = 0;        // chunks taken back by the calling thread
    Sizes ends_;                       // where the next chunk goes
    std::array<bool, kFiles> busy_{};  // a worker is writing the file
    bool closing_ = false;             // no chunk comes any more
    bool failed_ = false;
};

// Reads the log chunk by chunk, each ending just after a FEND near the nominal size.
class ChunkReader {
  public:
    ChunkReader(int fd, std::uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}

    enum class Result { Chunk, End, HandOver };
    Result Next(Chunk& c) {
        ByteBuffer& b = c.bytes;
        b.swap(carry_);
        carry_.resize(0);
        std::size_t searched = 0;  // no FEND at or after the nominal size before this
        std::size_t cut = 0;
        for (;;) {
            if (b.size() > kChunkSize) {
                const std::size_t from = std::max(kChunkSize, searched);
                if (const auto end = KissFrameEdges::AfterFrameEnd({b.data(), b.size()}, from)) {
                    cut = *end;
                    break;
                }
                searched = b.size();
            }
            if (offset_ >= fileSize_) {
                cut = b.size();
                break;
            }
            if (b.size() >= kHandOverSize) {
                // No FEND for a long way: cut after the last one, if any; without one, the
                // rest is one frame or noise, for the one-core reader, which holds no more
                // than a frame's first 512 bytes.
                if (const auto last = KissFrameEdges::AfterLastFrameEnd({b.data(), b.size()})) {
                    cut = *last;
                    break;
                }
                handOverOffset_ = offset_ - b.size();
                return Result::HandOver;
            }
            Read(b);
        }
        if (cut == 0) return Result::End;
        carry_.assign(b.data() + cut, b.size() - cut);
        b.resize(cut);
        c.atStart = first_;
        first_ = false;
        return Result::Chunk;
    }

    std::uint64_t Consumed() const { return offset_ - carry_.size(); }
    std::uint64_t FileSize() const { return fileSize_; }
    bool Started() const { return !first_; }
    std::uint64_t HandOverOffset() const { return handOverOffset_; }
    const std::string& Error() const { return error_; }

  private:
    void Read(ByteBuffer& b) {
        const std::size_t have = b.size();
        const std::size_t want = std::max(kChunkSize + kReadStep, have + kReadStep) - have;
        b.resize(have + want);
        for (;;) {
            const ssize_t n = ::pread(fd_, b.data() + have, want, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A log that shrank ends here; a read error too, reported with the run.
                if (n < 0) error_ = std::strerror(errno);
                fileSize_ = offset_;
                b.resize(have);
                return;
            }
            b.resize(have + static_cast<std::size_t>(n));
            offset_ += static_cast<std::uint64_t>(n);
            return;
        }
    }

    int fd_;
    std::uint64_t fileSize_;
    std::uint64_t offset_ = 0;
    ByteBuffer carry_;  // bytes after the last cut
    bool first_ = true;
    std::uint64_t handOverOffset_ = 0;
    std::string error_;
};

}  // namespace

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

DecodeShares ShareDecoding(unsigned jobs, std::size_t logs) {
    DecodeShares shares;
    shares.logsAtOnce = static_cast<unsigned>(
        std::clamp<std::size_t>(std::min<std::size_t>(jobs, logs), 1, kMostLogsAtOnce));
    const std::size_t chunksEach =
        (kDecodeBudget - shares.logsAtOnce * kLogMemory) / shares.logsAtOnce / kChunkMemory;
    const unsigned fit =
        chunksEach > 1 ? static_cast<unsigned>((chunksEach - 1) / kChunksPerThread) : 1u;
    shares.threadsPerLog = std::max(1u, std::min(jobs / shares.logsAtOnce, fit));
    return shares;
}

ParallelRunResult RunParallel(RunTally& tally, RunControl& control, const OutputFormat& format,
                              std::span<RecordSink* const> sinks, int fd, std::uint64_t fileSize,
                              unsigned threads, OutputFile* report, OutputFile* telemetryLog,
                              OutputFile* dump, OutputSet& outputs) {
    ParallelRunResult result;
    // Never more chunks in flight than one log's share of the budget holds.
    threads = std::min(threads, ShareDecoding(threads, 1).threadsPerLog);
    const std::array<OutputFile*, kFiles> targets{report, telemetryLog, dump};
    auto counts = [&tally] {
        return OutputCounts{tally.beaconFrames, tally.telemetryLines, tally.dumpBytes};
    };

    // From here on the run writes the files itself: what came before must be on the disk.
    outputs.Checkpoint(counts());
    std::array<int, kFiles> fds{-1, -1, -1};
    Sizes ends{};
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (targets[i] == nullptr) continue;
        targets[i]->Drain();
        fds[i] = targets[i]->Fd();
        ends[i] = targets[i]->Submitted();
    }
    if (outputs.Failed()) {
        result.failed = true;
        return result;
    }

    Pipeline pipeline(kChunksPerThread * threads + 1, fds, ends);
    Keeping keep;
    std::vector<std::int32_t> channels;
    bool allChannels = false;
    for (RecordSink* sink : sinks) {
        const SinkWants wants = sink->Wants();
        if (wants.splits) {
            keep.splitting.push_back(sink);
            continue;
        }
        keep.replayed.push_back(sink);
        keep.needs = std::max(keep.needs.value_or(RecordNeeds::Beacons), wants.needs);
        if (wants.needs == RecordNeeds::Beacons) continue;
        const auto& wanted = wants.channels;
        allChannels = allChannels || !wanted;
        if (wanted) channels.insert(channels.end(), wanted->begin(), wanted->end());
    }
    if (!allChannels) keep.channels = std::move(channels);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] { pipeline.Work(format, telemetryLog != nullptr, keep); });
    auto join = [&workers] {
        for (std::thread& w : workers) w.join();
        workers.clear();
    };

    ChunkReader input(fd, fileSize);
    bool escape = false;
    std::uint64_t beacons = tally.beaconFrames;
    std::string header = tally.asciiHeader;
    FrameBuffer frame;
    std::string characters;
    bool reading = true;
    auto lastEvents = std::chrono::steady_clock::now();
    std::uint64_t retired = 0;

    for (;;) {
        // Every free slot gets the next chunk, with what it needs of those before it.
        while (reading && pipeline.Filled() - retired < pipeline.Slots()) {
            Chunk& c = pipeline.Slot(pipeline.Filled());
            const ChunkReader::Result r = input.Next(c);
            if (r != ChunkReader::Result::Chunk) {
                reading = false;
                if (r == ChunkReader::Result::HandOver) {
                    result.handOver = true;
                    result.resumeOffset = input.HandOverOffset();
                    result.insideFrame = input.Started();
                    result.escape = escape;
                }
                pipeline.Close();
                break;
            }
            c.index = pipeline.Filled();
            // Asked here, on the run's own thread, for every chunk: switching the option
            // takes effect a chunk later.
            c.textLog.store(control.telemetryLog.load());
            // Nothing of the slot's last chunk may count for this one, should a failed write
            // stop the workers before they come to it.
            c.marks.clear();
            c.written = {};
            for (std::string& e : c.errors) e.clear();
            c.escapeIn = escape;
            c.firstBeacon = beacons;
            c.headerIn = header;
            escape = CountBeacons(c, beacons, header, frame, characters);
            pipeline.Hand(c);
        }
        if (retired == pipeline.Filled()) break;

        // The oldest chunk, as the one-core run would have left it.
        Chunk& c = pipeline.Slot(retired);
        if (!pipeline.WaitWritten(c)) {
            // A write failed: once the workers have stopped, what reached the disk is known.
            reading = false;
            pipeline.Close();
            join();
        }
        const RunTally& cs = c.tally;
        const std::uint64_t framesBefore = result.frames;
        std::uint64_t lastBeacon = cs.beaconFrames;
        if (c.stage == Stage::Written && !c.WriteFailed()) {
            for (std::size_t i = 0; i < kFiles; ++i)
                if (targets[i] != nullptr) targets[i]->AddWritten(c.files[i].BufferedSize());
            tally.beaconFrames = cs.beaconFrames;
            tally.asciiHeader = cs.asciiHeader;
            tally.telemetryLines += cs.telemetryLines;
            tally.dumpBytes += cs.dumpBytes;
            result.frames += c.frames;
            result.endsInsideFrame = c.cutShort;
            outputs.Checkpoint(counts());
        } else {
            // Up to the last point of the chunk that reached the disk in full; the files are
            // cut back to it when the run ends, dropping what later chunks wrote.
            ChunkMark good{{}, {c.firstBeacon, 0, 0}};
            for (const ChunkMark& m : c.marks) {
                bool whole = true;
                for (std::size_t i = 0; i < kFiles; ++i)
                    whole = whole && m.sizes[i] <= c.written[i];
                if (!whole) break;
                good = m;
            }
            for (std::size_t i = 0; i < kFiles; ++i)
                if (targets[i] != nullptr) targets[i]->AddWritten(good.sizes[i]);
            // The reasons come from whichever chunks failed.
            for (std::size_t k = 0; k < pipeline.Slots(); ++k)
                for (std::size_t i = 0; i < kFiles; ++i) {
                    const std::string& error = pipeline.Slot(k).errors[i];
                    if (targets[i] != nullptr && !error.empty() && !targets[i]->Failed())
                        targets[i]->SetFailed(error);
                }
            lastBeacon = good.counts.beaconFrames;
            tally.beaconFrames = lastBeacon;
            tally.telemetryLines += good.counts.telemetryLines;
            tally.dumpBytes += good.counts.dumpBytes;
            outputs.Mark(counts(), true);
            result.failed = true;
        }
        // The consumers get the beacons that the files hold, numbered among all frames.
        c.records.Replay(keep.replayed, framesBefore, lastBeacon);
        for (std::size_t i = 0; i < keep.splitting.size(); ++i)
            keep.splitting[i]->Fold(*c.parts[i], framesBefore);
        pipeline.Release(c);
        ++retired;
        if (result.failed) {
            pipeline.Close();
            break;
        }

        const auto now = std::chrono::steady_clock::now();
        if (reading && now - lastEvents >= kEventInterval) {
            lastEvents = now;
            if (control.progress)
                control.progress(
                    RunProgress{input.Consumed(), input.FileSize(), tally.asciiHeader});
            if (control.stop.load()) {
                // The chunks already handed over are finished; no more are read.
                result.stopped = true;
                reading = false;
                pipeline.Close();
            }
        }
    }
    join();
    result.readError = input.Error();

    // Whatever writes the files next goes on at their ends.
    for (std::size_t i = 0; i < kFiles; ++i)
        if (targets[i] != nullptr)
            (void)::lseek(fds[i], static_cast<off_t>(targets[i]->Submitted()), SEEK_SET);
    return result;
}

}  // namespace novarik
