// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatting/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "formatting/put_text.hpp"

namespace novarik {

namespace {

template <typename T>
char* PutFormatted(char* p, T v, std::chars_format fmt, int precision, char decimalSeparator) {
    std::array<char, 400> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, precision);
    if (ec != std::errc{}) {
        *p = '0';
        return p + 1;
    }
    for (const char* c = buf.data(); c != end; ++c) *p++ = *c == '.' ? decimalSeparator : *c;
    return p;
}

template <typename Put, typename... Args>
std::string Collect(Put put, Args... args) {
    char buf[400];
    return std::string(buf, put(buf, args...));
}

// Whole hundredths of v rounded as "%.2f" rounds, when that is plain from v * 100; values
// near a tie, or too large for the product to be exact enough, are left to to_chars.
bool HundredthsOf(double v, std::int64_t& out) {
    if (!(std::fabs(v) < 1e7)) return false;
    const double scaled = v * 100.0;
    // floor() by way of the integer part: exact at this size, and a few instructions where the
    // library's floor is a call.
    double whole = static_cast<double>(static_cast<std::int64_t>(scaled));
    if (whole > scaled) whole -= 1.0;
    const double fraction = scaled - whole;
    if (std::fabs(fraction - 0.5) < 1e-6) return false;
    out = static_cast<std::int64_t>(whole) + (fraction > 0.5 ? 1 : 0);
    return true;
}

}  // namespace

char* PutBinaryWord(char* p, std::uint16_t v) {
    static constexpr char kNibbles[16][4] = {
        {'0', '0', '0', '0'}, {'0', '0', '0', '1'}, {'0', '0', '1', '0'}, {'0', '0', '1', '1'},
        {'0', '1', '0', '0'}, {'0', '1', '0', '1'}, {'0', '1', '1', '0'}, {'0', '1', '1', '1'},
        {'1', '0', '0', '0'}, {'1', '0', '0', '1'}, {'1', '0', '1', '0'}, {'1', '0', '1', '1'},
        {'1', '1', '0', '0'}, {'1', '1', '0', '1'}, {'1', '1', '1', '0'}, {'1', '1', '1', '1'}};
    std::memcpy(p, kNibbles[v >> 12], 4);
    p[4] = '.';
    std::memcpy(p + 5, kNibbles[(v >> 8) & 15], 4);
    p[9] = ' ';
    std::memcpy(p + 10, kNibbles[(v >> 4) & 15], 4);
    p[14] = '.';
    std::memcpy(p + 15, kNibbles[v & 15], 4);
    return p + 19;
}

namespace {

[[gnu::always_inline]] inline char* PutPair(char* p, std::uint32_t u) {
    std::memcpy(p, &kDecimalPairs[2 * u], 2);
    return p + 2;
}

// u below 10,000, without leading zeros.
[[gnu::always_inline]] inline char* PutUpTo4(char* p, std::uint32_t u) {
    if (u < 10) {
        *p = static_cast<char>('0' + u);
        return p + 1;
    }
    if (u < 100) return PutPair(p, u);
    if (u < 1000) {
        *p = static_cast<char>('0' + u / 100);
        return PutPair(p + 1, u % 100);
    }
    return PutPair(PutPair(p, u / 100), u % 100);
}

}  // namespace

char* PutLargerDecimal(char* p, std::int64_t v) {
    // Channel numbers and most values have at most four digits, frame numbers and large values
    // at most eight: written straight, two at a time; the rest by to_chars.
    if (static_cast<std::uint64_t>(v) < 10000) return PutUpTo4(p, static_cast<std::uint32_t>(v));
    if (static_cast<std::uint64_t>(v) < 100000000) {
        const auto u = static_cast<std::uint32_t>(v);
        p = PutUpTo4(p, u / 10000);
        const std::uint32_t low = u % 10000;
        return PutPair(PutPair(p, low / 100), low % 100);
    }
    return std::to_chars(p, p + 20, v).ptr;
}

char* PutDecimal(char* p, double v, char decimalSeparator) {
    // Quarters (the RAM bank number) are exact: write them without the general algorithm.
    const double quarters = v * 4.0;
    if (!std::signbit(v) && v < 1e9 && quarters == std::floor(quarters)) {
        const auto q = static_cast<std::int64_t>(quarters);
        p = PutDecimal(p, q / 4);
        if (q % 4 != 0) {
            *p++ = decimalSeparator;
            p = PutText(p, q % 4 == 1 ? "25" : q % 4 == 2 ? "5" : "75");
        }
        return p;
    }
    return PutFormatted(p, v, std::chars_format::general, 15, decimalSeparator);
}

char* PutTwoPlace(char* p, double v, char decimalSeparator) {
    std::int64_t hundredths = 0;
    if (!HundredthsOf(v, hundredths)) {
        char* start = p;
        p = PutFormatted(p, v, std::chars_format::fixed, 2, decimalSeparator);
        // A value that rounds to zero has no sign.
        if (*start == '-' && std::string_view(start, p - start).find_first_of("123456789") ==
                                 std::string_view::npos) {
            std::memmove(start, start + 1, static_cast<std::size_t>(p - start - 1));
            --p;
        }
        return p;
    }
    if (hundredths < 0) {
        *p++ = '-';
        hundredths = -hundredths;
    }
    p = PutDecimal(p, hundredths / 100);
    *p++ = decimalSeparator;
    return PutPair(p, static_cast<std::uint32_t>(hundredths % 100));
}

char* PutRoundedInteger(char* p, double v) {
    if (!std::isfinite(v) || std::fabs(v) > 9e18) {
        *p = '0';
        return p + 1;
    }
    // std::round by way of the integer part (exact: v minus its integer part is exact).
    std::int64_t whole = static_cast<std::int64_t>(v);
    const double fraction = v - static_cast<double>(whole);
    if (fraction >= 0.5) ++whole;
    if (fraction <= -0.5) --whole;
    return PutDecimal(p, whole);
}

std::string DecimalText(std::int64_t v) {
    return Collect(static_cast<char* (*)(char*, std::int64_t)>(PutDecimal), v);
}

std::string DecimalText(double v, char decimalSeparator) {
    return Collect(static_cast<char* (*)(char*, double, char)>(PutDecimal), v, decimalSeparator);
}

std::string DecimalTextSingle(float v, char decimalSeparator) {
    char buf[400];
    return std::string(buf, PutFormatted(buf, v, std::chars_format::general, 7, decimalSeparator));
}

std::string TwoPlaceText(double v, char decimalSeparator) {
    return Collect(PutTwoPlace, v, decimalSeparator);
}

std::string RoundedIntegerText(double v) {
    return Collect(PutRoundedInteger, v);
}

char* PutValueText(char* out, double v) {
    return std::to_chars(out, out + kNumberTextRoom, v, std::chars_format::general, 12).ptr;
}

}  // namespace novarik
