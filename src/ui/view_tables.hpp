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

}  // namespace novarik::ui
