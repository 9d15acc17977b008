#pragma once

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
// The same from the text's reading, made by ReadChannelText or ReadChannelBytes; only a
// channel without a number (!HasNumber) shows the text, which others may leave empty.
char* PutDecodedChannel(char* p, const ChannelReading& reading, std::string_view text,
                        char decimalSeparator, ChannelValueMemo& memo);

}  // namespace novarik
