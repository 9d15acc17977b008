// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a beacon's key and status words mean: the satellite's modes, and for each status bit
// its name and which of its states is trouble, for whatever shows or judges a beacon.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace novarik {

struct ModeName {
    std::uint8_t type, mode;  // the key's two bytes
    std::string_view text;
};
inline constexpr std::array kModeNames = {
    ModeName{0x8C, 0x00, "Basic Boot Loader Mode, RAM2 Phase Mode"},
    ModeName{0x8C, 0x02, "BBS Store & Forward Mode, ROM Phase Mode"},
};

// The mode a key stands for; none for a key without a known mode.
constexpr std::optional<std::string_view> ModeOf(std::uint8_t type, std::uint8_t mode) {
    for (const ModeName& m : kModeNames)
        if (m.type == type && m.mode == mode) return m.text;
    return std::nullopt;
}

// Which state of a status bit means the satellite is not well.
enum class Trouble { WhenSet, WhenClear, Never };

// One status bit: word 1 is Status1, bit 0 the least significant. A bit shown as words has a
// word for each state.
struct StatusBit {
    std::string_view name;
    int word, bit;
    Trouble trouble;
    std::string_view setText = {}, clearText = {};
};

// clang-format off
inline constexpr std::array kStatusBits = {
    StatusBit{"OneSCC",          1, 0,  Trouble::WhenSet},
    StatusBit{"ACS Magmeter 1",  1, 1,  Trouble::WhenSet},
    StatusBit{"ACS Magmeter 2",  1, 2,  Trouble::WhenSet},
    StatusBit{"ACS Magtourqer",  1, 3,  Trouble::WhenSet},
    StatusBit{"ACS Wheel",       1, 4,  Trouble::WhenSet},
    StatusBit{"ACS Horizon",     1, 5,  Trouble::WhenSet},
    StatusBit{"Transmitter 1",   1, 6,  Trouble::WhenSet},
    StatusBit{"Transmitter 2",   1, 7,  Trouble::WhenSet},
    StatusBit{"DAC System",      1, 8,  Trouble::WhenSet},
    StatusBit{"No Timer Int",    1, 9,  Trouble::WhenSet},
    StatusBit{"ROM Test",        1, 10, Trouble::WhenSet},
    StatusBit{"UpQueOverfl",     1, 11, Trouble::WhenSet},
    StatusBit{"Hard Reset",      1, 12, Trouble::WhenClear},
    StatusBit{"CPU Ident",       1, 13, Trouble::Never, "CPU-B", "CPU-A"},
    StatusBit{"Power Supply ID", 1, 14, Trouble::Never, "PS1", "PS2"},
    StatusBit{"Modem 1 Freeze",  1, 15, Trouble::WhenClear},
    StatusBit{"Modem 2 Freeze",  2, 0,  Trouble::WhenClear},
    StatusBit{"Modem 1",         2, 1,  Trouble::WhenSet},
    StatusBit{"Modem 2",         2, 2,  Trouble::WhenSet},
    StatusBit{"Communication",   2, 3,  Trouble::WhenSet},
    StatusBit{"Over 1 Sec",      2, 4,  Trouble::Never, "timeout", "ok"},
};
// clang-format on

constexpr bool IsSet(const StatusBit& b, std::uint16_t status1, std::uint16_t status2) {
    return (((b.word == 1 ? status1 : status2) >> b.bit) & 1) != 0;
}

// The bit of a word, by its place.
constexpr const StatusBit& StatusBitAt(int word, int bit) {
    for (const StatusBit& b : kStatusBits)
        if (b.word == word && b.bit == bit) return b;
    throw "no such status bit";  // a constant expression that names a missing bit fails to build
}

}  // namespace novarik
