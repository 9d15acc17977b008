// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A series thinned to what a plot can show, from points read in any order: a database hands
// them over as they lie on disk, which is several times faster than sorting a million rows.

#include <compare>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace novarik {

struct ThinnedPoints {
    std::vector<double> times, values;  // a NaN value: a break in the drawn line
};

// Where a point stands in its series: by time, then the frame it came in and its place in
// that frame (or any number that orders points of one time).
struct PointOrder {
    std::uint32_t time = 0;
    std::int64_t frame = 0, seq = 0;
    auto operator<=>(const PointOrder&) const = default;
};

// For a database that orders the values of one second by value, smallest first: a point's
// place with the value in the place of the frame.
PointOrder ValueOrder(std::uint32_t time, double value);

// The span of time whose first, smallest, largest and last points stand for it when a whole
// series is drawn from what was kept of it.
inline constexpr std::uint32_t kHourSeconds = 3600;

// About `columns` (one more at most) equal columns over [from, to], each of whole hours and
// starting on one, so that the four points kept of each hour stand for it exactly.
struct ColumnGrid {
    double from = 0, to = 0;
    int columns = 1;
};
ColumnGrid WholeHours(double from, double to, int columns);

// The first, smallest, largest and last of the points added, in series order (of equal
// values, the first). Adding a point again changes nothing.
struct DrawingBucket {
    struct Point {
        PointOrder at;
        double value = 0;
    };
    bool used = false;
    Point first, last, low, high;

    void Add(const PointOrder& at, double value);
    // The points in series order, each once.
    template <typename F>
    void ForEach(F&& f) const {
        if (!used) return;
        const Point* picks[4] = {&first, &low, &high, &last};
        if (high.at < low.at) std::swap(picks[1], picks[2]);
        const PointOrder* previous = nullptr;
        for (const Point* p : picks) {
            if (previous != nullptr && *previous == p->at) continue;
            previous = &p->at;
            f(*p);
        }
    }
};

// The bucket of each hour of a series, from points that mostly come hour by hour (an hour's
// bucket is looked up once for them).
class HourBuckets {
  public:
    HourBuckets() = default;
    HourBuckets(const HourBuckets&) = delete;  // it points into its own map
    HourBuckets& operator=(const HourBuckets&) = delete;

    void Add(const PointOrder& at, double value) {
        const std::uint32_t hour = at.time / kHourSeconds;
        if (last_ == nullptr || lastHour_ != hour) {
            last_ = &hours_[hour];
            lastHour_ = hour;
        }
        last_->Add(at, value);
    }
    const std::map<std::uint32_t, DrawingBucket>& Hours() const { return hours_; }

  private:
    std::map<std::uint32_t, DrawingBucket> hours_;
    DrawingBucket* last_ = nullptr;
    std::uint32_t lastHour_ = 0;
};

// For each of `columns` equal spans of [from, to], its first, smallest, largest and last point
// in series order, so that every spike stays visible; a point before `from` or after `to`
// stands in a column of its own (the line leaves the plot's edge toward it). A break between
// passes wider than a column is kept as a point without a value.
class DrawingColumns {
  public:
    DrawingColumns(double from, double to, int columns);
    void Add(const PointOrder& at, double value);
    ThinnedPoints Points() const;

  private:
    double from_, width_;
    std::vector<DrawingBucket> columns_;  // before `from`, the spans, one past the last, beyond
};

}  // namespace novarik
