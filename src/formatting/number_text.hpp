#pragma once

#include <cstdint>
#include <string>

namespace novarik {

// The number texts of every output. They never consult the C locale: the decimal
// separator is a parameter so that a host can pass the user's and tests can fix it.

// "-12", "0", "65535".
std::string DecimalText(std::int64_t v);

// Shortest form with at most 15 significant digits, no trailing zeros ("2.25", "3").
std::string DecimalText(double v, char decimalSeparator);

// Same for a single-precision value, at most 7 significant digits.
std::string DecimalTextSingle(float v, char decimalSeparator);

// Rounded to two places as "%.2f" rounds; never "-0.00".
std::string TwoPlaceText(double v, char decimalSeparator);

// Nearest integer, ties away from zero.
std::string RoundedIntegerText(double v);

}  // namespace novarik
