#include "formatting/hex_text.hpp"

namespace novarik {

std::string HexByte(std::uint8_t b) {
    std::string s;
    AppendHexByte(s, b);
    return s;
}

std::string HexWord(std::uint16_t v) {
    std::string s;
    if (v < 256) {
        AppendHexByte(s, static_cast<std::uint8_t>(v));
    } else {
        AppendHexByte(s, static_cast<std::uint8_t>(v >> 8));
        s.push_back(' ');
        AppendHexByte(s, static_cast<std::uint8_t>(v & 0xFF));
    }
    return s;
}

std::string BinaryWord(std::uint16_t v) {
    std::string s;
    s.reserve(19);
    for (int bit = 15; bit >= 0; --bit) {
        s.push_back((v >> bit) & 1 ? '1' : '0');
        if (bit == 12 || bit == 4) s.push_back('.');
        if (bit == 8) s.push_back(' ');
    }
    return s;
}

namespace {
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::int32_t ParseHexText(std::string_view t) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (char c : t) {
        int d = HexDigitValue(c);
        if (d < 0) break;
        value = (value << 4) | static_cast<std::uint32_t>(d);
        ++digits;
    }
    if (digits <= 4) return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
    return static_cast<std::int32_t>(value);
}

std::string PadRight(std::string_view t, std::size_t w) {
    std::string s(t);
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s;
}

}  // namespace novarik
