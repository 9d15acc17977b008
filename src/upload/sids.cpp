// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/sids.hpp"

#include <cmath>
#include <cstdio>

#include "formatting/date_text.hpp"
#include "formatting/hex_text.hpp"

namespace novarik {

// Turns a frame's time and bytes, with the station's settings, into the text fields of one upload.
// Satellite time is in seconds and is widened to 64 bits before the multiplication, as 1000000000
// s in milliseconds would overflow 32.
std::int64_t SidsMillis(const OutboxFrame& f) {
    return f.heardAt.value_or(std::int64_t{f.time} * 1000);
}

// The letter carries the sign: -8.95564 with 'E' and 'W' gives "8.95564W", and zero takes the
// positive letter.
std::string SidsDegrees(double degrees, char positive, char negative) {
    char text[32];
    std::snprintf(text, sizeof text, "%.5f%c", std::abs(degrees),
                  degrees < 0 ? negative : positive);
    return text;
}

std::vector<std::pair<std::string, std::string>> SidsFields(const StationSettings& station,
                                                            std::string_view bytes,
                                                            std::int64_t millis,
                                                            std::string_view version) {
    std::string hex;
    // Starts at 1 to leave out the KISS command byte; an empty frame or a lone command byte gives
    // empty hex.
    for (std::size_t i = 1; i < bytes.size(); ++i)
        hex += HexByte(static_cast<std::uint8_t>(bytes[i]));
    return {
        {"noradID", std::to_string(station.noradId.value_or(0))},
        {"source", station.source.value_or("")},
        {"timestamp", IsoTimeMillis(millis)},
        {"frame", hex},
        {"locator", "longLat"},
        {"longitude", SidsDegrees(station.longitude.value_or(0), 'E', 'W')},
        {"latitude", SidsDegrees(station.latitude.value_or(0), 'N', 'S')},
        {"version", std::string(version)},
    };
}

}  // namespace novarik
