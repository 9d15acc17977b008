// SPDX-License-Identifier: GPL-3.0-or-later
#include "archive/drawing_columns.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

#include "archive/archive.hpp"
#include "protocol/records.hpp"

namespace novarik {

PointOrder ValueOrder(std::uint32_t time, double value) {
    // The bits of a double, turned so that integers compare as the numbers do.
    const auto bits = std::bit_cast<std::int64_t>(value);
    return PointOrder{time, bits < 0 ? bits ^ INT64_MAX : bits, 0};
}

ColumnGrid WholeHours(double from, double to, int columns) {
    constexpr double kHour = kHourSeconds;
    ColumnGrid g;
    g.from = std::floor(from / kHour) * kHour;
    const double width =
        std::max(1.0, std::ceil((to - g.from) / std::max(columns, 1) / kHour)) * kHour;
    // One column more than whole ones hold: `to` itself inside the last.
    g.columns = static_cast<int>(std::floor((to - g.from) / width)) + 1;
    g.to = g.from + g.columns * width;
    return g;
}

DrawingColumns::DrawingColumns(double from, double to, int columns)
    : from_(from),
      width_((to - from) / std::max(columns, 1)),
      columns_(static_cast<std::size_t>(std::max(columns, 1)) + 3) {}

void DrawingColumns::Add(const PointOrder& at, double value) {
    std::size_t k = 0;
    if (at.time >= from_) {
        // A point at `to` itself falls one past the last span, as it did when drawn in order.
        const double span = (at.time - from_) / width_;  // not negative: truncation floors it
        k = span < static_cast<double>(columns_.size() - 2) ? static_cast<std::size_t>(span) + 1
                                                            : columns_.size() - 1;
    }
    columns_[k].Add(at, value);
}

void DrawingBucket::Add(const PointOrder& at, double value) {
    const Point p{at, value};
    if (!used) {
        *this = DrawingBucket{true, p, p, p, p};
        return;
    }
    if (at < first.at) first = p;
    if (last.at < at) last = p;
    // Of equal values, the first in series order.
    if (value < low.value || (value == low.value && at < low.at)) low = p;
    if (value > high.value || (value == high.value && at < high.at)) high = p;
}

ThinnedPoints DrawingColumns::Points() const {
    ThinnedPoints out;
    // A break narrower than a column cannot be seen, and would add points beyond the columns'.
    const double gap = std::max<double>(kPassGapSeconds, width_);
    for (const DrawingBucket& c : columns_)
        c.ForEach([&](const DrawingBucket::Point& p) {
            if (!out.times.empty() && p.at.time - out.times.back() > gap) {
                out.times.push_back(out.times.back());
                out.values.push_back(std::nan(""));
            }
            out.times.push_back(p.at.time);
            out.values.push_back(p.value);
        });
    return out;
}

}  // namespace novarik
