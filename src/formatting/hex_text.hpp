#pragma once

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

// t followed by blanks up to w characters.
std::string PadRight(std::string_view t, std::size_t w);

}  // namespace novarik
