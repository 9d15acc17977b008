// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A frame in the Simple Downlink Share Convention, as the SatNOGS DB telemetry endpoint reads
// it: form fields noradID, source, timestamp (UTC with milliseconds), frame (upper-case hex of
// the bytes after the KISS command byte), locator=longLat, longitude (8.95564E), latitude
// (49.73145N) and version.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "upload/station.hpp"

namespace novarik {

// The fields of one frame, in the order they are sent. `bytes` is the frame as received, the
// KISS command byte first; `millis` its time, ms since 1970.
std::vector<std::pair<std::string, std::string>> SidsFields(const StationSettings& station,
                                                            std::string_view bytes,
                                                            std::int64_t millis,
                                                            std::string_view version);

// The time a frame is sent with: when it was heard, where a live station kept that, else its
// satellite time.
std::int64_t SidsMillis(const OutboxFrame& f);
// "8.95564E", "49.73145N": five places, the hemisphere's letter.
std::string SidsDegrees(double degrees, char positive, char negative);

}  // namespace novarik
