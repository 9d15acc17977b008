// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/beacon.hpp"
#include "protocol/status_bits.hpp"

namespace novarik::ui {

// Layout figures are in twips, 15 to the pixel at 96 dots per inch.
constexpr int Px(int twips) {
    return (twips + 7) / 15;
}

struct Rgb {
    int r, g, b;
};
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kLampIdle{192, 192, 192};
inline constexpr Rgb kWindowGrey{224, 224, 224};

// How the explorer shows a level (by Level: fine, yellow, red): a light background for a
// row or cell, and a strong colour for points and limit lines.
struct LevelColours {
    Rgb tint, ink;
};
inline constexpr std::array kLevelColours = {
    LevelColours{{255, 255, 255}, {0, 0, 0}},
    LevelColours{{255, 236, 153}, {230, 160, 0}},
    LevelColours{{255, 190, 190}, {220, 0, 0}},
};

// One lamp of the Status group: its place inside the group and the status bit it shows, whose
// name is its caption; red for the bit's state that is trouble, green for the other. Lamps 13
// and 14 do not exist; those bits are shown as texts.
struct Lamp {
    int index;
    int x, y;  // twips
    const StatusBit& bit;

    std::string_view Caption() const { return bit.name; }
    Rgb Colour(bool set) const {
        return (bit.trouble == Trouble::WhenSet) == set ? kRed : kGreen;
    }
};

// clang-format off
inline constexpr std::array kLamps = {
    Lamp{0,  1680, 1440, StatusBitAt(1, 0)},
    Lamp{1,  1680, 1680, StatusBitAt(1, 1)},
    Lamp{2,  1680, 1920, StatusBitAt(1, 2)},
    Lamp{3,  1680, 2160, StatusBitAt(1, 3)},
    Lamp{4,  1680, 2400, StatusBitAt(1, 4)},
    Lamp{5,  1680, 2640, StatusBitAt(1, 5)},
    Lamp{6,  3960, 1440, StatusBitAt(1, 6)},
    Lamp{7,  3960, 1680, StatusBitAt(1, 7)},
    Lamp{8,  3960, 1920, StatusBitAt(1, 8)},
    Lamp{9,  3960, 2160, StatusBitAt(1, 9)},
    Lamp{10, 3960, 2400, StatusBitAt(1, 10)},
    Lamp{11, 3960, 2640, StatusBitAt(1, 11)},
    Lamp{12, 6600, 1440, StatusBitAt(1, 12)},
    Lamp{15, 6600, 1680, StatusBitAt(1, 15)},
    Lamp{16, 6600, 1920, StatusBitAt(2, 0)},
    Lamp{17, 6600, 2160, StatusBitAt(2, 1)},
    Lamp{18, 6600, 2400, StatusBitAt(2, 2)},
    Lamp{19, 6600, 2640, StatusBitAt(2, 3)},
};
// clang-format on

// Caption column of a lamp: each lamp column has its captions to its left.
constexpr int LampCaptionX(int lampX) {
    return lampX == 1680 ? 120 : lampX == 3960 ? 2760 : 5040;
}

// The boxes by what they show. Their numbers are the designer's: object names "TextN", and the
// places in kBoxes.
enum class BoxName : int {
    Status1 = 1,
    FrameNumber = 2,  // "#n/count", on the main window's bottom line
    Header = 3,       // the character field, or a notice
    StatusLine = 4,   // "File: ...", on the main window's bottom line
    Status2 = 5,
    RamBank = 6,
    StartDataSegment = 7,
    PicVector = 8,
    StartCodeSegment = 9,
    AttitudeState = 10,
    PowerState = 11,
    PowerCurrent = 12,
    BatteryVoltage = 13,
    AhCounter = 14,
    Time = 15,
    Key = 16,
    CpuIdent = 17,
    PowerSupplyId = 18,
    OverOneSecond = 19,
    Mode = 20,
    HexDump = 21,
};

// Status bits shown as words rather than lamps, and the box each is in.
struct BitText {
    BoxName box;
    const StatusBit& bit;
};
inline constexpr std::array kBitTexts = {
    BitText{BoxName::CpuIdent, StatusBitAt(1, 13)},
    BitText{BoxName::PowerSupplyId, StatusBitAt(1, 14)},
    BitText{BoxName::OverOneSecond, StatusBitAt(2, 4)},
};

inline constexpr int kWindowWidth = 11280;
inline constexpr int kWindowHeight = 8625;
// The part of the window above the chart: one frame's view.
inline constexpr int kFrameViewHeight = 4080;

// Where a box, label or group sits: on the window itself or inside one of its groups.
enum Group { kWindow, kStatus, kData, kPower };

struct BoxPlace {
    int number;
    Group group;
    int x, y, w, h;
    Rgb text = {0, 0, 0};
    bool regular = false;  // boxes are bold unless noted
    bool border = true;
    bool right = false;
    bool bottomLine = false;  // on the main window's bottom line, not part of a frame's view
};

// clang-format off
inline constexpr BoxPlace kBoxes[] = {
    {3,  kWindow, 120,  120,  2055, 285, {0, 0, 128}},
    {15, kWindow, 2280, 120,  2415, 285},
    {21, kWindow, 4800, 120,  6375, 285},
    {4,  kWindow, 120,  8160, 8175, 285, {128, 128, 128}, true, false, false, true},
    {2,  kWindow, 8400, 8160, 1455, 285, {0, 0, 0},       true, false, true,  true},
    {1,  kStatus, 1680, 360,  3135, 285},
    {5,  kStatus, 1680, 600,  3135, 285},
    {6,  kStatus, 6240, 360,  975,  285},
    {10, kStatus, 6240, 600,  975,  285},
    {16, kStatus, 1680, 960,  855,  285, {64, 64, 64}},
    {20, kStatus, 2640, 960,  4455, 285, {64, 0, 64}},
    {17, kStatus, 1200, 3000, 855,  285},
    {19, kStatus, 6120, 3000, 855,  285, {0, 0, 0}, false, true, true},
    {7,  kData,   1800, 360,  1335, 285},
    {8,  kData,   1800, 600,  1335, 285},
    {9,  kData,   1800, 840,  1335, 285},
    {11, kPower,  1800, 360,  1335, 285},
    {12, kPower,  1800, 600,  1335, 285},
    {13, kPower,  1800, 840,  1335, 285},
    {14, kPower,  1800, 1080, 1335, 285},
    {18, kPower,  1800, 1560, 615,  285},
};

struct LabelPlace {
    Group group;
    std::string_view caption;
    int x, y, w;
};

// A beacon field's caption.
constexpr std::string_view Label(std::string_view field) {
    return BeaconFieldNamed(field).label;
}

inline constexpr LabelPlace kLabels[] = {
    {kStatus, Label("status1"),            120,  360,  1500},
    {kStatus, Label("status2"),            120,  600,  1500},
    {kStatus, Label("ram_bank"),           5040, 360,  1150},
    {kStatus, Label("attitude_state"),     5040, 600,  1150},
    {kStatus, "Key (Beacon)",              120,  960,  1500},
    {kStatus, "CPU Ident",                 120,  3000, 1050},
    {kStatus, "Over 1 Sec",                5040, 3000, 1050},
    {kData,   Label("start_data_segment"), 120,  360,  1650},
    {kData,   Label("pic_vector"),         120,  600,  1650},
    {kData,   Label("start_code_segment"), 120,  840,  1650},
    {kPower,  Label("power_state"),        120,  360,  1650},
    {kPower,  Label("power_current"),      120,  600,  1650},
    {kPower,  Label("battery_voltage"),    120,  840,  1650},
    {kPower,  Label("ah_counter"),         120,  1080, 1650},
    {kPower,  "Power Supply ID",           120,  1560, 1650},
};

struct GroupPlace {
    const char* name;
    const char* title;
    int x, y, w, h;
};

inline constexpr GroupPlace kGroups[] = {
    {"Frame1", "Status",          120,  600,  7575,  3375},
    {"Frame2", "Data",            7800, 600,  3375,  1335},
    {"Frame3", "Power",           7800, 2040, 3375,  1935},
    {"Frame4", "Battery Voltage", 120,  4080, 11055, 3975},
};
// clang-format on

}  // namespace novarik::ui
