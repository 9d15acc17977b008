#include "archive/drawing_columns.hpp"

#include <algorithm>
#include <cmath>

#include "archive/archive.hpp"

namespace novarik {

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
    Column& c = columns_[k];
    const Point p{at, value};
    if (!c.used) {
        c = Column{true, p, p, p, p};
        return;
    }
    if (at < c.first.at) c.first = p;
    if (c.last.at < at) c.last = p;
    // Of equal values, the first in series order.
    if (value < c.low.value || (value == c.low.value && at < c.low.at)) c.low = p;
    if (value > c.high.value || (value == c.high.value && at < c.high.at)) c.high = p;
}

ThinnedPoints DrawingColumns::Points() const {
    ThinnedPoints out;
    // A break narrower than a column cannot be seen, and would add points beyond the columns'.
    const double gap = std::max<double>(kPassGapSeconds, width_);
    for (const Column& c : columns_) {
        if (!c.used) continue;
        const Point* picks[4] = {&c.first, &c.low, &c.high, &c.last};
        if (c.high.at < c.low.at) std::swap(picks[1], picks[2]);
        const PointOrder* previous = nullptr;
        for (const Point* p : picks) {
            if (previous != nullptr && *previous == p->at) continue;
            previous = &p->at;
            if (!out.times.empty() && p->at.time - out.times.back() > gap) {
                out.times.push_back(out.times.back());
                out.values.push_back(std::nan(""));
            }
            out.times.push_back(p->at.time);
            out.values.push_back(p->value);
        }
    }
    return out;
}

}  // namespace novarik
