// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/record_walk.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace novarik {
namespace {

using test::Bytes;

// Checks how WalkRecords turns a frame of length-prefixed records into telemetry log lines and a
// binary dump. The helpers build frames from the inside out: a payload becomes a record, and
// records are wrapped between three leading bytes and a closing C0. Walk puts the frame into a
// run's context, starts the walk and returns what the run has collected. Most tests use a fresh
// run per frame; the last ones share a run to see what carries over from one walk to the next.
constexpr std::uint32_t kTime = 1293494400 + 3723;
// kTime as the log prints it: 3723 seconds past midnight is 1 h, 2 min and 3 s.
const std::string kD = "[28.12.2010 01:02:03] ";
// The number after # is the record's subtype, padded to three places, so this prefix fits only
// TelemetryData's default subtype 1.
const std::string kPrefix = "[28.12.2010 01:02:03] [TELEM ] [#1  ]";

// A record whose length word covers its header and rest (rest has an even size).
Bytes Record(std::uint8_t type, std::uint8_t subtype, const Bytes& rest,
             std::uint32_t time = kTime) {
    // The length counts 16-bit words and includes the 8 header bytes: a rest of 2 bytes gives (8 +
    // 2) / 2 = 5. An odd size would be rounded down and leave the last byte outside the record.
    Bytes r = test::LittleEndian((8 + rest.size()) / 2, 2);
    r.push_back(type);
    r.push_back(subtype);
    test::Append(r, test::LittleEndian(time, 4));
    test::Append(r, rest);
    return r;
}

Bytes TelemetryData(const Bytes& payload, std::uint8_t subtype = 1) {
    // A little-endian selector of 1 precedes the payload. The tests expect a dump for this
    // selector, but none for 0 or 2.
    Bytes rest{0x01, 0x00};
    test::Append(rest, payload);
    return Record(100, subtype, rest);
}

Bytes RecordsFrame(const std::vector<Bytes>& records) {
    // The first record therefore starts at index 3, which the tests rely on when they patch length
    // bytes.
    Bytes f{0x00, 0x0A, 0x0B};
    for (const Bytes& r : records) test::Append(f, r);
    f.push_back(0xC0);
    return f;
}

struct Walked {
    std::vector<std::string> lines;
    Bytes dump;
};

Walked Walk(const Bytes& frame, test::MemoryRun& run) {
    // The frame has to be in the context before the walk, which gets nothing but the context.
    run.context.Frame() = test::FrameOf(frame);
    WalkRecords(run.context);
    const std::string_view d = run.dump.Buffered();
    // The view refers to the run's buffer, so the bytes are copied out before a local run is
    // destroyed. With a reused run the dump also holds the bytes of earlier walks.
    return {run.TelemetryLines(), Bytes(d.begin(), d.end())};
}

Walked Walk(const Bytes& frame) {
    test::MemoryRun run;
    return Walk(frame, run);
}

TEST(WalkRecords, ExceptionRecordExample) {
    const Bytes frame = RecordsFrame({TelemetryData({0x1E, 0x07})});
    // 3 leading bytes, 8 of header, 2 of selector, 2 of payload and the closing C0.
    ASSERT_EQ(frame.size(), 16u);
    const Walked w = Walk(frame);
    EXPECT_EQ(w.lines, std::vector<std::string>{kPrefix + "Ch 1822: EXCEPT_TRANS_SE: "});
    // The dump holds the record with its header, but neither the leading bytes nor the C0.
    EXPECT_EQ(w.dump, Bytes(frame.begin() + 3, frame.begin() + 15));
}

TEST(WalkRecords, TelemetryPayloadsAreCutByLength) {
    // Fills up with each byte's own index, so a head of two bytes and size 10 continues 02 to 09
    // and the output shows which positions were read.
    auto payload = [](std::initializer_list<std::uint8_t> head, std::size_t size) {
        Bytes p(head);
        while (p.size() < size) p.push_back(static_cast<std::uint8_t>(p.size()));
        return p;
    };
    struct Case {
        Bytes payload;
        std::vector<std::string> lines;
    };
    // The payload size decides the split into channels and values. In the 4-byte case 38 00 is
    // channel 56 and 05 00 its value; with 6 bytes the expected 393221 is 0x060005, so the last
    // byte, 07, does not count. Sizes 12 and 16 give no line.
    const Case cases[] = {
        {{}, {"Ch 0   : ?: 0"}},
        {{0x38, 0x00, 0x05, 0x00}, {"Ch 56  : ATT_CURR_STATE: 5"}},
        {{0x38, 0x00, 0x05, 0x00, 0x06, 0x07}, {"Ch 56  : ATT_CURR_STATE: 393221"}},
        {{0xD1, 0x07, 0x7B, 0x0C, 0x38, 0x00, 0x05, 0x00},
         {"Ch 2001: PCU_BAT_V: 12.75 V", "Ch 56  : ATT_CURR_STATE: 5"}},
        {payload({0x1E, 0x07}, 10), {"Ch 1822: EXCEPT_TRANS_SE: 0203040506070809"}},
        {payload({0x26, 0x07}, 10), {"Ch 1830: EXCEPT_SYS_ERR: 0203040506070809"}},
        {{0xD1, 0x07, 0x7B, 0x0C, 0x67, 0x08, 0xA0, 0x0F, 0x00, 0x00},
         {"Ch 2001: PCU_BAT_V: 12.75 V", "Ch 2151: ENG_TOT_CHRG: -785"}},
        {payload({}, 12), {}},
        {payload({}, 16), {}},
        {payload({0xD1, 0x07, 0x7B, 0x0C, 0x38, 0x00, 0x05, 0x00, 0xD8, 0x07,
                  0x00, 0x80, 0x00, 0x00, 0x51, 0x00, 0x03, 0x00, 0x00, 0x00},
                 20),
         {"Ch 2001: PCU_BAT_V: 12.75 V", "Ch 56  : ATT_CURR_STATE: 5", "Ch 2008: PCU_UNIT: 32768",
          "Ch 81  : TLM_W_WHEEELI: 3"}},
        {payload({0xD1, 0x07, 0x7B, 0x0C, 0x38, 0x00, 0x05, 0x00, 0xD8, 0x07, 0x01, 0x00, 0x00,
                  0x00, 0xB0, 0x04},
                 48),
         {"Ch 2001: PCU_BAT_V: 12.75 V", "Ch 56  : ATT_CURR_STATE: 5", "Ch 2008: PCU_UNIT: 1",
          "Ch 1200: SCC_GLOBAL_STAT:  (68 bytes)"}},
    };
    for (const Case& c : cases) {
        const Walked w = Walk(RecordsFrame({TelemetryData(c.payload)}));
        std::vector<std::string> expected;
        for (const std::string& line : c.lines) expected.push_back(kPrefix + line);
        EXPECT_EQ(w.lines, expected) << c.payload.size() << " payload bytes";
        // 8 header bytes and 2 selector bytes come on top of the payload, even where no line is
        // expected.
        EXPECT_EQ(w.dump.size(), 10 + c.payload.size());
    }

    // Beyond 96 hex digits the payload is written as it stands.
    const Bytes big = payload({0xAB}, 50);
    const Walked w = Walk(RecordsFrame({TelemetryData(big)}));
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0], kPrefix +
                              "AB0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
                              "202122232425262728292A2B2C2D2E2F3031");
}

TEST(WalkRecords, EveryRecordKindsLine) {
    Bytes beaconRest;
    for (char c : std::string("NOVARIK-1B AB")) beaconRest.push_back(static_cast<std::uint8_t>(c));
    // 13 characters and 7 bytes make an even 20, as Record needs.
    test::Append(beaconRest, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    const Bytes frame = RecordsFrame({
        Record(140, 0x00, beaconRest),
        Record(120, 30, {0xAA, 0xBB, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}),
        Record(120, 20, {0x11, 0x22}), Record(110, 5, {0x33, 0x44}),
        Record(100, 7, {0x00, 0x00, 0x55, 0x66}),
        Record(120, 99, {0x77, 0x88}),             // neither events nor file: no line
        Record(42, 0, {}),                         // unknown type: no line
        Record(100, 7, {0x02, 0x00, 0x99, 0x99}),  // selector 2: no line
    });
    const Walked w = Walk(frame);
    // Lines follow record order. The event's own time 0A 00 00 00 is printed as 10 seconds past
    // the epoch, while the UNKNOW line shows the raw record from its type byte on, without the
    // length word.
    const std::vector<std::string> expected = {
        kD + "[BEACON] NOVARIK-1B AB  01020304050607",
        kD + "[EVENTS] AA BB [01.01.1970 00:00:10] 01 02 03 04 ",
        kD + "[FILE] 11 22 ",
        kD + "[UNKNOW] 6E 05 0B 37 19 4D 33 44 ",
        kD + "[TELEM ] [#7  ] [0] 5566",
    };
    EXPECT_EQ(w.lines, expected);
    // No record here has selector 1, so nothing is dumped.
    EXPECT_TRUE(w.dump.empty());
}

TEST(WalkRecords, TwoDataRecordsDumpTheFrameTwice) {
    const Bytes frame = RecordsFrame(
        {TelemetryData({0x38, 0x00, 0x05, 0x00}, 3), TelemetryData({0x42, 0x00, 0x07, 0x00}, 4)});
    const Walked w = Walk(frame);
    EXPECT_EQ(w.lines, (std::vector<std::string>{
                           "[28.12.2010 01:02:03] [TELEM ] [#3  ]Ch 56  : ATT_CURR_STATE: 5",
                           "[28.12.2010 01:02:03] [TELEM ] [#4  ]Ch 66  : ATT_STATE_CNT: 7"}));
    // Both 14-byte records together: each data record dumps the whole frame content, not just
    // itself, giving 56 bytes.
    Bytes once(frame.begin() + 3, frame.end() - 1);
    Bytes twice = once;
    test::Append(twice, once);
    EXPECT_EQ(w.dump, twice);
}

TEST(WalkRecords, WalkEndsWhereTheLengthsLead) {
    const Bytes file = Record(120, 20, {0x11, 0x22});
    struct Case {
        const char* what;
        Bytes frame;
        std::size_t lines;
    };
    Bytes overshoot = RecordsFrame({file, file});
    // 7 words lead from index 3 to 3 + 14 = 17, while the second record starts at 13 and its time
    // at 17.
    overshoot[3] = 0x07;  // two words too long: lands on the second record's time bytes
    Bytes pastEnd = RecordsFrame({file});
    pastEnd[3] = 0x40;  // leaves the frame
    Bytes zero = RecordsFrame({file, file});
    zero[3] = 0x00;  // a record of length 0 is written, then ends the walk
    Bytes landsOnC0 = RecordsFrame({file, file});
    landsOnC0[3] = 0x05;
    // 5 words lead to 3 + 10 = 13, the low length byte of the second record; a C0 there ends the
    // walk.
    landsOnC0[13] = 0xC0;
    const Case cases[] = {
        {"lengths add up", RecordsFrame({file, file, file}), 3},
        {"lands mid-record on a record of no known type", overshoot, 1},
        {"leaves the frame", pastEnd, 1},
        {"length zero", zero, 1},
        {"lands on a C0", landsOnC0, 1},
        {"no record at all", {0x00, 0x0A, 0x0B, 0xC0}, 0},
        {"frame ends before position 4", {0x00, 0x0A, 0x0B}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Walk(c.frame).lines.size(), c.lines) << c.what;

    test::MemoryRun run;
    // With length 0 the line keeps its time and tag but shows no data bytes.
    EXPECT_EQ(Walk(zero, run).lines[0], kD + "[FILE] ");
}

TEST(WalkRecords, BytesBeyondTheFrameAreLeftOut) {
    test::MemoryRun run;
    // A long frame first fills the buffer with bytes a short one must not pick up.
    Walk(RecordsFrame({Record(120, 20, Bytes(40, 0xEE))}), run);
    Bytes cut = Record(120, 20, {0x11, 0x22, 0x33, 0x44});
    Bytes frame{0x00, 0x0A, 0x0B};
    test::Append(frame, cut);
    // The length word still says 6 words, but only 10 of those 12 bytes remain and the closing C0
    // is absent too.
    frame.erase(frame.end() - 2, frame.end());  // the log ended two bytes early
    Walked w = Walk(frame, run);
    // The run is shared with the long frame, so the short frame's line is the last one.
    EXPECT_EQ(w.lines.back(), kD + "[FILE] 11 22 ");
}

TEST(WalkRecords, OptionIsAskedForEveryLineAndTheDumpIsAlwaysWritten) {
    test::MemoryRun run;
    const Bytes frame = RecordsFrame({TelemetryData({0x38, 0x00, 0x05, 0x00})});
    // Changed between two walks of the same run, which shows that the option is not fixed when the
    // run is created.
    run.telemetryLogOn = false;
    Walked w = Walk(frame, run);
    EXPECT_TRUE(w.lines.empty());
    EXPECT_EQ(w.dump.size(), 14u);
    run.telemetryLogOn = true;
    w = Walk(frame, run);
    EXPECT_EQ(w.lines.size(), 1u);
    // 14 bytes from each walk, as the dump keeps growing within a run.
    EXPECT_EQ(w.dump.size(), 28u);
    // The tally counts lines written, so the walk with the option off adds none, though its dump
    // bytes count below.
    EXPECT_EQ(run.tally.telemetryLines, 1u);
    EXPECT_EQ(run.tally.dumpBytes, 28u);
}

}  // namespace
}  // namespace novarik
