#pragma once

// Writers for the hot paths: each puts its text at p, which has room for it, and returns the
// end. They give exactly the texts of the string-returning helpers, without allocating.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "formatting/date_text.hpp"

namespace novarik {

inline char* PutText(char* p, std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    return p + t.size();
}

// "000102...FEFF": the two digits of every byte value, at twice its value.
inline constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (int b = 0; b < 256; ++b) {
        pairs[static_cast<std::size_t>(2 * b)] = kDigits[b >> 4];
        pairs[static_cast<std::size_t>(2 * b + 1)] = kDigits[b & 0x0F];
    }
    return pairs;
}();

inline char* PutHexByte(char* p, std::uint8_t b) {
    std::memcpy(p, &kHexPairs[2 * static_cast<std::size_t>(b)], 2);
    return p + 2;
}

// " 00 01 ... FF": a blank and the two digits of every byte value, in four bytes each (the
// fourth is a blank too) so that one is copied as one word.
inline constexpr auto kBlankHexBlocks = [] {
    std::array<char, 1024> blocks{};
    for (std::size_t b = 0; b < 256; ++b) {
        blocks[4 * b] = ' ';
        blocks[4 * b + 1] = kHexPairs[2 * b];
        blocks[4 * b + 2] = kHexPairs[2 * b + 1];
        blocks[4 * b + 3] = ' ';
    }
    return blocks;
}();

// " 0A": writes four characters at p (the last is left for what follows) and returns p + 3.
inline char* PutBlankHexByte(char* p, std::uint8_t b) {
    std::memcpy(p, &kBlankHexBlocks[4 * static_cast<std::size_t>(b)], 4);
    return p + 3;
}

// The lower-case form that escapes and other programs' formats use ("\x1b", "\u001b", bytea).
inline void AppendLowerHexByte(std::string& out, std::uint8_t b) {
    constexpr char kDigits[] = "0123456789abcdef";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
}

// At most 5 characters.
inline char* PutHexWord(char* p, std::uint16_t v) {
    if (v < 256) return PutHexByte(p, static_cast<std::uint8_t>(v));
    p = PutHexByte(p, static_cast<std::uint8_t>(v >> 8));
    *p++ = ' ';
    return PutHexByte(p, static_cast<std::uint8_t>(v & 0xFF));
}

// 19 characters.
char* PutBinaryWord(char* p, std::uint16_t v);

// At most 20 characters.
char* PutDecimal(char* p, std::int64_t v);

// PadRight(DecimalText(v), width): the number, then blanks up to width characters.
inline char* PutPaddedDecimal(char* p, std::int64_t v, std::ptrdiff_t width) {
    char* start = p;
    p = PutDecimal(p, v);
    while (p - start < width) *p++ = ' ';
    return p;
}

// "0000.0000 0000.0101  (05h)": 28 characters at most.
inline char* PutBinaryAndHex(char* p, std::uint16_t v) {
    p = PutHexWord(PutText(PutBinaryWord(p, v), "  ("), v);
    return PutText(p, "h)");
}

// "4660  (12 34h)": 15 characters at most.
inline char* PutDecimalAndHex(char* p, std::uint16_t v) {
    p = PutHexWord(PutText(PutDecimal(p, static_cast<std::int64_t>(v)), "  ("), v);
    return PutText(p, "h)");
}

// At most 400 characters (far fewer for the values of frames).
char* PutDecimal(char* p, double v, char decimalSeparator);
char* PutTwoPlace(char* p, double v, char decimalSeparator);
char* PutRoundedInteger(char* p, double v);

// 19 characters.
char* PutDateText(char* p, const DateTime& d, const DateFormat& format);

}  // namespace novarik
