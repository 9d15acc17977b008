// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace novarik {

// The number texts of every output. They never consult the C locale: the decimal
// separator is a parameter so that a host can pass the user's and tests can fix it.

// "00".."99": the two digits of every value below 100, at twice its value.
inline constexpr auto kDecimalPairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// "-12", "0", "65535".
std::string DecimalText(std::int64_t v);

// Shortest form with at most 15 significant digits, no trailing zeros ("2.25", "3").
std::string DecimalText(double v, char decimalSeparator);

// Same for a single-precision value, at most 7 significant digits.
std::string DecimalTextSingle(float v, char decimalSeparator);

// Rounded to two places as "%.2f" rounds; never "-0.00".
std::string TwoPlaceText(double v, char decimalSeparator);

// A value as the exports, queries and live lines write it: twelve significant digits (the
// calibrations' arithmetic leaves binary noise beyond them, 12.645710300000001), the shortest
// text that has them. Writes at most kNumberTextRoom characters; returns the end.
inline constexpr std::size_t kNumberTextRoom = 32;
char* PutValueText(char* out, double v);

// Nearest integer, ties away from zero.
std::string RoundedIntegerText(double v);

}  // namespace novarik
