#include "formatting/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace novarik {

namespace {

template <typename T>
std::string Format(T v, std::chars_format fmt, int precision, char decimalSeparator) {
    std::array<char, 128> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, precision);
    if (ec != std::errc{}) return "0";
    std::string s(buf.data(), end);
    for (char& c : s) {
        if (c == '.') c = decimalSeparator;
    }
    return s;
}

}  // namespace

std::string DecimalText(std::int64_t v) {
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    (void)ec;
    return std::string(buf.data(), end);
}

std::string DecimalText(double v, char decimalSeparator) {
    return Format(v, std::chars_format::general, 15, decimalSeparator);
}

std::string DecimalTextSingle(float v, char decimalSeparator) {
    return Format(v, std::chars_format::general, 7, decimalSeparator);
}

std::string TwoPlaceText(double v, char decimalSeparator) {
    std::string s = Format(v, std::chars_format::fixed, 2, decimalSeparator);
    if (!s.empty() && s[0] == '-' && s.find_first_of("123456789") == std::string::npos)
        s.erase(0, 1);
    return s;
}

std::string RoundedIntegerText(double v) {
    if (!std::isfinite(v)) return "0";
    return DecimalText(static_cast<std::int64_t>(std::round(v)));
}

}  // namespace novarik
