// SPDX-License-Identifier: GPL-3.0-or-later
// Frames, lines and channels per second of the decoder's parts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "files/output_file.hpp"
#include "kiss/kiss_reader.hpp"
#include "protocol/beacon.hpp"
#include "protocol/channel_decoder.hpp"
#include "protocol/record_walk.hpp"
#include "protocol/run_context.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A beacon frame of 45 bytes with only the closing 0xC0 added; BM_ReadFrames puts the opening one
// before it. None of the 45 bytes is 0xC0 or 0xDB, so nothing needs escaping.
Bytes BeaconFrame() {
    Bytes f{0x00, 0x0A, 0x0B, 21, 0x00, 0x8C, 0x00, 0x10, 0x20, 0x30, 0x40};
    for (char c : std::string("NOVARIK-1B  ")) f.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 22; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
    f.push_back(0xC0);
    return f;
}

// Three telemetry data records: two samples, four samples, an exception report.
Bytes RecordsFrame() {
    Bytes f{0x00, 0x0A, 0x0B};
    auto record = [&f](const Bytes& payload) {
        // The record's length counts 16-bit words and takes in the 10-byte head: 8 bytes of
        // payload give 9, 20 give 15 and 10 give 10. Payloads have to be of even size.
        const std::size_t words = (10 + payload.size()) / 2;
        Bytes r{static_cast<std::uint8_t>(words), 0, 100, 3, 0x10, 0x20, 0x30, 0x40, 0x01, 0x00};
        r.insert(r.end(), payload.begin(), payload.end());
        f.insert(f.end(), r.begin(), r.end());
    };
    record({0xD1, 0x07, 0x7B, 0x0C, 0x4D, 0x08, 0xA0, 0x0F});
    record({0x40, 0x08, 0x10, 0x09, 0x45, 0x08, 0x20, 0x09, 0x66, 0x08,
            0xA0, 0x0F, 0x00, 0x00, 0x68, 0x08, 0x23, 0x10, 0x00, 0x00});
    record({0x1E, 0x07, 1, 2, 3, 4, 5, 6, 7, 8});
    f.push_back(0xC0);
    return f;
}

// The state one benchmark keeps across its iterations. context comes last because it is built from
// the members above it, and members are initialised in the order of their declaration.
struct Run {
    novarik::OutputFormat format;
    std::atomic<bool> telemetryLogOn{true};
    novarik::RunTally tally;
    novarik::OutputFile report, telemetryLog, dump;
    novarik::RunContext context{format, telemetryLogOn, tally, &report, &telemetryLog, &dump};

    explicit Run(const Bytes& frame) {
        novarik::FrameBuffer& f = context.Frame();
        // Frame bytes count from 1 in the buffer, and the length takes in the closing 0xC0: 46 for
        // the beacon frame.
        for (std::size_t i = 0; i < frame.size(); ++i) f.bytes[i + 1] = frame[i];
        f.length = static_cast<std::int64_t>(frame.size());
    }
    // Keeps the in-memory outputs from growing without end.
    void Trim() {
        // Checked after every iteration; the three outputs share a limit of 1 MiB and are emptied
        // together.
        if (report.BufferedSize() + telemetryLog.BufferedSize() + dump.BufferedSize() > (1 << 20)) {
            report.Discard();
            telemetryLog.Discard();
            dump.Discard();
        }
    }
};

void BM_ReadFrames(benchmark::State& state) {
    Bytes log;
    for (int i = 0; i < 2000; ++i) {
        const Bytes frame = i % 3 ? RecordsFrame() : BeaconFrame();
        log.push_back(0xC0);
        // Leaves out the closing 0xC0, so that the escaped pair can go inside the frame before it
        // is closed.
        log.insert(log.end(), frame.begin(), frame.end() - 1);
        log.push_back(0xDB);  // one escaped byte per frame
        log.push_back(0xDC);
        log.push_back(0xC0);
    }
    std::int64_t frames = 0;
    for (auto _ : state) {
        // Reading uses up the source, so each pass over the log starts with a new source and
        // reader.
        novarik::MemoryByteSource source(log);
        novarik::KissFrameReader reader(source);
        novarik::FrameBuffer frame;
        while (reader.NextFrame(frame)) ++frames;
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ReadFrames);

void BM_DecodeChannel(benchmark::State& state) {
    const std::string texts[] = {"D1077B0C", "6708A00F0000", "4D08A00F", "1E070102030405060708"};
    std::size_t i = 0;
    // Goes through the four texts in turn; DoNotOptimize keeps the compiler from dropping a call
    // whose result is unused.
    for (auto _ : state) benchmark::DoNotOptimize(novarik::DecodeChannel(texts[i++ % 4], '.'));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeChannel);

void BM_WalkRecords(benchmark::State& state) {
    Run run(RecordsFrame());
    for (auto _ : state) {
        novarik::WalkRecords(run.context);
        run.Trim();
    }
    state.SetItemsProcessed(state.iterations());  // frames of 3 records, 7 lines
}
BENCHMARK(BM_WalkRecords);

void BM_DecodeBeacon(benchmark::State& state) {
    Run run(BeaconFrame());
    for (auto _ : state) {
        // Set again in each iteration, so that every decode starts from the same count however
        // many iterations run.
        run.tally.beaconFrames = 200;  // as in a long log
        novarik::DecodeBeacon(run.context);
        run.Trim();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeBeacon);

}  // namespace

BENCHMARK_MAIN();
