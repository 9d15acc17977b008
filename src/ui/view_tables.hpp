#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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

struct ModeText {
    std::string_view key;
    std::string_view text;
};
inline constexpr std::array kModeTexts = {
    ModeText{"8C 00", "Basic Boot Loader Mode, RAM2 Phase Mode"},
    ModeText{"8C 02", "BBS Store & Forward Mode, ROM Phase Mode"},
};

// One lamp of the Status group: its caption, its place inside the group, the status bit it
// shows and its colours for a set and a clear bit. Lamps 13 and 14 do not exist; those bits
// are shown as texts.
struct Lamp {
    int index;
    std::string_view caption;
    int x, y;  // twips
    int word;  // 1 = Status1, 2 = Status2
    int bit;   // 0 = least significant
    Rgb set, clear;
};

// clang-format off
inline constexpr std::array kLamps = {
    Lamp{0,  "OneSCC",         1680, 1440, 1, 0,  kRed,   kGreen},
    Lamp{1,  "ACS Magmeter 1", 1680, 1680, 1, 1,  kRed,   kGreen},
    Lamp{2,  "ACS Magmeter 2", 1680, 1920, 1, 2,  kRed,   kGreen},
    Lamp{3,  "ACS Magtourqer", 1680, 2160, 1, 3,  kRed,   kGreen},
    Lamp{4,  "ACS Wheel",      1680, 2400, 1, 4,  kRed,   kGreen},
    Lamp{5,  "ACS Horizon",    1680, 2640, 1, 5,  kRed,   kGreen},
    Lamp{6,  "Transmitter 1",  3960, 1440, 1, 6,  kRed,   kGreen},
    Lamp{7,  "Transmitter 2",  3960, 1680, 1, 7,  kRed,   kGreen},
    Lamp{8,  "DAC System",     3960, 1920, 1, 8,  kRed,   kGreen},
    Lamp{9,  "No Timer Int",   3960, 2160, 1, 9,  kRed,   kGreen},
    Lamp{10, "ROM Test",       3960, 2400, 1, 10, kRed,   kGreen},
    Lamp{11, "UpQueOverfl",    3960, 2640, 1, 11, kRed,   kGreen},
    Lamp{12, "Hard Reset",     6600, 1440, 1, 12, kGreen, kRed},
    Lamp{15, "Modem 1 Freeze", 6600, 1680, 1, 15, kGreen, kRed},
    Lamp{16, "Modem 2 Freeze", 6600, 1920, 2, 0,  kGreen, kRed},
    Lamp{17, "Modem 1",        6600, 2160, 2, 1,  kRed,   kGreen},
    Lamp{18, "Modem 2",        6600, 2400, 2, 2,  kRed,   kGreen},
    Lamp{19, "Communication",  6600, 2640, 2, 3,  kRed,   kGreen},
};
// clang-format on

// Caption column of a lamp: each lamp column has its captions to its left.
constexpr int LampCaptionX(int lampX) {
    return lampX == 1680 ? 120 : lampX == 3960 ? 2760 : 5040;
}

// Status bits shown as words rather than lamps.
struct BitText {
    int box;  // TextN
    int word, bit;
    std::string_view set, clear;
};
inline constexpr std::array kBitTexts = {
    BitText{17, 1, 13, "CPU-B", "CPU-A"},
    BitText{18, 1, 14, "PS1", "PS2"},
    BitText{19, 2, 4, "timeout", "ok"},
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
    const char* caption;
    int x, y, w;
};

inline constexpr LabelPlace kLabels[] = {
    {kStatus, "Statusflags [1]",    120,  360,  1500},
    {kStatus, "Statusflags [2]",    120,  600,  1500},
    {kStatus, "RAM Bank",           5040, 360,  1150},
    {kStatus, "Attidude State",     5040, 600,  1150},
    {kStatus, "Key (Beacon)",       120,  960,  1500},
    {kStatus, "CPU Ident",          120,  3000, 1050},
    {kStatus, "Over 1 Sec",         5040, 3000, 1050},
    {kData,   "Start Data Segment", 120,  360,  1650},
    {kData,   "PIC Vector",         120,  600,  1650},
    {kData,   "Start Code Segment", 120,  840,  1650},
    {kPower,  "State",              120,  360,  1650},
    {kPower,  "Current",            120,  600,  1650},
    {kPower,  "VBatt (Volts)",      120,  840,  1650},
    {kPower,  "AH Counter",         120,  1080, 1650},
    {kPower,  "Power Supply ID",    120,  1560, 1650},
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
