/*
 * Turns one beacon frame into a numbered report entry and a table row. DecodeBeacon drives the
 * work: ReadBeacon extracts the fields, AppendReportEntry formats them, and the result goes to the
 * report, the chart points and the beacon table. The byte positions come from a layout chosen by a
 * byte of the frame itself. The frame count and the character field live in the run state and
 * carry over from one beacon to the next, so beacons must be decoded in log order.
 */
#include "decoding/beacon.hpp"

#include "decoding/run_context.hpp"
#include "formatting/date_text.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"

namespace novarik {

namespace {

// Null means that no table row has this layout byte; ReadBeacon must test for it before using any
// position.
const BeaconLayout* FindLayout(std::uint8_t layoutByte) {
    for (const BeaconLayout& layout : kBeaconLayouts)
        if (layout.layoutByte == layoutByte) return &layout;
    return nullptr;
}

std::uint16_t Word(const FrameBuffer& frame, std::int64_t first) {
    return static_cast<std::uint16_t>(ReadLittleEndian(frame, first, first + 1));
}

void AppendLine(std::string& out, std::string_view text) {
    out.append(text);
    out.append("\r\n", 2);
}

std::string DecimalAndHex(std::uint16_t v) {
    return DecimalText(static_cast<std::int64_t>(v)) + "  (" + HexWord(v) + "h)";
}

std::string BinaryAndHex(std::uint16_t v) {
    return BinaryWord(v) + "  (" + HexWord(v) + "h)";
}

}  // namespace

// The key is filled in before the layout is looked up, so a beacon with an unknown layout still
// returns it, with the other fields at their defaults and characterField unset. A known layout
// sets characterField even when none of its positions can be read; the empty string then replaces
// the earlier header in DecodeBeacon.
DecodedBeacon ReadBeacon(const FrameBuffer& frame) {
    DecodedBeacon decoded;
    BeaconEntry& e = decoded.entry;
    e.Key = HexWord(frame.At(kBeaconTypePosition)) + " " + HexWord(frame.At(kBeaconModePosition));

    const BeaconLayout* layout = FindLayout(frame.At(kBeaconLayoutPosition));
    if (layout == nullptr) return decoded;

    e.Time = static_cast<std::uint32_t>(ReadLittleEndian(frame, kBeaconTimeFirst, kBeaconTimeLast));
    std::string characters;
    // Both position ranges include their last byte. Positions the frame cannot supply are skipped,
    // so a short frame gives shorter text rather than padding.
    for (std::int64_t pos = layout->characterFirst; pos <= layout->characterLast; ++pos)
        if (frame.CanRead(pos)) characters.push_back(static_cast<char>(frame.bytes[pos]));
    decoded.characterField = std::move(characters);
    for (std::int64_t pos = layout->hexDumpFirst; pos <= layout->hexDumpLast; ++pos) {
        if (!frame.CanRead(pos)) continue;
        // The space goes before each byte, so the dump starts with one: bytes 0x10 and 0x22 give "
        // 10 22".
        e.HexDump.push_back(' ');
        AppendHexByte(e.HexDump, frame.bytes[pos]);
    }
    e.Status1 = Word(frame, layout->status1);
    e.Status2 = Word(frame, layout->status2);
    e.RamBank = Word(frame, layout->ramBank);
    e.StartDataSegment = Word(frame, layout->startDataSegment);
    e.PicVector = Word(frame, layout->picVector);
    e.StartCodeSegment = Word(frame, layout->startCodeSegment);
    e.AttitudeState = Word(frame, layout->attitudeState);
    e.PowerState = Word(frame, layout->powerState);
    e.PowerCurrentRaw = Word(frame, layout->powerCurrentRaw);
    e.BatteryVoltageRaw = Word(frame, layout->batteryVoltageRaw);
    e.AhCounter = Word(frame, layout->ahCounter);
    return decoded;
}

// Cuts the first 11 characters, a ten-character date and its separator, from the default format. A
// default date text shorter than that would make substr throw.
std::string TimeOfDayText(std::uint32_t seconds) {
    // The time of day is the same in every date format.
    return DateText(UnixSecondsToDate(seconds), DateFormat{}).substr(11);
}

// Labels are padded to 18 characters so that the colons line up. Raw words are printed as
// integers, while current and voltage go through their conversions and use the chosen decimal
// separator.
void AppendReportEntry(std::string& out, std::uint64_t n, const BeaconEntry& e,
                       const std::string& asciiHeader, const OutputFormat& format) {
    const char sep = format.decimalSeparator;
    std::string first = "Frame #" + DecimalText(static_cast<std::int64_t>(n)) + "     ";
    AppendDateText(first, UnixSecondsToDate(e.Time), format.date);
    first += " UTC";
    AppendLine(out, first);
    AppendLine(out, std::string(61, '.'));
    AppendLine(out, "Key               : " + e.Key);
    AppendLine(out, "ASCII Header      : " + asciiHeader);
    AppendLine(out, "Statusbits [1]    : " + BinaryAndHex(e.Status1));
    AppendLine(out, "Statusbits [2]    : " + BinaryAndHex(e.Status2));
    AppendLine(out, "choosen RAM       : " + DecimalText(RamBankNumber(e), sep));
    AppendLine(out,
               "Attidude State    : " + DecimalText(static_cast<std::int64_t>(e.AttitudeState)));
    AppendLine(out, "Start Datasegment : " + DecimalAndHex(e.StartDataSegment));
    AppendLine(out, "PIC Vector        : " + DecimalAndHex(e.PicVector));
    AppendLine(out, "Start Codesegment : " + DecimalAndHex(e.StartCodeSegment));
    AppendLine(out, "Power State       : " + DecimalText(static_cast<std::int64_t>(e.PowerState)));
    AppendLine(out, "Power Current     : " + TwoPlaceText(PowerCurrent(e), sep) + " A");
    AppendLine(out, "Power VBattery    : " + TwoPlaceText(BatteryVoltage(e), sep) + " V");
    AppendLine(out, "Power AH Counter  : " + DecimalText(static_cast<std::int64_t>(e.AhCounter)));
    AppendLine(out, "");
    AppendLine(out, std::string(61, '='));
}

void DecodeBeacon(RunContext& run) {
    ProgramState& state = run.State();
    RunState& rs = state.Run;
    DecodedBeacon decoded = ReadBeacon(run.Frame());
    // Counting comes before use, so numbers start at 1. A chunk that starts with FrameCount at 40
    // reports its first beacon as 41 and stores it in slot 40.
    const std::uint64_t n = ++rs.FrameCount;
    // An unknown layout keeps the character field of the previous beacon.
    if (decoded.characterField) rs.AsciiHeader = std::move(*decoded.characterField);

    std::string entryText;
    AppendReportEntry(entryText, n, decoded.entry, rs.AsciiHeader, state.Format);
    run.Report().AppendBytes(reinterpret_cast<const std::uint8_t*>(entryText.data()),
                             entryText.size());

    // Beacons past the table's size still reach the report and the count; only the fixed-size
    // tables leave them out. The chart point must be built first, because the move below gives the
    // entry away.
    if (n <= kBeaconTableSize) {
        state.ChartPoints[n - 1] = ChartPoint{static_cast<float>(BatteryVoltage(decoded.entry)),
                                              TimeOfDayText(decoded.entry.Time)};
        state.BeaconTable[n - 1] = std::move(decoded.entry);
    }
    run.Host().SetHeaderText(rs.AsciiHeader);
}

}  // namespace novarik
