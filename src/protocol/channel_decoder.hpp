// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "formatting/put_text.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {

// A channel text read into numbers: the one reading behind both the telemetry log's text and
// the samples handed to a run's consumers.
struct ChannelReading {
    std::int32_t channel = 0;
    std::int64_t raw = 0;  // R
    const ChannelRow* row = nullptr;
};
ChannelReading ReadChannelText(std::string_view text);
// The same for a text that is the hex of bytes (two digits a byte, at least four digits), read
// from the bytes themselves instead of the digits.
inline ChannelReading ReadChannelBytes(const std::uint8_t* b, std::size_t textLength) {
    ChannelReading r;
    r.channel = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | b[1] << 8));
    if (textLength == 8)
        r.raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2] | b[3] << 8));
    if (textLength == 12) r.raw = b[2] | b[3] << 8 | b[4] << 16;
    r.row = &FindChannel(r.channel);
    return r;
}
// The value in engineering units as the text prints it before rounding; R itself for
// channels that have no conversion.
inline double ChannelValue(const ChannelReading& reading) {
    const ChannelRow& row = *reading.row;
    if (row.rule == ChannelRule::TwoPlace || row.rule == ChannelRule::RoundedInteger)
        return row.scale * static_cast<double>(reading.raw) + row.offset;
    return static_cast<double>(reading.raw);
}

// One channel sample given as upper-case hex text ("D1077B0C") -> "Ch 2001: PCU_BAT_V: 12.75 V".
std::string DecodeChannel(std::string_view text, char decimalSeparator);

// The same text written at p, which has room for text.size() + kChannelTextExtra characters.
inline constexpr std::size_t kChannelTextExtra = 512;
char* PutDecodedChannel(char* p, std::string_view text, char decimalSeparator);
// A run's texts of channel values with their units, by channel and raw value: a channel's
// readings mostly come back to a few dozen raw values.
using ChannelValueMemo = TextMemo<16, 1024>;

namespace channel_text {

// By row of the channel table, the start of its lines, "Ch 2001: PCU_BAT_V: ", and its unit:
// the same for every line of the channel.
constexpr std::size_t kHeadBlock = 32;
struct RowTexts {
    FixedText<kHeadBlock> head;  // the line has room for more
    FixedText<8> unit;
};
constexpr auto kRowTexts = [] {
    std::array<RowTexts, kChannelTable.size()> texts{};
    for (std::size_t i = 0; i < kChannelTable.size(); ++i) {
        const ChannelRow& row = kChannelTable[i];
        // The channel number padded to four places, as every line of an unknown channel has it.
        if (row.channel < 0 || row.channel > 9999) throw "a channel number beyond four digits";
        char digits[4] = {};
        std::size_t n = 0;
        for (std::int32_t v = row.channel;; v /= 10) {
            digits[n++] = static_cast<char>('0' + v % 10);
            if (v < 10) break;
        }
        std::size_t at = 0;
        auto put = [&](std::string_view t) {
            if (at + t.size() > kHeadBlock) throw "a channel name too long for its block";
            for (char c : t) texts[i].head.text[at++] = c;
        };
        put("Ch ");
        for (std::size_t k = n; k > 0; --k) texts[i].head.text[at++] = digits[k - 1];
        for (std::size_t k = n; k < 4; ++k) texts[i].head.text[at++] = ' ';
        put(": ");
        put(row.name);
        put(": ");
        texts[i].head.length = at;
        if (row.unit.size() > texts[i].unit.text.size()) throw "a unit too long for its block";
        for (std::size_t k = 0; k < row.unit.size(); ++k) texts[i].unit.text[k] = row.unit[k];
        texts[i].unit.length = row.unit.size();
    }
    return texts;
}();

// A row's place in the channel table, for its texts and the memo's key.
inline std::size_t RowIndex(const ChannelRow& row) {
    return static_cast<std::size_t>(&row - kChannelTable.data());
}

// Only rows of the table have a unit; an unknown channel's values are decimal.
static_assert(kUnknownChannel.rule == ChannelRule::Decimal);

// The rarer parts, out of line.
char* PutCalibrated(char* p, const ChannelReading& reading, char decimalSeparator);
char* PutUnknownHead(char* p, const ChannelReading& reading);

// Both forms of the line, inlined into each: the telemetry log's hot path, down to the record
// walk.
[[gnu::always_inline]] inline char* PutReading(char* p, const ChannelReading& reading,
                                               std::string_view text, char decimalSeparator,
                                               ChannelValueMemo* memo) {
    const ChannelRow& row = *reading.row;
    if (&row != &kUnknownChannel)
        p = kRowTexts[RowIndex(row)].head.Put(p);
    else
        p = PutUnknownHead(p, reading);
    switch (row.rule) {
        case ChannelRule::Decimal:
            return PutDecimal(p, reading.raw);
        case ChannelRule::TwoPlace:
        case ChannelRule::RoundedInteger: {
            if (memo == nullptr) return PutCalibrated(p, reading, decimalSeparator);
            // The text follows from the row, the raw value and the separator.
            const std::uint64_t key = std::uint64_t{RowIndex(row)} << 40 |
                                      std::uint64_t{static_cast<unsigned char>(decimalSeparator)}
                                          << 32 |
                                      static_cast<std::uint32_t>(reading.raw);
            return memo->Put(p, key, [&reading, decimalSeparator](char* q, std::uint64_t) {
                return PutCalibrated(q, reading, decimalSeparator);
            });
        }
        case ChannelRule::HexTail:
            return text.size() > 4 ? PutText(p, text.substr(4)) : p;
        case ChannelRule::Bytes68:
            return PutText(p, " (68 bytes)");
    }
    return p;
}

}  // namespace channel_text

// The same from the text's reading, made by ReadChannelText or ReadChannelBytes; only a
// channel without a number (!HasNumber) shows the text, which others may leave empty.
[[gnu::always_inline]] inline char* PutDecodedChannel(char* p, const ChannelReading& reading,
                                                      std::string_view text, char decimalSeparator,
                                                      ChannelValueMemo& memo) {
    return channel_text::PutReading(p, reading, text, decimalSeparator, &memo);
}

}  // namespace novarik
