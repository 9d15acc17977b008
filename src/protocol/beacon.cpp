#include "protocol/beacon.hpp"

#include <algorithm>
#include <utility>

#include "formatting/date_text.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"
#include "formatting/put_text.hpp"
#include "protocol/records.hpp"
#include "protocol/run_context.hpp"

namespace novarik {

namespace {

const BeaconLayout* FindLayout(std::uint8_t layoutByte) {
    for (const BeaconLayout& layout : kBeaconLayouts)
        if (layout.layoutByte == layoutByte) return &layout;
    return nullptr;
}

std::uint16_t Word(const FrameBuffer& frame, std::int64_t first) {
    return static_cast<std::uint16_t>(ReadLittleEndian(frame, first, first + 1));
}

// The character field of a beacon of that layout; bytes beyond a short frame are left out.
void AssignCharacterField(const FrameBuffer& frame, const BeaconLayout& layout,
                          std::string& field) {
    const std::int64_t charactersEnd = std::min(layout.characterLast, frame.ReadableEnd());
    if (charactersEnd >= layout.characterFirst)
        field.assign(reinterpret_cast<const char*>(&frame.bytes[layout.characterFirst]),
                     static_cast<std::size_t>(charactersEnd - layout.characterFirst + 1));
}

// The words of the field table, each stored by a direct call the compiler can inline (a copy
// of the field, as a constant: through a reference into the table it calls by pointer).
template <std::size_t I>
void StoreWord(const FrameBuffer& frame, const BeaconLayout& layout, BeaconEntry& e) {
    constexpr BeaconField field = kBeaconFields[I];
    if constexpr (field.integer) field.store(e, Word(frame, layout.*field.position));
}
template <std::size_t... I>
void StoreWords(const FrameBuffer& frame, const BeaconLayout& layout, BeaconEntry& e,
                std::index_sequence<I...>) {
    (StoreWord<I>(frame, layout, e), ...);
}

}  // namespace

bool ReadCharacterField(const FrameBuffer& frame, std::string& characterField) {
    characterField.clear();
    const BeaconLayout* layout = FindLayout(frame.At(kBeaconLayoutPosition));
    if (layout != nullptr) AssignCharacterField(frame, *layout, characterField);
    return layout != nullptr;
}

bool ReadBeacon(const FrameBuffer& frame, BeaconEntry& e, std::string& characterField) {
    // Everything is set anew, so no field of whatever the entry held before survives.
    char key[11];
    char* k = PutHexWord(key, frame.At(kBeaconTypePosition));
    *k++ = ' ';
    e.Key.assign(key, PutHexWord(k, frame.At(kBeaconModePosition)));
    e.HexDump.clear();
    characterField.clear();

    const BeaconLayout* layout = FindLayout(frame.At(kBeaconLayoutPosition));
    if (layout == nullptr) {
        std::string kept = std::move(e.Key);
        e = BeaconEntry{};
        e.Key = std::move(kept);
        return false;
    }

    e.Time = static_cast<std::uint32_t>(ReadLittleEndian(frame, kBeaconTimeFirst, kBeaconTimeLast));
    AssignCharacterField(frame, *layout, characterField);
    constexpr std::int64_t kMaxDumpBytes = 32;
    static_assert(std::all_of(
        kBeaconLayouts.begin(), kBeaconLayouts.end(),
        [](const BeaconLayout& l) { return l.hexDumpLast - l.hexDumpFirst + 1 <= kMaxDumpBytes; }));
    char dump[3 * kMaxDumpBytes];
    char* d = dump;
    for (std::int64_t pos = layout->hexDumpFirst;
         pos <= std::min(layout->hexDumpLast, frame.ReadableEnd()); ++pos) {
        *d++ = ' ';
        d = PutHexByte(d, frame.bytes[pos]);
    }
    e.HexDump.assign(dump, d);
    StoreWords(frame, *layout, e, std::make_index_sequence<kBeaconFields.size()>());
    return true;
}

std::string TimeOfDayText(std::uint32_t seconds) {
    // The time of day is the same in every date format.
    return DateText(UnixSecondsToDate(seconds), DateFormat{}).substr(11);
}

char* PutReportEntry(char* p, std::uint64_t n, const BeaconEntry& e, std::string_view asciiHeader,
                     DateTextCache& dates, char decimalSeparator) {
    static constexpr std::string_view kDots =
        ".............................................................\r\n";
    static constexpr std::string_view kRule =
        "=============================================================\r\n";
    const char sep = decimalSeparator;
    p = PutText(p, "Frame #");
    p = PutDecimal(p, static_cast<std::int64_t>(n));
    p = PutText(p, "     ");
    p = dates.Put(p, e.Time);
    p = PutText(p, " UTC\r\n");
    p = PutText(p, kDots);
    p = PutText(PutText(PutText(p, "Key               : "), e.Key), "\r\n");
    p = PutText(PutText(PutText(p, "ASCII Header      : "), asciiHeader), "\r\n");
    p = PutText(p, "Statusbits [1]    : ");
    p = PutText(PutBinaryAndHex(p, e.Status1), "\r\n");
    p = PutText(p, "Statusbits [2]    : ");
    p = PutText(PutBinaryAndHex(p, e.Status2), "\r\n");
    p = PutText(PutDecimal(PutText(p, "choosen RAM       : "), RamBankNumber(e), sep), "\r\n");
    p = PutText(
        PutDecimal(PutText(p, "Attidude State    : "), static_cast<std::int64_t>(e.AttitudeState)),
        "\r\n");
    p = PutText(p, "Start Datasegment : ");
    p = PutText(PutDecimalAndHex(p, e.StartDataSegment), "\r\n");
    p = PutText(p, "PIC Vector        : ");
    p = PutText(PutDecimalAndHex(p, e.PicVector), "\r\n");
    p = PutText(p, "Start Codesegment : ");
    p = PutText(PutDecimalAndHex(p, e.StartCodeSegment), "\r\n");
    p = PutText(
        PutDecimal(PutText(p, "Power State       : "), static_cast<std::int64_t>(e.PowerState)),
        "\r\n");
    p = PutText(PutTwoPlace(PutText(p, "Power Current     : "), PowerCurrent(e), sep), " A\r\n");
    p = PutText(PutTwoPlace(PutText(p, "Power VBattery    : "), BatteryVoltage(e), sep), " V\r\n");
    p = PutText(
        PutDecimal(PutText(p, "Power AH Counter  : "), static_cast<std::int64_t>(e.AhCounter)),
        "\r\n");
    p = PutText(p, "\r\n");
    return PutText(p, kRule);
}

void DecodeBeacon(RunContext& run) {
    RunTally& tally = run.Tally();
    const std::uint64_t n = ++tally.beaconFrames;
    BeaconEntry& e = run.ScratchEntry();
    std::string& characters = run.ScratchCharacters();
    // An unknown layout keeps the character field of the previous beacon.
    const bool known = ReadBeacon(run.Frame(), e, characters);
    if (known) tally.asciiHeader.assign(characters);

    if (AppendBuffer* report = run.Report())
        report->Commit(PutReportEntry(report->Reserve(kMaxReportEntry + tally.asciiHeader.size()),
                                      n, e, tally.asciiHeader, run.Dates(),
                                      run.Format().decimalSeparator));
    if (run.HasSinks()) {
        const FrameBuffer& f = run.Frame();
        BeaconRecord record;
        record.number = n;
        record.frame = run.FrameNumber();
        record.time = e.Time;
        record.layout = f.At(kBeaconLayoutPosition);
        record.knownLayout = known;
        record.beaconType = f.At(kBeaconTypePosition);
        record.mode = f.At(kBeaconModePosition);
        record.characters = tally.asciiHeader;
        record.entry = &e;
        record.batteryVoltage = BatteryVoltage(e);
        record.powerCurrent = PowerCurrent(e);
        record.ramBankNumber = RamBankNumber(e);
        for (RecordSink* sink : run.Sinks()) sink->OnBeacon(record);
    }
}

}  // namespace novarik
