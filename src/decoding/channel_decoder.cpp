/*
 * Formats one channel sample, given as hex text, as a readable line. The text starts with the
 * channel number, which selects a table row; that row's rule decides how the remaining characters
 * become a value. Byte pairs are stored lowest first, so they are joined in reverse before
 * parsing.
 */
#include "decoding/channel_decoder.hpp"

#include "decoding/channel_table.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"

namespace novarik {

namespace {

// Characters first..last (from 1) of t, clipped to what t has.
std::string_view Chars(std::string_view t, std::size_t first, std::size_t last) {
    // Positions start at 1, so first must not be 0. Without this test, substr would throw for a
    // start well past the end of a short text.
    if (first > t.size()) return {};
    return t.substr(first - 1, last - first + 1);
}

// The hex digit pairs of t, given by their first character, joined in the order given.
template <std::size_t N>
std::int32_t ParsePairs(std::string_view t, const std::size_t (&firsts)[N]) {
    std::string digits;
    for (std::size_t first : firsts) digits += Chars(t, first, first + 1);
    return ParseHexText(digits);
}

}  // namespace

std::string DecodeChannel(std::string_view text, char decimalSeparator) {
    // For "D1077B0C" the pairs join as "07D1", channel 2001, and the value below as "0C7B", raw
    // 3195.
    const std::int32_t channel = ParsePairs(text, {3, 1});
    std::int64_t raw = 0;
    if (text.size() == 8) raw = ParsePairs(text, {7, 5});
    // Three value bytes are used here; characters 11 and 12 are not read. At lengths other than 8
    // and 12 raw stays 0, so a scaled rule shows just its offset.
    if (text.size() == 12) raw = ParsePairs(text, {9, 7, 5});

    const ChannelRow& row = FindChannel(channel);
    std::string value;
    switch (row.rule) {
        case ChannelRule::Decimal:
            value = DecimalText(raw);
            break;
        case ChannelRule::TwoPlace:
            value =
                TwoPlaceText(row.scale * static_cast<double>(raw) + row.offset, decimalSeparator);
            // The unit follows the number directly, so any space between them has to be part of
            // row.unit.
            value += row.unit;
            break;
        case ChannelRule::RoundedInteger:
            value = RoundedIntegerText(row.scale * static_cast<double>(raw) + row.offset);
            break;
        case ChannelRule::HexTail:
            value = text.size() > 4 ? text.substr(4) : "";
            break;
        case ChannelRule::Bytes68:
            value = " (68 bytes)";
            break;
    }

    std::string out = "Ch ";
    out += PadRight(DecimalText(static_cast<std::int64_t>(channel)), 4);
    out += ": ";
    out += row.name;
    out += ": ";
    out += value;
    return out;
}

}  // namespace novarik
