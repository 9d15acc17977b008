// SPDX-License-Identifier: GPL-3.0-or-later
// The pass as CSV and JSON Lines: every column of known frames, what other tools make of the
// files, and agreement with the telemetry log over a whole pass.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "export/pass_export.hpp"
#include "formatting/number_text.hpp"
#include "protocol/channel_table.hpp"
#include "run/decode_run.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

// Builds small capture logs in memory, runs them through the decoder with a CSV and a JSON Lines
// exporter attached, and compares the written files with known text. Beacon and Telemetry make the
// frame bytes, test::Kiss wraps them, and the fixture's Decode runs the log and returns the base
// name to which suffixes such as .beacons.csv are added. Decode therefore has to come before the
// files are read. Quoting and number text are also tested directly through TableWriter and
// AppendNumber, and the last test rebuilds the telemetry log's text from the exported samples.
constexpr std::uint32_t kTime = 1773482404;  // 2026-03-14T10:00:04Z

// The words stand here in frame order, while the CSV has its own: attitude 2 comes sixth from the
// end of the frame's eleven words, but in the CSV before the data segment 4660. 0x8000 and 32768
// have the top bit set, so a signed reading would show up as -32768.
Bytes Beacon(std::uint8_t layout, std::uint8_t mode, const std::string& characters) {
    //                  St1     St2 RAM DS    PIC  CS     Att Pwr I    V     AH
    return test::BeaconFrame(
        {layout, mode, kTime, characters, {0x8000, 5, 4, 4660, 300, 32768, 2, 1, 715, 3195, 1500}});
}

// One telemetry data record of the given payload.
Bytes Telemetry(const Bytes& payload) {
    Bytes b{0x00, 0x0A, 0x0B};
    // The length is in 16-bit words and counts from this field to the end of the payload: 2 + 2 +
    // 4 + 2 bytes of header plus the payload. Eight payload bytes give 18 / 2 = 9. The payload
    // must have an even size, as the division would drop an odd byte.
    test::Append(b, test::LittleEndian((10 + payload.size()) / 2, 2));
    // The 4 comes back as the subtype column of the samples.
    test::Append(b, {100, 4});
    // Ten seconds after the beacons, so a sample that took its time from a beacon would show
    // 10:00:04 instead of 10:00:14.
    test::Append(b, test::LittleEndian(kTime + 10, 4));
    test::Append(b, {0x01, 0x00});
    test::Append(b, payload);
    return b;
}

// A closing line feed adds no empty last entry, so the size is exactly the header, if there is
// one, plus the records.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The shell gets the script inside single quotes, which keeps its backslashes and double quotes as
// they are. The script itself must not contain a single quote, as that would end the argument
// early.
std::string Python(const std::string& script) {
    FILE* pipe = ::popen(("python3 -c '" + script + "' 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

class ExportTest : public ::testing::Test {
  protected:
    test::TempDir dir;

    // Both exporters hang on one run, so the CSV and JSON files describe the same decode. They are
    // passed by address and must outlive the call to test::Decode, which they do as locals of this
    // method.
    std::string Decode(const std::string& log) {
        PassExport csv(ExportFormat::Csv), jsonl(ExportFormat::Jsonl);
        RunOptions options;
        // A day-first date and a decimal comma, unlike anything the export should write. If these
        // settings leaked into it, expected cells such as 2026-03-14T10:00:14Z and 12.7533917
        // would no longer match.
        options.format = OutputFormat{DateFormat{DateOrder::DayMonthYear, '.'}, ','};
        options.sinks = {&csv, &jsonl};
        test::Decode(log, options);
        return BaseNameOf(log);
    }
};

// A beacon frame that ends before its layout's last word, or that the log ends inside, keeps
// its report entry but has no values in the export.
TEST_F(ExportTest, ABeaconFrameShortOfItsWordsHasNoValues) {
    const Bytes whole = Beacon(21, 0x00, "NOVARIK-1B  ");
    Bytes log;
    test::Append(log, test::Kiss(whole));
    // Cut before framing, so this frame is closed properly and is short only in its content,
    // unlike the last one.
    test::Append(log, test::Kiss(Bytes(whole.begin(), whole.begin() + 40)));
    test::Append(log, test::Kiss(whole));
    Bytes cut = test::Kiss(whole);
    cut.pop_back();  // no closing FEND: the log ends inside the frame
    test::Append(log, cut);
    test::WriteFile(dir / "short.kss", log);
    const std::string base = Decode(dir / "short.kss");
    const auto beacons = Lines(test::ReadFile(base + ".beacons.csv"));
    ASSERT_EQ(beacons.size(), 5u);
    // One comma for each beacon field. Followed by the 1 of the short column, this run can only
    // end a row whose last value cells are empty; a single value among them would break it.
    const std::string empty(kBeaconFields.size(), ',');
    for (std::size_t row = 1; row <= 4; ++row) {
        // Row 0 is the header, so row numbers equal frame numbers: the 40-byte frame is 2 and the
        // unclosed one is 4.
        const bool isShort = row == 2 || row == 4;
        SCOPED_TRACE(beacons[row]);
        EXPECT_EQ(beacons[row].ends_with(empty + "1"), isShort);
        EXPECT_EQ(beacons[row].ends_with(",0"), !isShort);
    }
    // The report reads every frame as it always has.
    const std::string report = test::ReadFile(base + ".txt");
    // Frame 4 is the one the log ends inside, so finding it shows that the report kept even that.
    EXPECT_NE(report.find("Frame #4"), std::string::npos);
}

TEST_F(ExportTest, EveryColumnOfKnownFrames) {
    Bytes log;
    test::Append(log, test::Kiss(Beacon(22, 0x02, "ABCDEFGHIJKLMN")));
    // Twelve characters with a control byte, a comma, a quote, a backslash, a byte above ASCII and
    // a tab, to bring out both the escaping and the CSV quoting.
    test::Append(log, test::Kiss(Beacon(21, 0x00, std::string("A\x01,\"\\\xff  x\tyz", 12))));
    // PCU_BAT_V raw 3195, then a channel without a name (0x0999 = 2457) raw 7.
    test::Append(log, test::Kiss(Telemetry({0xD1, 0x07, 0x7B, 0x0C, 0x99, 0x09, 0x07, 0x00})));
    // An exception record: its value is a block of bytes, not a number.
    test::Append(log, test::Kiss(Telemetry({0x1E, 0x07, 1, 2, 3, 4, 5, 6, 7, 0xAB})));
    test::WriteFile(dir / "fixture.kss", log);
    const std::string base = Decode(dir / "fixture.kss");

    const auto beacons = Lines(test::ReadFile(base + ".beacons.csv"));
    ASSERT_EQ(beacons.size(), 3u);
    EXPECT_EQ(beacons[0],
              "time,beacon,frame,offset,layout,key,ascii_header,ascii_header_hex,status1,status2,"
              "ram_bank,ram_bank_raw,attitude_state,start_data_segment,pic_vector,"
              "start_code_segment,power_state,power_current,battery_voltage,ah_counter,"
              "power_current_raw,battery_voltage_raw,short");
    // Raw 3195 becomes 3195 * 0.0039882 + 0.0110927 = 12.7533917, and the raw value follows in its
    // own column. The RAM word 4 likewise appears as bank 2 with 4 beside it. The final 0 marks a
    // frame that has all its words.
    EXPECT_EQ(beacons[1],
              "2026-03-14T10:00:04Z,1,1,1,22,8C 02,ABCDEFGHIJKLMN,4142434445464748494A4B4C4D4E,"
              "32768,5,2,4,2,4660,300,32768,1,0.9440865,12.7533917,1500,715,3195,0");
    // Two layers act on the text. Bytes 01, FF and 09 turn into \x escapes and the backslash is
    // doubled; then the comma forces CSV quotes, inside which the quote is doubled. The 75
    // characters end after the hex of the first six bytes, 41 01 2C 22 5C FF.
    EXPECT_EQ(beacons[2].substr(0, 75),
              "2026-03-14T10:00:04Z,2,2,50,21,8C 00,\"A\\x01,\"\"\\\\\\xFF  x\\x09yz\",4101"
              "2C225CFF");

    const auto samples = Lines(test::ReadFile(base + ".samples.csv"));
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0], "time,frame,subtype,channel,name,raw,value,unit,text");
    std::string voltage;
    // Written by the same routine as the export, so this row checks the calibration and the
    // columns; the digits themselves are pinned in ExportNumbers.
    AppendNumber(voltage, 0.0039882 * 3195 + 0.0110927);
    EXPECT_EQ(samples[1], "2026-03-14T10:00:14Z,3,4,2001,PCU_BAT_V,3195," + voltage + ",V,");
    // Without a name there is no calibration or unit either: the value repeats the raw 7. The
    // frame is still 3, since both samples come from one record.
    EXPECT_EQ(samples[2], "2026-03-14T10:00:14Z,3,4,2457,,7,7,,");
    // Bytes 1E 07 are channel 0x071E = 1822, low byte first. The eight bytes after them go to the
    // text column, and raw, value and unit stay empty.
    EXPECT_EQ(samples[3], "2026-03-14T10:00:14Z,4,4,1822,EXCEPT_TRANS_SE,,,,01020304050607AB");

    const auto jsonBeacons = Lines(test::ReadFile(base + ".beacons.jsonl"));
    // JSON Lines has no header row, so there is one line fewer than in the CSV.
    ASSERT_EQ(jsonBeacons.size(), 2u);
    // JSON escapes the already escaped text once more: \x01 is stored as \\x01, and a reader gets
    // \x01 back, the same text as from the CSV.
    EXPECT_NE(jsonBeacons[1].find(R"("ascii_header":"A\\x01,\"\\\\\\xFF  x\\x09yz")"),
              std::string::npos)
        << jsonBeacons[1];
    const auto jsonSamples = Lines(test::ReadFile(base + ".samples.jsonl"));
    ASSERT_EQ(jsonSamples.size(), 3u);
    // What is an empty cell in CSV is null here, so a reader can tell a missing value from an
    // empty string.
    EXPECT_EQ(
        jsonSamples[2],
        R"({"time":"2026-03-14T10:00:14Z","frame":4,"subtype":4,"channel":1822,)"
        R"("name":"EXCEPT_TRANS_SE","raw":null,"value":null,"unit":null,"text":"01020304050607AB"})");

    // What Python's csv and json modules make of the files.
    const std::string check = Python(
        "import csv, json, sys\n"
        "b = list(csv.DictReader(open(\"" +
        base +
        ".beacons.csv\", newline=\"\")))\n"
        "s = list(csv.DictReader(open(\"" +
        base +
        ".samples.csv\", newline=\"\")))\n"
        "j = [json.loads(l) for l in open(\"" +
        base +
        ".beacons.jsonl\")]\n"
        "k = [json.loads(l) for l in open(\"" +
        base +
        ".samples.jsonl\")]\n"
        "assert len(b) == 2 and len(s) == 3 and len(j) == 2 and len(k) == 3\n"
        "assert b[1][\"ascii_header\"] == j[1][\"ascii_header\"] == \"A\\\\x01,\\\"\\\\\\\\\\\\xFF "
        " x\\\\x09yz\", b[1]\n"
        "assert float(s[0][\"value\"]) == k[0][\"value\"] == 12.7533917\n"
        "assert abs(j[0][\"battery_voltage\"] - (3195 * 0.0039882 + 0.0110927)) < 1e-9\n"
        "assert s[1][\"name\"] == \"\" and k[1][\"name\"] is None and k[1][\"unit\"] is None\n"
        "print(\"ok\")\n");
    // The script prints ok after its last assertion. A failed one leaves a traceback instead,
    // which 2>&1 brings into this text.
    EXPECT_EQ(check, "ok\n");
}

// Text that a spreadsheet would run as a formula (it may come over the air, or be a station's
// name) is neutralised in CSV with a ' in front; numbers stay numbers, JSON keeps the text.
TEST_F(ExportTest, CsvCellsNeverRunAsFormulas) {
    static constexpr std::array kColumns = {ExportColumn{"a", ""}, ExportColumn{"b", ""}};
    using C = ExportCell;
    struct Case {
        C cell;
        const char* csv;
        const char* json;
    };
    // The apostrophe goes in before quoting, so "=a,b" ends up with it inside the quotes. Only the
    // first character counts, hence a=b is unchanged. -8.01 and -5 also begin with a minus but are
    // number cells, which get no prefix.
    const Case cases[] = {
        {C::Str("=1+1"), "'=1+1", R"("=1+1")"},
        {C::Str("+A"), "'+A", R"("+A")"},
        {C::Str("-B"), "'-B", R"("-B")"},
        {C::Str("@SUM(A1)"), "'@SUM(A1)", "\"@SUM(A1)\""},
        {C::Str("\tT"), "'\tT", R"("\u0009T")"},
        {C::Str("=a,b"), R"("'=a,b")", R"("=a,b")"},
        {C::Str("a=b"), "a=b", R"("a=b")"},
        {C::Num(-8.01), "-8.01", "-8.01"},
        {C::Int(-5), "-5", "-5"},
    };
    const TableWriter csv(ExportFormat::Csv, kColumns), json(ExportFormat::Jsonl, kColumns);
    for (const Case& c : cases) {
        const std::array cells = {c.cell, C::Str("x")};
        std::string line;
        csv.AppendRow(line, cells);
        EXPECT_EQ(line, std::string(c.csv) + ",x\n");
        // AppendRow adds to what the string holds, so the CSV row has to go first.
        line.clear();
        json.AppendRow(line, cells);
        EXPECT_EQ(line, std::string(R"({"a":)") + c.json + R"(,"b":"x"})" + "\n");
    }
    // A beacon's character field from the air.
    test::WriteFile(dir / "formula.kss", test::Kiss(Beacon(21, 0x00, "=cmd|'/C x'!")));
    const std::string base = Decode(dir / "formula.kss");
    // The commas on both sides show that the cell is not quoted: neither the bar nor the
    // apostrophes call for it.
    EXPECT_NE(test::ReadFile(base + ".beacons.csv").find(",'=cmd|'/C x'!,"), std::string::npos);
    EXPECT_NE(test::ReadFile(base + ".beacons.jsonl").find(R"("ascii_header":"=cmd|'/C x'!")"),
              std::string::npos);
}

// The calibrations' binary noise never reaches a file: twelve significant digits at most, the
// shortest text that has them.
TEST(ExportNumbers, AtMostTwelveSignificantDigits) {
    // 123456789012345 has fifteen digits, so it is cut to twelve and moves to exponent form, while
    // 3195 stays a plain integer without a decimal point.
    const std::pair<double, const char*> cases[] = {
        {12.645710300000001, "12.6457103"},
        {-8.013308399999971, "-8.0133084"},
        {0.1 + 0.2, "0.3"},
        {3195.0, "3195"},
        {-785.0, "-785"},
        {1e-7, "1e-07"},
        {123456789012345.0, "1.23456789012e+14"},
        {0.0039882 * 3195 + 0.0110927, "12.7533917"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        AppendNumber(out, value);
        EXPECT_EQ(out, text) << value;
    }
}

TEST_F(ExportTest, SamplesAgreeWithTheTelemetryLogOverAWholePass) {
    // Works on a copy, so that the output files land in the temporary directory and not beside the
    // example.
    fs::copy_file(std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss", dir / "pass.kss");
    const std::string base = Decode(dir / "pass.kss");
    std::vector<std::string> channelLines;
    for (const std::string& line : test::MemoryRun::SplitLines(test::ReadFile(base + ".tlm")))
        if (line.find("]Ch ") != std::string::npos) channelLines.push_back(line);
    const auto rows = Lines(test::ReadFile(base + ".samples.csv"));
    // The loop pairs row i + 1 with log line i, which needs equal counts. The second check keeps a
    // pass with hardly any samples from succeeding without testing much.
    ASSERT_EQ(rows.size() - 1, channelLines.size());
    ASSERT_GT(channelLines.size(), 100u);

    for (std::size_t i = 0; i < channelLines.size(); ++i) {
        // time,frame,subtype,channel,name,raw,value,unit,text
        std::vector<std::string> cell;
        std::istringstream row(rows[i + 1]);
        for (std::string c; std::getline(row, c, ',');) cell.push_back(c);
        // getline yields no cell after a trailing comma: a row ending in ",V," gives eight, and
        // this adds the empty text cell. The plain split holds only while no cell contains a
        // quoted comma.
        cell.resize(9);
        const std::string& line = channelLines[i];
        // The last colon followed by a space ends the label; the colons inside a clock time have
        // no space after them.
        const std::string printed = line.substr(line.rfind(": ") + 2);
        const ChannelRow& r = FindChannel(std::stoi(cell[3]));
        std::string expected;
        // Each rule turns the exported cells back into what the log prints for that kind of
        // channel. For TwoPlace, 12.7533917 becomes 12,75 with the table's unit, using the comma
        // set in Decode.
        switch (r.rule) {
            case ChannelRule::TwoPlace:
                expected = TwoPlaceText(std::stod(cell[6]), ',') + std::string(r.unit);
                break;
            case ChannelRule::RoundedInteger:
                expected = RoundedIntegerText(std::stod(cell[6]));
                break;
            case ChannelRule::Decimal:
                expected = cell[5];
                EXPECT_EQ(cell[5], cell[6]);
                break;
            case ChannelRule::HexTail:
                expected = cell[8];
                break;
            case ChannelRule::Bytes68:
                expected = " (68 bytes)";
                // The log has two spaces here, one from the separator and one that begins the
                // value text, which is why expected starts with a space.
                EXPECT_EQ(line.substr(line.size() - 13), ":  (68 bytes)");
                break;
        }
        ASSERT_EQ(expected, r.rule == ChannelRule::Bytes68 ? line.substr(line.rfind(": ") + 2)
                                                           : printed)
            << "sample " << i + 1 << ": " << rows[i + 1] << "\n" << line;
    }
}

}  // namespace
}  // namespace novarik
