// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Each hour's summary of a channel or beacon field (the `hours` table): summed up as frames are
// stored, or from the stored rows when an archive gets the table or its levels change, and
// merged into what the table holds already.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "archive/drawing_columns.hpp"
#include "archive/sql_connection.hpp"
#include "limits/limits.hpp"

namespace novarik {

// What an hour sums up: a channel (`field` 0), or a beacon field (`field` its place in
// kBeaconFields + 1, `channel` 0). Channel numbers take every value of 32 bits, texts' too.
struct HourSeries {
    std::int32_t field = 0, channel = 0;
    static HourSeries Channel(std::int32_t c) { return {0, c}; }
    static HourSeries BeaconField(std::size_t f) { return {static_cast<std::int32_t>(f) + 1, 0}; }
};

// The archive as a whole in `hours.station_id`: each frame once, whoever heard it.
inline constexpr std::int64_t kAllStations = 0;

// A value's place in its series and the value (none for a text).
struct HourPoint {
    PointOrder at;
    std::optional<double> value;
};

struct HourSum {
    std::int64_t count = 0, red = 0, yellow = 0;
    HourPoint first, last;
    std::optional<HourPoint> low, high;  // numbers only

    void Add(const HourPoint& p, Level level);
};

class HourSums {
  public:
    void Add(std::int64_t station, HourSeries series, const HourPoint& p, Level level);
    // A frame's values under its id, for the station; beacon fields judged by `limits` (a
    // sample's level came with it).
    void AddFrame(const FrameRow& frame, std::int64_t id, std::int64_t station,
                  const Limits& limits);
    std::size_t Size() const { return sums_.size(); }
    // Merges the sums into the table and forgets them (inside the caller's transaction).
    void MergeInto(SqlConnection& db);
    void Clear() { sums_.clear(); }

  private:
    // Station, field, channel, hour.
    using Key = std::tuple<std::int64_t, std::int32_t, std::int32_t, std::int64_t>;
    std::map<Key, HourSum> sums_;
};

// Sums up every stored value anew (the table emptied first), judging beacon fields by
// `limits` (a sample's level is stored with it), in bounded memory.
void FillHours(SqlConnection& db, const Limits& limits);

// The four points of each hour of a series of numbers (field $1, channel $2) over the archive
// as a whole: time, frame, place and value of each.
inline constexpr std::string_view kHourPointsSql =
    "SELECT first_time, first_frame, first_seq, first_value, low_time, low_frame, low_seq, "
    "low_value, high_time, high_frame, high_seq, high_value, last_time, last_frame, last_seq, "
    "last_value FROM hours WHERE station_id = 0 AND field = $1 AND channel = $2 AND low_value IS "
    "NOT NULL";

// Every channel summed up over the archive as kChannelsSql does over samples.
inline constexpr std::string_view kChannelsFromHoursSql =
    "SELECT channel, sum(count), min(first_time), max(last_time), min(low_value), "
    "max(high_value), (SELECT l.last_value FROM hours l WHERE l.station_id = 0 AND l.field = 0 "
    "AND l.channel = h.channel ORDER BY l.hour DESC LIMIT 1) FROM hours h WHERE station_id = 0 "
    "AND field = 0 GROUP BY channel ORDER BY channel";

// The beacon fields as BeaconRangeSql and LastBeaconSql answer them, from the hours.
std::string BeaconRangeFromHoursSql();
std::string LastBeaconFromHoursSql();

}  // namespace novarik
