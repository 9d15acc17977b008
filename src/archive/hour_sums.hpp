// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Each hour's summary of a channel or beacon field (the `hours` table): summed up as frames are
// stored, or from the stored rows when an archive gets the table or its levels change, and
// merged into what the table holds already.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "archive/drawing_columns.hpp"
#include "archive/sql_connection.hpp"
#include "limits/limits.hpp"

namespace novarik {

// What an hour sums up: a channel (`field` 0), or a beacon field (`field` its stored id,
// `channel` 0). Channel numbers take every value of 32 bits, texts' too.
struct HourSeries {
    std::int32_t field = 0, channel = 0;
    static HourSeries Channel(std::int32_t c) { return {0, c}; }
    // By the field's place in kBeaconFields.
    static HourSeries BeaconField(std::size_t f) { return {kBeaconFields[f].storedId, 0}; }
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
    // The limits beacon fields are judged by from now on (a sample's level comes with it);
    // they must outlive the frames added.
    void JudgeBy(const Limits& limits);
    // A frame's values under its id, for the station.
    void AddFrame(const FrameRow& frame, std::int64_t id, std::int64_t station);
    // A beacon's fields (in the order of kBeaconFields), judged where its layout is known.
    void AddBeacon(std::int64_t station, const PointOrder& at, std::int64_t layout,
                   const std::array<double, kBeaconValueCount>& values);
    std::size_t Size() const { return sums_.size(); }
    // Merges the sums into the table and forgets them (inside the caller's transaction).
    void MergeInto(SqlConnection& db);
    void Clear() { sums_.clear(); }

  private:
    struct Key {
        std::int64_t station;
        std::int32_t field, channel;
        std::int64_t hour;
        auto operator<=>(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = static_cast<std::uint64_t>(k.hour) * 0x9E3779B97F4A7C15ULL;
            h ^= (static_cast<std::uint64_t>(k.station) << 40) ^
                 (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.channel)) << 8) ^
                 static_cast<std::uint64_t>(k.field);
            return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ULL >> 13);
        }
    };
    std::unordered_map<Key, HourSum, KeyHash> sums_;
    std::array<const LimitRule*, kBeaconValueCount> fieldRules_{};  // of JudgeBy's limits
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
