// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/channel_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "formatting/hex_text.hpp"
#include "formatting/put_text.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {

namespace {

// ParseHexText of the two-character groups of t that start at the given characters (from 1),
// joined in the order given; groups beyond the end of t are empty.
// Always inlined: it is the telemetry log's innermost step, and the compiler stops inlining
// it once a second caller appears.
template <std::size_t... Firsts>
[[gnu::always_inline]] inline std::int32_t ParsePairs(std::string_view t) {
    constexpr std::size_t kGroups = sizeof...(Firsts);
    // The walk hands over whole hex texts: read their digits directly.
    if (t.size() >= std::max({Firsts...}) + 1) {
        std::uint32_t value = 0;
        int digits = 0;  // negative when one of them is no hex digit
        auto group = [&](std::size_t first) {
            const int high = HexDigitValue(t[first - 1]);
            const int low = HexDigitValue(t[first]);
            digits |= high | low;
            value = (value << 8) | static_cast<std::uint32_t>((high & 15) << 4 | (low & 15));
        };
        (group(Firsts), ...);
        if (digits >= 0) {
            return kGroups <= 2 ? static_cast<std::int16_t>(static_cast<std::uint16_t>(value))
                                : static_cast<std::int32_t>(value);
        }
    }
    char digits[2 * kGroups];
    std::size_t n = 0;
    for (std::size_t first : {Firsts...}) {
        for (std::size_t i = first - 1; i < first + 1 && i < t.size(); ++i) digits[n++] = t[i];
    }
    return ParseHexText(std::string_view(digits, n));
}

// Inlined into the telemetry log's hot path; ReadChannelText is the same for others.
[[gnu::always_inline]] inline ChannelReading Read(std::string_view text) {
    ChannelReading r;
    r.channel = ParsePairs<3, 1>(text);
    if (text.size() == 8) r.raw = ParsePairs<7, 5>(text);
    if (text.size() == 12) r.raw = ParsePairs<9, 7, 5>(text);
    r.row = &FindChannel(r.channel);
    return r;
}

}  // namespace

ChannelReading ReadChannelText(std::string_view text) {
    return Read(text);
}

namespace channel_text {

// A calibrated value, with the unit of a two-place one.
char* PutCalibrated(char* p, const ChannelReading& reading, char decimalSeparator) {
    const ChannelRow& row = *reading.row;
    if (row.rule == ChannelRule::RoundedInteger) return PutRoundedInteger(p, ChannelValue(reading));
    p = PutTwoPlace(p, ChannelValue(reading), decimalSeparator);
    return kRowTexts[RowIndex(row)].unit.Put(p);
}

char* PutUnknownHead(char* p, const ChannelReading& reading) {
    p = PutText(p, "Ch ");
    p = PutPaddedDecimal(p, reading.channel, 4);
    p = PutText(p, ": ");
    p = PutText(p, reading.row->name);
    return PutText(p, ": ");
}

}  // namespace channel_text

char* PutDecodedChannel(char* p, std::string_view text, char decimalSeparator) {
    return channel_text::PutReading(p, Read(text), text, decimalSeparator, nullptr);
}

std::string DecodeChannel(std::string_view text, char decimalSeparator) {
    std::string out(text.size() + kChannelTextExtra, '\0');
    out.resize(static_cast<std::size_t>(PutDecodedChannel(out.data(), text, decimalSeparator) -
                                        out.data()));
    return out;
}

}  // namespace novarik
