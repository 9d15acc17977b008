// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The alarms of the archive's passes: each pass of a station replayed whole, its values in the
// order it heard them, through the checker a decode uses, so that a pass's alarms are those its
// log gave.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "limits/limit_checker.hpp"

namespace novarik {

struct AlarmQuery {
    std::optional<std::uint32_t> from, to;  // alarms that lasted into this span
    std::optional<std::string> station;     // else every station
    Level least = Level::Yellow;            // alarms that reached this level or above
};

struct ArchivedAlarm {
    std::string station;
    std::uint32_t passStart = 0, passEnd = 0;  // the station's pass the alarm was raised in
    Alarm alarm;                               // its frame is the archive's frame id
};

// In the order of the passes, then of the stations and the times they were raised. The
// alarms' rules point into `limits`.
std::vector<ArchivedAlarm> ArchiveAlarms(ArchiveStore& store, const Limits& limits,
                                         const AlarmQuery& query);
// The same alarms in the same order, each handed on as soon as its passes are replayed, so
// that a span of years holds only a few passes' alarms at a time; `take` returns false to
// stop.
void EachArchiveAlarm(ArchiveStore& store, const Limits& limits, const AlarmQuery& query,
                      const std::function<bool(const ArchivedAlarm&)>& take);

}  // namespace novarik
