// SPDX-License-Identifier: GPL-3.0-or-later
#include "kiss/kiss_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include "kiss/kiss_steps.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {

using test::Bytes;

// Every frame the reader delivers, as the positions it lets be read, plus its length.
struct Delivered {
    Bytes readable;
    std::int64_t length;
    bool operator==(const Delivered&) const = default;
};

// A budget makes the reader stop and go on within frames, as a run does in long noise.
std::vector<Delivered> ReadAll(const Bytes& log, FrameBuffer frame = {}, std::size_t block = 7,
                               std::uint64_t budget = UINT64_MAX) {
    MemoryByteSource source(log);
    KissFrameReader reader(source, block);  // a small block makes frames straddle refills
    std::vector<Delivered> frames;
    for (;;) {
        const auto result = reader.Next(frame, budget);
        if (result == KissFrameReader::ReadResult::End) break;
        if (result == KissFrameReader::ReadResult::NoFrameYet) continue;
        Bytes b(frame.bytes.begin() + 1, frame.bytes.begin() + 1 + frame.ReadableEnd());
        frames.push_back({b, frame.length});
    }
    return frames;
}

void PrintTo(const Delivered& d, std::ostream* os) {
    *os << "L=" << d.length << " [";
    for (auto b : d.readable) *os << std::hex << int(b) << ' ';
    *os << "]";
}

TEST(KissFrameReader, FramesAndEscapes) {
    struct Case {
        const char* what;
        Bytes log;
        std::vector<Delivered> frames;
    };
    const Case cases[] = {
        {"plain frame", {0xC0, 0x00, 0x41, 0x42, 0xC0}, {{{0x00, 0x41, 0x42, 0xC0}, 4}}},
        {"FESC TFEND", {0xC0, 0x00, 0xDB, 0xDC, 0x41, 0xC0}, {{{0x00, 0xC0, 0x41, 0xC0}, 4}}},
        {"FESC TFESC", {0xC0, 0x00, 0xDB, 0xDD, 0xC0}, {{{0x00, 0xDB, 0xC0}, 3}}},
        {"TFEND TFESC without FESC",
         {0xC0, 0x00, 0xDC, 0xDD, 0xC0},
         {{{0x00, 0xDC, 0xDD, 0xC0}, 4}}},
        {"noise before the first FEND",
         {0x11, 0x22, 0xDB, 0xC0, 0x00, 0x41, 0xC0},
         {{{0x00, 0x41, 0xC0}, 3}}},
        {"end of input inside a frame", {0xC0, 0x00, 0x41}, {{{0x00, 0x41}, 2}}},
        {"FESC then another byte: the flag waits for its pair",
         {0xC0, 0x00, 0xDB, 0x41, 0xDC, 0xC0},
         {{{0x00, 0xDB, 0xC0, 0xC0}, 4}}},
        {"frames sharing one FEND",
         {0xC0, 0x00, 0x41, 0xC0, 0x00, 0x42, 0xC0, 0x00, 0x43, 0xC0},
         {{{0x00, 0x41, 0xC0}, 3}, {{0x00, 0x42, 0xC0}, 3}, {{0x00, 0x43, 0xC0}, 3}}},
        {"empty frames are not delivered",
         {0xC0, 0xC0, 0xC0, 0x00, 0x41, 0xC0, 0xC0, 0xC0},
         {{{0x00, 0x41, 0xC0}, 3}}},
        {"escape flag carried into the next frame",
         {0xC0, 0x00, 0xDB, 0xC0, 0x00, 0xDC, 0xC0},
         {{{0x00, 0xDB, 0xC0}, 3}, {{0xC0, 0xC0}, 2}}},
        {"carried flag with no position to convert drops the pair's byte",
         {0xC0, 0x00, 0xDB, 0xC0, 0xDC, 0x41, 0xC0},
         {{{0x00, 0xDB, 0xC0}, 3}, {{0x41, 0xC0}, 2}}},
        {"no FEND at all", {0x00, 0x41, 0x42}, {}},
        {"empty log", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadAll(c.log), c.frames) << c.what;
        EXPECT_EQ(ReadAll(c.log, {}, 3, 1), c.frames) << c.what << ", a byte at a time";
    }
}

TEST(KissFrameReader, LongFrameKeepsCountingBeyondTheBuffer) {
    Bytes log{0xC0, 0x00};
    for (int i = 0; i < 600; ++i) log.push_back(static_cast<std::uint8_t>(i % 192));
    log.push_back(0xC0);
    const auto frames = ReadAll(log, {}, 4096);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, 602);
    ASSERT_EQ(frames[0].readable.size(), 512u);
    EXPECT_EQ(frames[0].readable[511], 510 % 192);
}

TEST(KissFrameReader, ShortFrameCannotReadAnEarlierFramesBytes) {
    MemoryByteSource source({0xC0, 0x00, 0x0A, 0x0B, 0x04, 0x05, 0x8C, 0xC0, 0x00, 0x41, 0xC0});
    KissFrameReader reader(source);
    FrameBuffer frame;
    ASSERT_TRUE(reader.NextFrame(frame));
    ASSERT_TRUE(reader.NextFrame(frame));
    EXPECT_EQ(frame.length, 3);
    EXPECT_FALSE(frame.CanRead(4));
    EXPECT_EQ(frame.At(6), 0);
    EXPECT_EQ(ReadLittleEndian(frame, 2, 3), 0x0C041u);
    EXPECT_EQ(ReadLittleEndian(frame, 2, 4), 0u);
    EXPECT_EQ(reader.BytesConsumed(), 11u);
}

// The quick scan of frame starts sees the frames the reader delivers, with the same first
// positions, the same length up to there, and the same escape flag at the end; whatever the
// escapes do around FENDs and across the scan's own limit.
TEST(KissFrameReader, QuickScanOfFrameStartsSeesWhatTheReaderDelivers) {
    std::mt19937 rng(7);
    const std::uint8_t specials[] = {0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0x8C};
    for (int round = 0; round < 300; ++round) {
        Bytes log(rng() % 400);
        for (auto& b : log)
            b = rng() % 3 == 0 ? specials[rng() % 6] : static_cast<std::uint8_t>(rng());
        const bool inside = round % 2 == 0;
        const bool escape = round % 3 == 0;
        for (const std::int64_t n : {1, 6, 25, 600}) {
            std::vector<Delivered> expected;
            {
                MemoryByteSource source(log);
                KissFrameReader reader(source, 1 + rng() % 16);
                reader.Resume(inside, escape);
                FrameBuffer frame;
                while (reader.NextFrame(frame)) {
                    const std::int64_t shown = std::min<std::int64_t>(frame.ReadableEnd(), n);
                    expected.push_back(
                        {Bytes(frame.bytes.begin() + 1, frame.bytes.begin() + 1 + shown),
                         std::min(frame.length, n + 1)});
                }
            }
            std::vector<Delivered> seen;
            FrameBuffer frame;
            const bool escapeAfter =
                ScanFrameStarts(log, inside, escape, n, frame, [&](const FrameBuffer& f) {
                    const std::int64_t shown = std::min<std::int64_t>(f.ReadableEnd(), n);
                    seen.push_back({Bytes(f.bytes.begin() + 1, f.bytes.begin() + 1 + shown),
                                    std::min(f.length, n + 1)});
                });
            ASSERT_EQ(seen, expected) << "round " << round << ", n " << n;
            // The reader's flag after the bytes: one more frame opened by a TFEND tells it.
            Bytes probe = log;
            probe.insert(probe.end(), {0xC0, 0x41, 0xDC, 0xC0});
            MemoryByteSource source(probe);
            KissFrameReader reader(source);
            reader.Resume(inside, escape);
            FrameBuffer last;
            while (reader.NextFrame(last)) {
            }
            // A pending escape turns the TFEND into a FEND on the position before it.
            EXPECT_EQ(escapeAfter, last.length == 2 && last.bytes[1] == 0xC0) << "round " << round;
        }
    }
}

// A frame that lies whole in the reader's block is taken in one step; a block of one byte
// never holds one, so that reader takes every frame step by step. Both give the same frames,
// offsets and counts, with and without a budget, and after frames of every kind of escape.
TEST(KissFrameReader, WholeFramesInOneStepMatchTheSteps) {
    std::mt19937 rng(11);
    const std::uint8_t specials[] = {0xC0, 0xC0, 0xDB, 0xDC, 0xDD};
    struct Seen {
        Delivered frame;
        std::uint64_t offset, consumed;
        bool operator==(const Seen&) const = default;
    };
    auto readAll = [](const Bytes& log, std::size_t block, std::uint64_t budget) {
        MemoryByteSource source(log);
        KissFrameReader reader(source, block);
        std::vector<Seen> seen;
        FrameBuffer frame;
        for (;;) {
            const auto result = reader.Next(frame, budget);
            if (result == KissFrameReader::ReadResult::End) break;
            if (result != KissFrameReader::ReadResult::Frame) continue;
            seen.push_back(
                {{Bytes(frame.bytes.begin() + 1, frame.bytes.begin() + 1 + frame.ReadableEnd()),
                  frame.length},
                 reader.FrameOffset(),
                 reader.BytesConsumed()});
        }
        return seen;
    };
    for (int round = 0; round < 200; ++round) {
        Bytes log;
        while (log.size() < 3000) {
            log.push_back(0xC0);
            const std::size_t n = rng() % 8 == 0 ? 500 + rng() % 200 : rng() % 60;
            for (std::size_t i = 0; i < n; ++i)
                log.push_back(rng() % 25 == 0 ? specials[rng() % 5]
                                              : static_cast<std::uint8_t>(rng()));
        }
        const auto steps = readAll(log, 1, UINT64_MAX);
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(readAll(log, 4096, UINT64_MAX), steps) << "round " << round;
        EXPECT_EQ(readAll(log, 4096, 40), steps) << "round " << round << ", budget 40";
        EXPECT_EQ(readAll(log, 4096, 1), steps) << "round " << round << ", budget 1";
    }
}

TEST(FrameBuffer, ReadLittleEndianStaysInsideTheBuffer) {
    FrameBuffer f;
    f.length = 600;
    for (int p = 1; p <= 512; ++p) f.bytes[p] = 0xFF;
    EXPECT_EQ(ReadLittleEndian(f, 511, 514), 0u);
    EXPECT_EQ(ReadLittleEndian(f, 509, 512), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace novarik
