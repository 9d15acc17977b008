// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatting/hex_text.hpp"

#include "formatting/put_text.hpp"

namespace novarik {

// Gives the hex, binary and decimal writers a string form, each by way of a small stack buffer and
// the end pointer the writer returns, and reads hex text back into a number.
std::string HexByte(std::uint8_t b) {
    char buf[2];
    return std::string(buf, PutHexByte(buf, b));
}

std::string HexWord(std::uint16_t v) {
    char buf[5];
    return std::string(buf, PutHexWord(buf, v));
}

std::string BinaryWord(std::uint16_t v) {
    char buf[19];
    return std::string(buf, PutBinaryWord(buf, v));
}

std::string BinaryAndHexText(std::uint16_t v) {
    char buf[32];
    return std::string(buf, PutBinaryAndHex(buf, v));
}

std::string DecimalAndHexText(std::uint16_t v) {
    char buf[32];
    return std::string(buf, PutDecimalAndHex(buf, v));
}

std::int32_t ParseHexText(std::string_view t) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (char c : t) {
        int d = HexDigitValue(c);
        // The first character that is no hex digit ends the number: "12G4" gives 18, and a text
        // without leading digits gives 0.
        if (d < 0) break;
        value = (value << 4) | static_cast<std::uint32_t>(d);
        ++digits;
    }
    // Leading zeros count as digits, so the length of the text, not its value, decides about the
    // sign.
    if (digits <= 4) return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
    return static_cast<std::int32_t>(value);
}

std::string PadRight(std::string_view t, std::size_t w) {
    std::string s(t);
    // A text already w long or longer stays whole; the test also keeps the unsigned subtraction
    // from wrapping.
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s;
}

}  // namespace novarik
