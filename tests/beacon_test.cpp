// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/beacon.hpp"

#include <gtest/gtest.h>

#include <set>

#include "protocol/status_bits.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {
using namespace std::string_literals;

using test::Bytes;

// Checks how DecodeBeacon turns a raw frame into a report entry, a kept beacon and running
// tallies, and checks the table of status bits and modes. BeaconBytes builds a frame, Decode puts
// it into the run's frame buffer and decodes it, and the test reads back what the MemoryRun
// collected. A run carries state from one beacon to the next, such as the frame number and the
// ASCII header, so tests with several frames depend on their order. An entry takes 17 report
// lines: line l of beacon b, both counted from 0, is lines[b * 17 + l].
constexpr std::uint32_t kTime = 1293494400 + 3723;  // 28.12.2010 01:02:03

// A beacon frame as the frame buffer holds it, its closing FEND included.
Bytes BeaconBytes(std::uint8_t layout, std::uint8_t mode, const std::string& chars,
                  const std::vector<std::uint16_t>& words, std::uint32_t time = kTime) {
    Bytes b = test::BeaconFrame({layout, mode, time, chars, words});
    b.push_back(0xC0);
    return b;
}

// Status1, Status2, RamBank, DataSeg, PicVector, CodeSeg, Attitude, Power, I, V, AH
const std::vector<std::uint16_t> kWords = {5, 0, 4, 4660, 300, 0, 3, 1, 1000, 3195, 77};

// Only the frame is replaced. The rest of the run stays as earlier calls left it, which the tests
// with several beacons rely on.
void Decode(test::MemoryRun& run, const Bytes& frame) {
    run.context.Frame() = test::FrameOf(frame);
    DecodeBeacon(run.context);
}

TEST(DecodeBeacon, Layout21ReportEntry) {
    test::MemoryRun run;
    // The s suffix keeps the trailing zero byte, which would end a plain C string, so the header
    // has its full twelve characters.
    Decode(run, BeaconBytes(21, 0x00, "NOVARIK-1B\x01\x00"s, kWords));
    const std::vector<std::string> expected = {
        "Frame #1     28.12.2010 01:02:03 UTC",
        std::string(61, '.'),
        "Key               : 8C 00",
        "ASCII Header      : NOVARIK-1B\x01"s + '\0',
        "Statusbits [1]    : 0000.0000 0000.0101  (05h)",
        "Statusbits [2]    : 0000.0000 0000.0000  (00h)",
        "choosen RAM       : 2",
        "Attidude State    : 3",
        "Start Datasegment : 4660  (12 34h)",
        "PIC Vector        : 300  (01 2Ch)",
        "Start Codesegment : 0  (00h)",
        "Power State       : 1",
        "Power Current     : 1.32 A",
        "Power VBattery    : 12.75 V",
        "Power AH Counter  : 77",
        "",
        std::string(61, '='),
    };
    EXPECT_EQ(run.ReportLines(), expected);

    EXPECT_EQ(run.tally.beaconFrames, 1u);
    ASSERT_EQ(run.beacons.beacons.size(), 1u);
    const test::BeaconLog::Kept& b = run.beacons.beacons[0];
    const BeaconEntry& e = b.entry;
    // The eleven words with the low byte first: 4660 is 34 12, 1000 is E8 03 and 3195 is 7B 0C.
    // The dump ends with the last word, before the FEND.
    EXPECT_EQ(b.hexDump, " 05 00 00 00 04 00 34 12 2C 01 00 00 03 00 01 00 E8 03 7B 0C 4D 00");
    EXPECT_EQ(e.Time, kTime);
    EXPECT_EQ(b.record.number, 1u);
    EXPECT_TRUE(b.record.knownLayout);
    EXPECT_FLOAT_EQ(static_cast<float>(BatteryVoltage(e)), 12.753391f);
    EXPECT_EQ(TimeOfDayText(b.record.time), "01:02:03");
    EXPECT_EQ(b.characters, "NOVARIK-1B\x01"s + '\0');
}

TEST(DecodeBeacon, Layout22KeysAndHighBits) {
    test::MemoryRun run;
    std::vector<std::uint16_t> words = kWords;
    // Only the top bit is set, so a signed reading would give -32768 where 32768 is expected.
    words[0] = 0x8000;
    words[2] = 5;  // RAM bank 2.25
    Decode(run, BeaconBytes(22, 0x02, "ABCDEFGHIJKLMN", words));
    const BeaconEntry& e = run.beacons.beacons[0].entry;
    EXPECT_EQ(e.Key, "8C 02");
    EXPECT_EQ(e.Status1, 32768);
    // The header has 14 characters here and the dump begins with the last of them: 4E is N,
    // followed by 0x8000 with its low byte first.
    EXPECT_EQ(run.beacons.beacons[0].hexDump.substr(0, 9), " 4E 00 80");
    // One header character and 22 bytes of words, each written as a space and two digits.
    EXPECT_EQ(run.beacons.beacons[0].hexDump.size(), 23u * 3);
    const auto lines = run.ReportLines();
    EXPECT_EQ(lines[3], "ASCII Header      : ABCDEFGHIJKLMN");
    EXPECT_EQ(lines[4], "Statusbits [1]    : 1000.0000 0000.0000  (80 00h)");
    EXPECT_EQ(lines[6], "choosen RAM       : 2.25");
    EXPECT_EQ(lines[14], "Power AH Counter  : 77");
}

TEST(DecodeBeacon, UnknownLayoutClearsFieldsAndKeepsTheHeader) {
    test::MemoryRun run;
    Decode(run, BeaconBytes(21, 0x00, "FIRST-BEACON", kWords));
    // The nines make a field that was wrongly taken from this frame stand out against the expected
    // zeros.
    Decode(run, BeaconBytes(20, 0x01, "SECOND-BEACO", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(run.tally.beaconFrames, 2u);
    const BeaconEntry& e = run.beacons.beacons[1].entry;
    // The key is still read from the frame, although its time and words are not.
    EXPECT_EQ(e.Key, "8C 01");
    EXPECT_EQ(e.Time, 0u);
    EXPECT_EQ(e.Status1, 0);
    EXPECT_EQ(e.BatteryVoltageRaw, 0);
    EXPECT_EQ(run.beacons.beacons[1].hexDump, "");
    EXPECT_FALSE(run.beacons.beacons[1].record.knownLayout);
    EXPECT_EQ(TimeOfDayText(run.beacons.beacons[1].record.time), "00:00:00");
    const auto lines = run.ReportLines();
    ASSERT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines[17], "Frame #2     01.01.1970 00:00:00 UTC");
    EXPECT_EQ(lines[20], "ASCII Header      : FIRST-BEACON");
    EXPECT_EQ(lines[21], "Statusbits [1]    : 0000.0000 0000.0000  (00h)");
    // Zeroed words still go through the conversions: RAM word 0 shows as bank 1, and raw voltage 0
    // as 0.01 V.
    EXPECT_EQ(lines[23], "choosen RAM       : 1");
    EXPECT_EQ(lines[30], "Power VBattery    : 0.01 V");
    EXPECT_EQ(run.beacons.beacons[1].characters, "FIRST-BEACON");
}

TEST(DecodeBeacon, TruncatedFrameReadsNothingBeyondItsEnd) {
    test::MemoryRun run;
    // A long frame first leaves its bytes in the buffer.
    Decode(run, BeaconBytes(21, 0x00, "NOVARIK-1B  ", kWords));
    // The frame ends after five characters, so any word read would come from beyond its end.
    Bytes shortFrame = BeaconBytes(21, 0x00, "SHORT", {});
    shortFrame.pop_back();  // cut off by the end of the log: no FEND either
    Decode(run, shortFrame);
    const BeaconEntry& e = run.beacons.beacons[1].entry;
    EXPECT_EQ(run.beacons.beacons[1].hexDump, "");
    EXPECT_EQ(e.Status1, 0);
    EXPECT_EQ(e.RamBank, 0);
    EXPECT_EQ(e.BatteryVoltageRaw, 0);
    EXPECT_EQ(run.tally.asciiHeader, "SHORT");
    // A frame that ends inside the dump's range shows what it holds, its closing FEND too.
    Decode(run, BeaconBytes(21, 0x00, "NOVARIK-1B  ", {5, 0}));
    // Two words give four bytes. The dump's range goes on past them, so the FEND comes fifth and
    // the dump stops there.
    EXPECT_EQ(run.beacons.beacons[2].hexDump, " 05 00 00 00 C0");
}

TEST(DecodeBeacon, FramesBeyondAHundredAreReportedToo) {
    test::MemoryRun run;
    for (std::uint16_t i = 1; i <= 102; ++i) {
        std::vector<std::uint16_t> words = kWords;
        words[9] = i;  // battery raw value tells the frames apart
        // Frame 102 gets kTime + 102 seconds, which is 01:03:45, and the raw battery value 102,
        // which shows as 0.42 V.
        Decode(run, BeaconBytes(21, 0x00, "NOVARIK-1B  ", words, kTime + i));
    }
    EXPECT_EQ(run.tally.beaconFrames, 102u);
    EXPECT_EQ(run.beacons.beacons[101].record.number, 102u);
    const auto lines = run.ReportLines();
    ASSERT_EQ(lines.size(), 102u * 17);
    EXPECT_EQ(lines[101 * 17], "Frame #102     28.12.2010 01:03:45 UTC");
    EXPECT_EQ(lines[101 * 17 + 13], "Power VBattery    : 0.42 V");
}

TEST(DecodeBeacon, EachEntryIsWhatAFreshRunWrites) {
    // The report keeps the texts of the last beacon's words: each word changes alone and comes
    // back, and every entry is the one a run that saw only that beacon writes.
    std::vector<std::vector<std::uint16_t>> beacons;
    // Eleven words give 22 beacons, each changed one followed by plain kWords. The extreme one
    // added after the loop makes 23.
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        std::vector<std::uint16_t> words = kWords;
        words[i] = static_cast<std::uint16_t>(words[i] + 1);
        beacons.push_back(words);
        beacons.push_back(kWords);
    }
    beacons.push_back({65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 0, 0, 65535});
    for (const char sep : {'.', ','}) {
        test::MemoryRun run;
        run.format.decimalSeparator = sep;
        for (const auto& words : beacons) Decode(run, BeaconBytes(21, 0x00, "NOVARIK-1B  ", words));
        const auto lines = run.ReportLines();
        ASSERT_EQ(lines.size(), beacons.size() * 17);
        for (std::size_t b = 0; b < beacons.size(); ++b) {
            test::MemoryRun fresh;
            fresh.format.decimalSeparator = sep;
            Decode(fresh, BeaconBytes(21, 0x00, "NOVARIK-1B  ", beacons[b]));
            const auto expected = fresh.ReportLines();
            for (std::size_t l = 1; l < 17; ++l)
                EXPECT_EQ(lines[b * 17 + l], expected[l]) << "beacon " << b << ", line " << l;
        }
    }
}

}  // namespace
}  // namespace novarik

namespace novarik {
namespace {

// The meanings of the key and the status words: every bit of the two words that the window
// shows has one meaning, and the modes are found by their key.
TEST(StatusBits, EachBitOnceAndModesByKey) {
    std::set<std::pair<int, int>> places;
    for (const StatusBit& b : kStatusBits) {
        // The set refuses a pair it already holds, so a bit listed twice fails here under its
        // name.
        EXPECT_TRUE(places.emplace(b.word, b.bit).second) << b.name;
        EXPECT_EQ(b.setText.empty(), b.clearText.empty()) << b.name;
        // A bit has either its two texts or a state that counts as trouble, not both and not
        // neither.
        EXPECT_EQ(b.trouble == Trouble::Never, !b.setText.empty()) << b.name;
    }
    EXPECT_EQ(places.size(), 21u);
    EXPECT_EQ(StatusBitAt(1, 12).name, "Hard Reset");
    EXPECT_EQ(StatusBitAt(1, 12).trouble, Trouble::WhenClear);
    EXPECT_TRUE(IsSet(StatusBitAt(2, 3), 0, 0x0008));
    // Word 1 is all ones and 0x0007 fills only bits 0 to 2 of word 2, so looking at the wrong word
    // or one bit too low would give true.
    EXPECT_FALSE(IsSet(StatusBitAt(2, 3), 0xFFFF, 0x0007));
    EXPECT_EQ(ModeOf(0x8C, 0x02), "BBS Store & Forward Mode, ROM Phase Mode");
    EXPECT_FALSE(ModeOf(0x8C, 0x01));
}

}  // namespace
}  // namespace novarik
