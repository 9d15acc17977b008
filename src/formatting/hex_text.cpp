#include "formatting/hex_text.hpp"

#include "formatting/put_text.hpp"

namespace novarik {

std::string HexByte(std::uint8_t b) {
    std::string s;
    AppendHexByte(s, b);
    return s;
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
