#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "formatting/date_text.hpp"
#include "formatting/output_format.hpp"
#include "kiss/frame_buffer.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {

struct BeaconEntry {
    std::string HexDump;  // " 05 00 ..." : a blank before each byte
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
    return f.CanRead(kBeaconTypePosition) && f.bytes[1] == 0x00 &&
           f.bytes[kBeaconTypePosition] == kBeaconType;
}

// The beacon's power readings are calibrated as the channels that carry the same readings.
constexpr const ChannelRow& ChannelNumbered(std::int32_t channel) {
    for (const ChannelRow& row : kChannelTable)
        if (row.channel == channel) return row;
    throw "no such channel";  // a missing channel fails to build
}
inline constexpr const ChannelRow& kBatteryVoltageChannel = ChannelNumbered(2001);  // PCU_BAT_V
inline constexpr const ChannelRow& kPowerCurrentChannel = ChannelNumbered(2004);    // ENG_CHRG_I

// Engineering values, shared by the report and every consumer of a beacon.
inline double BatteryVoltage(const BeaconEntry& e) {
    return e.BatteryVoltageRaw * kBatteryVoltageChannel.scale + kBatteryVoltageChannel.offset;
}
inline double PowerCurrent(const BeaconEntry& e) {
    return e.PowerCurrentRaw * kPowerCurrentChannel.scale + kPowerCurrentChannel.offset;
}
inline double RamBankNumber(const BeaconEntry& e) {
    return e.RamBank / 4.0 + 1.0;
}

// The beacon's fields as every consumer names them: the export's columns, the archive's
// columns and series, the explorer's channel list. A word as it is, or a value calibrated from
// one.
struct BeaconField {
    std::string_view name;
    std::string_view unit;
    bool integer;  // a word; otherwise a calibrated value
    double (*value)(const BeaconEntry&);
};
// clang-format off
inline constexpr std::array kBeaconFields = {
    BeaconField{"status1",             "",  true,  [](const BeaconEntry& e) { return double(e.Status1); }},
    BeaconField{"status2",             "",  true,  [](const BeaconEntry& e) { return double(e.Status2); }},
    BeaconField{"ram_bank",            "",  false, RamBankNumber},
    BeaconField{"ram_bank_raw",        "",  true,  [](const BeaconEntry& e) { return double(e.RamBank); }},
    BeaconField{"attitude_state",      "",  true,  [](const BeaconEntry& e) { return double(e.AttitudeState); }},
    BeaconField{"start_data_segment",  "",  true,  [](const BeaconEntry& e) { return double(e.StartDataSegment); }},
    BeaconField{"pic_vector",          "",  true,  [](const BeaconEntry& e) { return double(e.PicVector); }},
    BeaconField{"start_code_segment",  "",  true,  [](const BeaconEntry& e) { return double(e.StartCodeSegment); }},
    BeaconField{"power_state",         "",  true,  [](const BeaconEntry& e) { return double(e.PowerState); }},
    BeaconField{"power_current",       "A", false, PowerCurrent},
    BeaconField{"battery_voltage",     "V", false, BatteryVoltage},
    BeaconField{"ah_counter",          "",  true,  [](const BeaconEntry& e) { return double(e.AhCounter); }},
    BeaconField{"power_current_raw",   "",  true,  [](const BeaconEntry& e) { return double(e.PowerCurrentRaw); }},
    BeaconField{"battery_voltage_raw", "",  true,  [](const BeaconEntry& e) { return double(e.BatteryVoltageRaw); }},
};
// clang-format on
inline constexpr std::size_t kBeaconValueCount = kBeaconFields.size();

// Reads the beacon in the frame into e and its character field. An unknown layout gives an
// entry with only the key set and returns false.
bool ReadBeacon(const FrameBuffer& frame, BeaconEntry& e, std::string& characterField);
// Only the character field, as ReadBeacon reads it (a run that counts beacons ahead of
// decoding them needs no more).
bool ReadCharacterField(const FrameBuffer& frame, std::string& characterField);

// Time of day of the entry's time, "hh:mm:ss".
std::string TimeOfDayText(std::uint32_t seconds);

// The 17 lines of entry n in the report, each ended by CR LF, written at p, which has room for
// kMaxReportEntry characters plus the header's.
inline constexpr std::size_t kMaxReportEntry = 2048;
char* PutReportEntry(char* p, std::uint64_t n, const BeaconEntry& e, std::string_view asciiHeader,
                     DateTextCache& dates, char decimalSeparator);

class RunContext;
// Decodes the beacon frame in the run's frame buffer into the report and hands it to the run's
// consumers.
void DecodeBeacon(RunContext& run);

}  // namespace novarik
