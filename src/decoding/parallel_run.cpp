#include "decoding/parallel_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "decoding/beacon.hpp"
#include "decoding/decode_host.hpp"
#include "decoding/kiss_reader.hpp"
#include "decoding/record_walk.hpp"
#include "decoding/run_context.hpp"

namespace novarik {

namespace {

// Small enough that a wave of chunks and their outputs stay well under 64 MB, large enough
// that the passes over a chunk cost far more than starting them.
constexpr std::size_t kChunkSize = 256 * 1024;
constexpr std::size_t kChunksPerThread = 2;
constexpr std::size_t kMaxWaveChunks = 8;
constexpr std::size_t kHandOverSize = 16 * 1024 * 1024;
constexpr std::size_t kReaderBlock = 64 * 1024;

struct Chunk {
    std::vector<std::uint8_t> bytes;
    bool atStart = false;  // the log's first bytes: outside a frame until the first FEND
    bool escapeIn = false;
    // What the count pass finds.
    std::uint64_t beacons = 0;
    bool headerSet = false;
    std::string header;
    // What the decoding pass writes.
    std::uint64_t firstBeacon = 0;  // beacon frames before the chunk
    std::string headerIn;
    // Kept from wave to wave with their memory, so that no wave pays for fresh pages.
    std::unique_ptr<ProgramState> state = std::make_unique<ProgramState>();
    OutputFile report, telemetryLog, dump;
};

// The escape flag after the chunk's bytes, given the flag before them: a FESC sets it, the
// first TFEND or TFESC after it clears it, nothing else touches it.
bool EscapeAfter(const Chunk& c, bool in) {
    const std::uint8_t* p = c.bytes.data();
    std::size_t n = c.bytes.size();
    if (c.atStart) {
        // Bytes before the first FEND are no frame's.
        const void* fend = std::memchr(p, kFend, n);
        if (fend == nullptr) return in;
        const std::size_t skip = static_cast<std::size_t>(static_cast<const std::uint8_t*>(fend) - p);
        p += skip;
        n -= skip;
    }
    bool escape = in;
    std::size_t from = 0;
    if (const void* last = ::memrchr(p, kFesc, n)) {
        escape = true;
        from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(last) - p) + 1;
    }
    if (!escape) return false;
    for (std::size_t i = from; i < n; ++i)
        if (p[i] == kTfend || p[i] == kTfesc) return false;
    return true;
}

void CountBeacons(Chunk& c) {
    SpanByteSource source(c.bytes);
    KissFrameReader reader(source, kReaderBlock);
    reader.Resume(!c.atStart, c.escapeIn);
    FrameBuffer frame;
    BeaconEntry entry;
    std::string characters;
    while (reader.NextFrame(frame)) {
        if (!IsBeaconFrame(frame)) continue;
        ++c.beacons;
        if (ReadBeacon(frame, entry, characters)) {
            c.headerSet = true;
            c.header = characters;
        }
    }
}

void DecodeChunk(Chunk& c, const OutputFormat& format, bool textLog, bool telemetryLog) {
    ProgramState& s = *c.state;
    s.Format = format;
    s.Run = RunState{};
    s.Run.FrameCount = c.firstBeacon;
    s.Run.AsciiHeader = c.headerIn;
    QuietHost host(textLog);
    RunContext run(s, host, &c.report, telemetryLog ? &c.telemetryLog : nullptr, &c.dump);
    SpanByteSource source(c.bytes);
    KissFrameReader reader(source, kReaderBlock);
    reader.Resume(!c.atStart, c.escapeIn);
    while (reader.NextFrame(s.Frame)) {
        if (IsRecordsFrame(s.Frame)) WalkRecords(run);
        if (IsBeaconFrame(s.Frame)) DecodeBeacon(run);
    }
}

// Runs fn(i) for every chunk on `threads` threads.
template <typename F>
void ForEach(const std::vector<Chunk*>& chunks, unsigned threads, F fn) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < chunks.size(); i = next++) fn(*chunks[i]);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < chunks.size(); ++t) helpers.emplace_back(work);
    work();
    for (std::thread& h : helpers) h.join();
}

void Append(OutputFile* to, OutputFile& from) {
    if (to != nullptr && from.BufferedSize() > 0) {
        const std::string_view text = from.Buffered();
        char* p = to->Reserve(text.size());
        std::memcpy(p, text.data(), text.size());
        to->Commit(p + text.size());
    }
    from.Discard();
}

}  // namespace

ParallelRunResult RunParallel(ProgramState& state, DecodeHost& host, int fd,
                              std::uint64_t fileSize, unsigned threads, OutputFile* report,
                              OutputFile* telemetryLog, OutputFile* dump, OutputSet& outputs) {
    ParallelRunResult result;
    RunState& rs = state.Run;
    // The window's option, read once: every chunk writes its lines with the same answer.
    const bool textLog = host.WriteTlmFileOption();
    // Memory stays flat whatever the cores: a wave holds at most a few MB of log.
    const std::size_t wave = std::min<std::size_t>(kChunksPerThread * threads, kMaxWaveChunks);
    std::vector<std::uint8_t> carry;  // bytes after the last FEND read so far
    std::deque<Chunk> pool;
    std::uint64_t offset = 0;
    bool escape = false;
    bool first = true;

    while (offset < fileSize || !carry.empty()) {
        // Read a wave and cut it into chunks just after a FEND near each nominal size.
        std::vector<std::uint8_t> buffer = std::move(carry);
        carry = {};
        const std::size_t want = wave * kChunkSize;
        std::size_t have = buffer.size();
        buffer.resize(have + want);
        while (have < buffer.size() && offset < fileSize) {
            const ssize_t n = ::pread(fd, buffer.data() + have, buffer.size() - have,
                                      static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fileSize = offset;  // a read error or a log that shrank ends the input here
                break;
            }
            have += static_cast<std::size_t>(n);
            offset += static_cast<std::uint64_t>(n);
        }
        buffer.resize(have);
        const bool atEnd = offset >= fileSize;

        std::size_t used = 0;
        std::vector<Chunk*> chunks;
        std::size_t start = 0;
        while (start < buffer.size()) {
            std::size_t cut = buffer.size();
            const std::size_t nominal = start + kChunkSize;
            if (nominal < buffer.size()) {
                const void* fend = std::memchr(&buffer[nominal], kFend, buffer.size() - nominal);
                if (fend != nullptr)
                    cut = static_cast<std::size_t>(static_cast<const std::uint8_t*>(fend) -
                                                   buffer.data()) + 1;
            }
            if (cut == buffer.size() && !atEnd) {
                // The rest waits for the next wave, unless no FEND at all came in it: then it
                // is one chunk (a long stretch of noise or one endless frame).
                const void* last = ::memrchr(&buffer[start], kFend, buffer.size() - start);
                if (last == nullptr) break;
                cut = static_cast<std::size_t>(static_cast<const std::uint8_t*>(last) -
                                               buffer.data()) + 1;
            }
            if (used == pool.size()) pool.emplace_back();
            Chunk& c = pool[used++];
            chunks.push_back(&c);
            c.beacons = 0;
            c.headerSet = false;
            c.bytes.assign(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                           buffer.begin() + static_cast<std::ptrdiff_t>(cut));
            c.atStart = first;
            first = false;
            start = cut;
        }
        carry.assign(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.end());
        buffer = {};
        if (chunks.empty()) {
            // No FEND for a long way: one frame or noise that only the one-core reader,
            // which holds no more than a frame's first 512 bytes, goes through in little memory.
            if (carry.size() >= kHandOverSize) {
                result.handOver = true;
                result.resumeOffset = offset - carry.size();
                result.insideFrame = !first;
                result.escape = escape;
                return result;
            }
            continue;  // more bytes are needed to find a FEND
        }

        // What each chunk needs of those before it.
        for (Chunk* c : chunks) {
            c->escapeIn = escape;
            escape = EscapeAfter(*c, escape);
        }
        ForEach(chunks, threads, CountBeacons);
        std::uint64_t beacons = rs.FrameCount;
        std::string header = rs.AsciiHeader;
        for (Chunk* c : chunks) {
            c->firstBeacon = beacons;
            c->headerIn = header;
            beacons += c->beacons;
            if (c->headerSet) header = c->header;
        }
        ForEach(chunks, threads, [&](Chunk& c) {
            DecodeChunk(c, state.Format, textLog, telemetryLog != nullptr);
        });

        // In order, as the one-core run would have written them.
        for (Chunk* chunk : chunks) {
            Chunk& c = *chunk;
            const RunState& cs = c.state->Run;
            Append(report, c.report);
            Append(telemetryLog, c.telemetryLog);
            Append(dump, c.dump);
            for (std::uint64_t n = c.firstBeacon + 1; n <= cs.FrameCount && n <= kBeaconTableSize;
                 ++n) {
                state.BeaconTable[n - 1] = c.state->BeaconTable[n - 1];
                state.ChartPoints[n - 1] = c.state->ChartPoints[n - 1];
            }
            rs.FrameCount = cs.FrameCount;
            rs.AsciiHeader = cs.AsciiHeader;
            rs.TelemetryLines += cs.TelemetryLines;
            rs.DumpBytes += cs.DumpBytes;
            outputs.Checkpoint(OutputCounts{rs.FrameCount, rs.TelemetryLines, rs.DumpBytes});
            if (outputs.Failed()) {
                result.failed = true;
                return result;
            }
        }
        if (rs.FrameCount > 0) host.SetHeaderText(rs.AsciiHeader);
        if (!host.ProcessPendingEvents(RunProgress{offset - carry.size(), fileSize})) {
            result.stopped = true;
            return result;
        }
    }
    return result;
}

}  // namespace novarik
