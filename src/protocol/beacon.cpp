// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/beacon.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "formatting/date_text.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"
#include "formatting/put_text.hpp"
#include "protocol/records.hpp"
#include "protocol/run_context.hpp"

namespace novarik {

namespace {

std::uint16_t Word(const FrameBuffer& frame, std::int64_t first) {
    return static_cast<std::uint16_t>(ReadLittleEndian(frame, first, first + 1));
}

// By layout, the last position any of its words takes.
constexpr auto kLastWordPositions = [] {
    std::array<std::int64_t, kBeaconLayouts.size()> last{};
    for (std::size_t i = 0; i < kBeaconLayouts.size(); ++i)
        for (const BeaconField& field : kBeaconFields)
            last[i] = std::max(last[i], kBeaconLayouts[i].*field.position + 1);
    return last;
}();

// A string's bytes replaced in place: a beacon's texts keep their length from one beacon to the
// next, and assign() costs more than the copy itself.
[[gnu::always_inline]] inline void SetBytes(std::string& s, const void* bytes, std::size_t n) {
    if (s.size() != n) s.resize(n);
    if (n != 0) std::memcpy(s.data(), bytes, n);
}

// The character field of a beacon of that layout; bytes beyond a short frame are left out.
void AssignCharacterField(const FrameBuffer& frame, const BeaconLayout& layout,
                          std::string& field) {
    const std::int64_t charactersEnd = std::min(layout.characterLast, frame.ReadableEnd());
    if (charactersEnd >= layout.characterFirst)
        SetBytes(field, &frame.bytes[layout.characterFirst],
                 static_cast<std::size_t>(charactersEnd - layout.characterFirst + 1));
    else
        field.clear();
}

// The words of the field table, each stored by a direct call the compiler can inline (a copy
// of the field, as a constant: through a reference into the table it calls by pointer).
// A frame that holds every word of its layout (nearly all) is read without a check per word.
template <std::size_t I>
void StoreWord(const FrameBuffer& frame, const BeaconLayout& layout, BeaconEntry& e, bool whole) {
    constexpr BeaconField field = kBeaconFields[I];
    if constexpr (field.integer) {
        const std::int64_t pos = layout.*field.position;
        field.store(e,
                    whole ? static_cast<std::uint16_t>(frame.bytes[pos] | frame.bytes[pos + 1] << 8)
                          : Word(frame, pos));
    }
}
template <std::size_t... I>
void StoreWords(const FrameBuffer& frame, const BeaconLayout& layout, BeaconEntry& e,
                std::index_sequence<I...>) {
    const bool whole =
        frame.ReadableEnd() >=
        kLastWordPositions[static_cast<std::size_t>(&layout - kBeaconLayouts.data())];
    (StoreWord<I>(frame, layout, e, whole), ...);
}

}  // namespace

bool ReadCharacterField(const FrameBuffer& frame, std::string& characterField) {
    characterField.clear();
    const BeaconLayout* layout = FindBeaconLayout(frame.At(kBeaconLayoutPosition));
    if (layout != nullptr) AssignCharacterField(frame, *layout, characterField);
    return layout != nullptr;
}

bool ReadBeacon(const FrameBuffer& frame, BeaconEntry& e, std::string& characterField) {
    // Everything is set anew, so no field of whatever the entry held before survives.
    // Two bytes as hex are two characters each: the key is always "TT MM".
    char key[5];
    PutHexByte(key, frame.At(kBeaconTypePosition));
    key[2] = ' ';
    PutHexByte(key + 3, frame.At(kBeaconModePosition));
    SetBytes(e.Key, key, sizeof key);

    const BeaconLayout* layout = FindBeaconLayout(frame.At(kBeaconLayoutPosition));
    if (layout == nullptr) {
        std::string kept = std::move(e.Key);
        e = BeaconEntry{};
        e.Key = std::move(kept);
        characterField.clear();
        return false;
    }

    e.Time = static_cast<std::uint32_t>(ReadLittleEndian(frame, kBeaconTimeFirst, kBeaconTimeLast));
    AssignCharacterField(frame, *layout, characterField);
    StoreWords(frame, *layout, e, std::make_index_sequence<kBeaconFields.size()>());
    return true;
}

std::string BeaconHexDump(std::span<const std::uint8_t> frameBytes) {
    const auto size = static_cast<std::int64_t>(frameBytes.size());
    const BeaconLayout* layout = kBeaconLayoutPosition <= size
                                     ? FindBeaconLayout(frameBytes[kBeaconLayoutPosition - 1])
                                     : nullptr;
    std::string dump;
    if (layout == nullptr) return dump;
    for (std::int64_t pos = layout->hexDumpFirst; pos <= std::min(layout->hexDumpLast, size);
         ++pos) {
        char block[4];  // a byte's block reaches one beyond its three characters
        PutBlankHexByte(block, frameBytes[static_cast<std::size_t>(pos - 1)]);
        dump.append(block, 3);
    }
    return dump;
}

std::string TimeOfDayText(std::uint32_t seconds) {
    // The time of day is the same in every date format.
    return DateText(UnixSecondsToDate(seconds), DateFormat{}).substr(11);
}

char* PutReportEntry(char* p, std::uint64_t n, const BeaconEntry& e, std::string_view asciiHeader,
                     DateTextCache& dates, ReportMemos& memos, char decimalSeparator) {
    // Each line's end and the next one's caption are one fixed text: copied as one block.
    const char sep = decimalSeparator;
    auto decimal = [](char* q, std::uint64_t v) {
        return PutDecimal(q, static_cast<std::int64_t>(v));
    };
    auto decimalAndHex = [](char* q, std::uint64_t v) {
        return PutDecimalAndHex(q, static_cast<std::uint16_t>(v));
    };
    auto binaryAndHex = [](char* q, std::uint64_t v) {
        return PutBinaryAndHex(q, static_cast<std::uint16_t>(v));
    };
    // The separator is part of a number's text.
    const std::uint64_t sepKey = std::uint64_t{static_cast<unsigned char>(sep)} << 32;
    p = PutText(p, "Frame #");
    p = memos.frameNumber.Put(p, n);
    p = PutText(p, "     ");
    p = dates.Put(p, e.Time);
    p = PutText(p,
                " UTC\r\n"
                ".............................................................\r\n"
                "Key               : ");
    p = PutText(p, e.Key);
    p = PutText(p, "\r\nASCII Header      : ");
    p = PutText(p, asciiHeader);
    p = PutText(p, "\r\nStatusbits [1]    : ");
    p = memos.status1.Put(p, e.Status1, binaryAndHex);
    p = PutText(p, "\r\nStatusbits [2]    : ");
    p = memos.status2.Put(p, e.Status2, binaryAndHex);
    p = PutText(p, "\r\nchoosen RAM       : ");
    p = memos.ramBank.Put(p, e.RamBank | sepKey, [&e, sep](char* q, std::uint64_t) {
        return PutDecimal(q, RamBankNumber(e), sep);
    });
    p = PutText(p, "\r\nAttidude State    : ");
    p = memos.attitudeState.Put(p, e.AttitudeState, decimal);
    p = PutText(p, "\r\nStart Datasegment : ");
    p = memos.startDataSegment.Put(p, e.StartDataSegment, decimalAndHex);
    p = PutText(p, "\r\nPIC Vector        : ");
    p = memos.picVector.Put(p, e.PicVector, decimalAndHex);
    p = PutText(p, "\r\nStart Codesegment : ");
    p = memos.startCodeSegment.Put(p, e.StartCodeSegment, decimalAndHex);
    p = PutText(p, "\r\nPower State       : ");
    p = memos.powerState.Put(p, e.PowerState, decimal);
    p = PutText(p, "\r\nPower Current     : ");
    p = memos.powerCurrent.Put(
        p, static_cast<std::uint32_t>(e.PowerCurrentRaw) | sepKey,
        [&e, sep](char* q, std::uint64_t) { return PutTwoPlace(q, PowerCurrent(e), sep); });
    p = PutText(p, " A\r\nPower VBattery    : ");
    p = memos.batteryVoltage.Put(
        p, static_cast<std::uint32_t>(e.BatteryVoltageRaw) | sepKey,
        [&e, sep](char* q, std::uint64_t) { return PutTwoPlace(q, BatteryVoltage(e), sep); });
    p = PutText(p, " V\r\nPower AH Counter  : ");
    p = memos.ahCounter.Put(p, e.AhCounter, decimal);
    return PutText(p,
                   "\r\n"
                   "\r\n"
                   "=============================================================\r\n");
}

void DecodeBeacon(RunContext& run) {
    RunTally& tally = run.Tally();
    const std::uint64_t n = ++tally.beaconFrames;
    BeaconEntry& e = run.ScratchEntry();
    std::string& characters = run.ScratchCharacters();
    // An unknown layout keeps the character field of the previous beacon.
    const bool known = ReadBeacon(run.Frame(), e, characters);
    if (known) SetBytes(tally.asciiHeader, characters.data(), characters.size());

    if (AppendBuffer* report = run.Report())
        report->Commit(PutReportEntry(report->Reserve(kMaxReportEntry + tally.asciiHeader.size()),
                                      n, e, tally.asciiHeader, run.Dates(), run.ReportTexts(),
                                      run.Format().decimalSeparator));
    if (run.HasSinks()) {
        const FrameBuffer& f = run.Frame();
        BeaconRecord record;
        record.number = n;
        record.frame = run.FrameNumber();
        record.time = e.Time;
        record.layout = f.At(kBeaconLayoutPosition);
        record.knownLayout = known;
        if (known) {
            // Positions 1..L-1 of a whole frame are its bytes; L is the closing FEND.
            const std::size_t layout =
                static_cast<std::size_t>(FindBeaconLayout(record.layout) - kBeaconLayouts.data());
            record.isShort = run.FrameCutShort() || f.length - 1 < kLastWordPositions[layout];
        }
        record.beaconType = f.At(kBeaconTypePosition);
        record.mode = f.At(kBeaconModePosition);
        record.characters = tally.asciiHeader;
        record.bytes = f.Readable();
        record.entry = &e;
        for (RecordSink* sink : run.Sinks()) sink->OnBeacon(record);
    }
}

}  // namespace novarik
