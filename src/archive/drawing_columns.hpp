#pragma once

// A series thinned to what a plot can show, from points read in any order: a database hands
// them over as they lie on disk, which is several times faster than sorting a million rows.

#include <compare>
#include <cstdint>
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
    struct Point {
        PointOrder at;
        double value = 0;
    };
    struct Column {
        bool used = false;
        Point first, last, low, high;
    };
    double from_, width_;
    std::vector<Column> columns_;  // before `from`, the spans, one past the last span, beyond
};

}  // namespace novarik
