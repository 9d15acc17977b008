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

namespace {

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

// Only rows of the table have a unit; an unknown channel's values are decimal.
static_assert(kUnknownChannel.rule == ChannelRule::Decimal);

// A calibrated value, with the unit of a two-place one.
char* PutCalibrated(char* p, const ChannelReading& reading, char decimalSeparator) {
    const ChannelRow& row = *reading.row;
    if (row.rule == ChannelRule::RoundedInteger) return PutRoundedInteger(p, ChannelValue(reading));
    p = PutTwoPlace(p, ChannelValue(reading), decimalSeparator);
    return kRowTexts[static_cast<std::size_t>(&row - kChannelTable.data())].unit.Put(p);
}

// Both forms of the line, inlined into each: the telemetry log's hot path.
[[gnu::always_inline]] inline char* PutReading(char* p, const ChannelReading& reading,
                                               std::string_view text, char decimalSeparator,
                                               ChannelValueMemo* memo) {
    const ChannelRow& row = *reading.row;
    const RowTexts* texts = nullptr;
    if (&row != &kUnknownChannel) {
        texts = &kRowTexts[static_cast<std::size_t>(&row - kChannelTable.data())];
        p = texts->head.Put(p);
    } else {
        p = PutText(p, "Ch ");
        p = PutPaddedDecimal(p, reading.channel, 4);
        p = PutText(p, ": ");
        p = PutText(p, row.name);
        p = PutText(p, ": ");
    }
    switch (row.rule) {
        case ChannelRule::Decimal:
            return PutDecimal(p, reading.raw);
        case ChannelRule::TwoPlace:
        case ChannelRule::RoundedInteger: {
            if (memo == nullptr) return PutCalibrated(p, reading, decimalSeparator);
            // The text follows from the row, the raw value and the separator.
            const std::uint64_t key =
                static_cast<std::uint64_t>(&row - kChannelTable.data()) << 40 |
                std::uint64_t{static_cast<unsigned char>(decimalSeparator)} << 32 |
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

}  // namespace

char* PutDecodedChannel(char* p, std::string_view text, char decimalSeparator) {
    return PutReading(p, Read(text), text, decimalSeparator, nullptr);
}

char* PutDecodedChannel(char* p, const ChannelReading& reading, std::string_view text,
                        char decimalSeparator, ChannelValueMemo& memo) {
    return PutReading(p, reading, text, decimalSeparator, &memo);
}

std::string DecodeChannel(std::string_view text, char decimalSeparator) {
    std::string out(text.size() + kChannelTextExtra, '\0');
    out.resize(static_cast<std::size_t>(PutDecodedChannel(out.data(), text, decimalSeparator) -
                                        out.data()));
    return out;
}

}  // namespace novarik
