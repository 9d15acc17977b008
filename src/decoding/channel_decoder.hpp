#pragma once

#include <string>
#include <string_view>

namespace novarik {

// One channel sample given as upper-case hex text ("D1077B0C") -> "Ch 2001: PCU_BAT_V: 12.75 V".
std::string DecodeChannel(std::string_view text, char decimalSeparator);

// The same text written at p, which has room for text.size() + kChannelTextExtra characters.
inline constexpr std::size_t kChannelTextExtra = 512;
char* PutDecodedChannel(char* p, std::string_view text, char decimalSeparator);

}  // namespace novarik
