// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "formatting/date_text.hpp"
#include "formatting/output_format.hpp"
#include "formatting/put_text.hpp"
#include "kiss/frame_buffer.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {

struct BeaconEntry {
    std::string Key;      // "8C 00"
    std::uint32_t Time = 0;
    std::uint16_t Status1 = 0;
    std::uint16_t Status2 = 0;
    std::uint16_t RamBank = 0;
    std::uint16_t StartDataSegment = 0;
    std::uint16_t PicVector = 0;
    std::uint16_t StartCodeSegment = 0;
    std::uint16_t AttitudeState = 0;
    std::uint16_t PowerState = 0;
    std::int32_t PowerCurrentRaw = 0;
    std::int32_t BatteryVoltageRaw = 0;
    std::uint16_t AhCounter = 0;
};

// Where each beacon layout keeps its fields (frame positions, both ends inclusive; words are
// two positions, low byte first).
struct BeaconLayout {
    std::uint8_t layoutByte;
    std::int64_t characterFirst, characterLast;
    std::int64_t hexDumpFirst, hexDumpLast;
    std::int64_t status1, status2, ramBank, startDataSegment, picVector, startCodeSegment,
        attitudeState, powerState, powerCurrentRaw, batteryVoltageRaw, ahCounter;
};

// clang-format off
inline constexpr std::array kBeaconLayouts = {
    //           layout  characters  hex dump   St1 St2 RAM  DS PIC  CS Att Pwr  I   V  AH
    BeaconLayout{21,     12, 23,     24, 45,    24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44},
    BeaconLayout{22,     12, 25,     25, 47,    26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46},
};
// clang-format on

// The layout a layout byte names; none for one no table describes (or a stored number that is
// no byte at all).
constexpr const BeaconLayout* FindBeaconLayout(std::int64_t layoutByte) {
    for (const BeaconLayout& layout : kBeaconLayouts)
        if (layout.layoutByte == layoutByte) return &layout;
    return nullptr;
}

inline constexpr std::int64_t kBeaconLayoutPosition = 4;
inline constexpr std::int64_t kBeaconTypePosition = 6;
inline constexpr std::int64_t kBeaconModePosition = 7;
inline constexpr std::int64_t kBeaconTimeFirst = 8, kBeaconTimeLast = 11;
inline constexpr std::uint8_t kBeaconType = 0x8C;
// The positions IsBeaconFrame and ReadCharacterField look at lie within the first these many.
inline constexpr std::int64_t kCharacterFieldEnd =
    std::max({kBeaconTypePosition, kBeaconLayoutPosition,
              std::max_element(kBeaconLayouts.begin(), kBeaconLayouts.end(),
                               [](const BeaconLayout& a, const BeaconLayout& b) {
                                   return a.characterLast < b.characterLast;
                               })
                  ->characterLast});

// A frame the run decodes as a beacon: a data frame with the beacon type at position 6.
inline bool IsBeaconFrame(const FrameBuffer& f) {
    return f.CanRead(kBeaconTypePosition) && f.IsPortZeroData() &&
           f.bytes[kBeaconTypePosition] == kBeaconType;
}

// The beacon's power readings are calibrated as the channels that carry the same readings.
constexpr const ChannelRow& ChannelNumbered(std::int32_t channel) {
    for (const ChannelRow& row : kChannelTable)
        if (row.channel == channel) return row;
    throw "no such channel";  // a missing channel fails to build
}

// How a field's value comes from its word: word × scale + offset.
struct Calibration {
    double scale = 1.0;
    double offset = 0.0;
};
constexpr Calibration CalibrationOf(const ChannelRow& row) {
    return {row.scale, row.offset};
}

// The beacon's fields, each read from one word of the frame: the report's reading, the
// export's columns, the archive's columns and series, the explorer's channel list and the
// window's captions all come from here. A field is either its word as it is (stored in the
// entry when the beacon is read) or a value calibrated from the word of a field before it.
struct BeaconField {
    // The field's number in what the archive stores (its hours): never another field's, never
    // changed, wherever the field stands in the table.
    std::int32_t storedId;
    std::string_view name;
    std::string_view unit;
    std::string_view label;  // the window's caption of the field, if it shows it
    std::int64_t BeaconLayout::*position;
    bool integer;  // the word as it is; otherwise calibrated
    Calibration calibration;
    double (*word)(const BeaconEntry&);
    void (*store)(BeaconEntry&, std::uint16_t);  // for a word as it is

    constexpr double value(const BeaconEntry& e) const { return ValueOfWord(word(e)); }
    // For a shape that keeps only the word (the explorer's beacons).
    constexpr double ValueOfWord(double w) const {
        return integer ? w : w * calibration.scale + calibration.offset;
    }
};

template <auto Member>
constexpr double EntryWord(const BeaconEntry& e) {
    return static_cast<double>(e.*Member);
}
template <auto Member>
constexpr void StoreWord(BeaconEntry& e, std::uint16_t word) {
    e.*Member = word;
}
template <auto Member>
constexpr BeaconField WordField(std::int32_t storedId, std::string_view name,
                                std::string_view label, std::int64_t BeaconLayout::*position) {
    return {storedId, name, "", label, position, true, {}, EntryWord<Member>, StoreWord<Member>};
}
template <auto Member>
constexpr BeaconField CalibratedField(std::int32_t storedId, std::string_view name,
                                      std::string_view unit, std::string_view label,
                                      std::int64_t BeaconLayout::*position,
                                      Calibration calibration) {
    return {storedId, name, unit, label, position, false, calibration, EntryWord<Member>, nullptr};
}

// clang-format off
inline constexpr std::array kBeaconFields = {
    WordField<&BeaconEntry::Status1>(                 1, "status1",                  "Statusflags [1]",    &BeaconLayout::status1),
    WordField<&BeaconEntry::Status2>(                 2, "status2",                  "Statusflags [2]",    &BeaconLayout::status2),
    CalibratedField<&BeaconEntry::RamBank>(           3, "ram_bank",            "",  "RAM Bank",           &BeaconLayout::ramBank, {0.25, 1.0}),
    WordField<&BeaconEntry::RamBank>(                 4, "ram_bank_raw",             "",                   &BeaconLayout::ramBank),
    WordField<&BeaconEntry::AttitudeState>(           5, "attitude_state",           "Attidude State",     &BeaconLayout::attitudeState),
    WordField<&BeaconEntry::StartDataSegment>(        6, "start_data_segment",       "Start Data Segment", &BeaconLayout::startDataSegment),
    WordField<&BeaconEntry::PicVector>(               7, "pic_vector",               "PIC Vector",         &BeaconLayout::picVector),
    WordField<&BeaconEntry::StartCodeSegment>(        8, "start_code_segment",       "Start Code Segment", &BeaconLayout::startCodeSegment),
    WordField<&BeaconEntry::PowerState>(              9, "power_state",              "State",              &BeaconLayout::powerState),
    CalibratedField<&BeaconEntry::PowerCurrentRaw>(  10, "power_current",       "A", "Current",            &BeaconLayout::powerCurrentRaw,   CalibrationOf(ChannelNumbered(2004))),  // ENG_CHRG_I
    CalibratedField<&BeaconEntry::BatteryVoltageRaw>(11, "battery_voltage",     "V", "VBatt (Volts)",      &BeaconLayout::batteryVoltageRaw, CalibrationOf(ChannelNumbered(2001))),  // PCU_BAT_V
    WordField<&BeaconEntry::AhCounter>(              12, "ah_counter",               "AH Counter",         &BeaconLayout::ahCounter),
    WordField<&BeaconEntry::PowerCurrentRaw>(        13, "power_current_raw",        "",                   &BeaconLayout::powerCurrentRaw),
    WordField<&BeaconEntry::BatteryVoltageRaw>(      14, "battery_voltage_raw",      "",                   &BeaconLayout::batteryVoltageRaw),
};
// clang-format on
inline constexpr std::size_t kBeaconValueCount = kBeaconFields.size();
static_assert(
    [] {
        for (std::size_t i = 0; i < kBeaconFields.size(); ++i)
            for (std::size_t k = 0; k < i; ++k)
                if (kBeaconFields[i].storedId == kBeaconFields[k].storedId ||
                    kBeaconFields[i].storedId <= 0)
                    return false;
        return true;
    }(),
    "every beacon field has a stored id of its own");

// The index of the field of that name in kBeaconFields.
constexpr std::optional<std::size_t> FindBeaconField(std::string_view name) {
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i)
        if (kBeaconFields[i].name == name) return i;
    return std::nullopt;
}

constexpr const BeaconField& BeaconFieldNamed(std::string_view name) {
    for (const BeaconField& f : kBeaconFields)
        if (f.name == name) return f;
    throw "no such beacon field";  // a missing field fails to build
}
// The field that holds the word a field is read from (itself, for a word as it is).
constexpr const BeaconField& WordFieldOf(const BeaconField& field) {
    for (const BeaconField& f : kBeaconFields)
        if (f.integer && f.position == field.position) return f;
    throw "a calibrated field without its word";
}
// Every word is stored once, and every calibrated field has its word.
static_assert([] {
    for (const BeaconField& f : kBeaconFields) {
        int words = 0;
        for (const BeaconField& g : kBeaconFields) words += g.integer && g.position == f.position;
        if (words != 1) return false;
    }
    return true;
}());

// Each field's value by a function of its own, its word and calibration folded in: one direct
// call where the table's value() reads the field and calls by pointer.
template <std::size_t I>
double FieldValueAt(const BeaconEntry& e) {
    constexpr BeaconField field = kBeaconFields[I];
    return field.value(e);
}
inline constexpr auto kFieldValues = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<double (*)(const BeaconEntry&), sizeof...(I)>{&FieldValueAt<I>...};
}(std::make_index_sequence<kBeaconFields.size()>());

// Engineering values, shared by the report and every consumer of a beacon.
inline double BatteryVoltage(const BeaconEntry& e) {
    return FieldValueAt<*FindBeaconField("battery_voltage")>(e);
}
inline double PowerCurrent(const BeaconEntry& e) {
    return FieldValueAt<*FindBeaconField("power_current")>(e);
}
inline double RamBankNumber(const BeaconEntry& e) {
    return FieldValueAt<*FindBeaconField("ram_bank")>(e);
}

// Reads the beacon in the frame into e and its character field. An unknown layout gives an
// entry with only the key set and returns false.
bool ReadBeacon(const FrameBuffer& frame, BeaconEntry& e, std::string& characterField);
// The window's hex dump of a beacon frame, its bytes given from position 1 on: " 05 00 ...", a
// blank before each byte of its layout's dump range that the frame holds; empty for an unknown
// layout. Made only where it is shown: no output prints it.
std::string BeaconHexDump(std::span<const std::uint8_t> frameBytes);
// Only the character field, as ReadBeacon reads it (a run that counts beacons ahead of
// decoding them needs no more).
bool ReadCharacterField(const FrameBuffer& frame, std::string& characterField);

// Time of day of the entry's time, "hh:mm:ss".
std::string TimeOfDayText(std::uint32_t seconds);

// The report's texts of beacon words, kept for the next beacons: most words stay the same from
// one beacon to the next; current and voltage move among a few dozen values.
struct ReportMemos {
    TextMemo<32> status1, status2;
    TextMemo<16> ramBank, attitudeState, startDataSegment, picVector, startCodeSegment, powerState,
        ahCounter;
    TextMemo<16, 256> powerCurrent, batteryVoltage;
    CountText frameNumber;  // entries come numbered one by one
};

// The 17 lines of entry n in the report, each ended by CR LF, written at p, which has room for
// kMaxReportEntry characters plus the header's.
inline constexpr std::size_t kMaxReportEntry = 2048;
char* PutReportEntry(char* p, std::uint64_t n, const BeaconEntry& e, std::string_view asciiHeader,
                     DateTextCache& dates, ReportMemos& memos, char decimalSeparator);

class RunContext;
// Decodes the beacon frame in the run's frame buffer into the report and hands it to the run's
// consumers.
void DecodeBeacon(RunContext& run);

}  // namespace novarik
