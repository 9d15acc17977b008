#pragma once

#include <string>
#include <string_view>

namespace novarik {

struct ChannelRow;

// A channel text read into numbers: the one reading behind both the telemetry log's text and
// the samples handed to a run's consumers.
struct ChannelReading {
    std::int32_t channel = 0;
    std::int64_t raw = 0;  // R
    const ChannelRow* row = nullptr;
};
ChannelReading ReadChannelText(std::string_view text);
// The value in engineering units as the text prints it before rounding; R itself for
// channels that have no conversion.
double ChannelValue(const ChannelReading& reading);

// One channel sample given as upper-case hex text ("D1077B0C") -> "Ch 2001: PCU_BAT_V: 12.75 V".
std::string DecodeChannel(std::string_view text, char decimalSeparator);

// The same text written at p, which has room for text.size() + kChannelTextExtra characters.
inline constexpr std::size_t kChannelTextExtra = 512;
char* PutDecodedChannel(char* p, std::string_view text, char decimalSeparator);

}  // namespace novarik
