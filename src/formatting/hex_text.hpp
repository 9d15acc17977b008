// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace novarik {

// Two upper-case hex digits: 10 -> "0A".
std::string HexByte(std::uint8_t b);

// One byte ("05", "FF") below 256, two bytes high first with a blank ("01 2C") above.
std::string HexWord(std::uint16_t v);

// "0000.0000 0000.0101" for 5.
std::string BinaryWord(std::uint16_t v);

// "0000.0000 0000.0101  (05h)" and "4660  (12 34h)": a word in binary or decimal, then in hex.
std::string BinaryAndHexText(std::uint16_t v);
std::string DecimalAndHexText(std::uint16_t v);

// Leading hex digits of t. One to four digits are a signed 16-bit quantity ("FFFF" -> -1);
// five to eight digits are a 32-bit quantity, positive for 0x8000..0xFFFF ("008000" -> 32768).
std::int32_t ParseHexText(std::string_view t);

// The value of a hex digit (either case), or -1.
inline constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
    std::array<std::int8_t, 256> values{};
    for (int c = 0; c < 256; ++c) {
        values[static_cast<std::size_t>(c)] =
            c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
            : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
            : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                                   : std::int8_t{-1};
    }
    return values;
}();
inline int HexDigitValue(char c) {
    return kHexDigitValues[static_cast<unsigned char>(c)];
}

// t followed by blanks up to w characters.
std::string PadRight(std::string_view t, std::size_t w);

}  // namespace novarik
