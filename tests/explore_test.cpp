// SPDX-License-Identifier: GPL-3.0-or-later
// What the window and the explorer show, gathered from real runs, and points thinned for
// drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "explore/beacon_view.hpp"
#include "explore/telemetry_data.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {

// The example pass twice over: 114 beacons, more than the window holds.
std::string TwoPasses(const test::TempDir& dir) {
    // The two copies are joined byte for byte, so the 57 beacons of one pass become 114 and beacon
    // 58 is the first one over again.
    const std::string pass = test::ReadFile(std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss");
    const std::string log = dir / "two.kss";
    test::WriteFile(log, pass + pass);
    return log;
}

TEST(BeaconView, KeepsTheFirstHundredOnOneCoreAndOnSeveral) {
    test::TempDir dir;
    const std::string log = TwoPasses(dir);
    // The same checks run for one thread and for two, so the order in which several threads finish
    // their share must not show in the view.
    for (const unsigned threads : {1u, 2u}) {
        BeaconView view;
        test::BeaconLog all;
        RunOptions options;
        options.threads = threads;
        options.textOutputs = true;
        // Both sinks hear the same run. The log keeps every beacon and so serves as the reference
        // for what the view should hold.
        options.sinks = {&view, &all};
        const RunResult result = test::Decode(log, options);
        ASSERT_EQ(result.beaconFrames, 114u);
        EXPECT_EQ(view.Count(), 114u);
        EXPECT_EQ(view.Shown(), kBeaconTableSize);
        // Beacons are numbered from 1 in the view and from 0 in the log, so n = 57 is compared
        // with beacons[56]. The four numbers take both ends of the kept hundred and the end of the
        // first copy.
        for (const std::uint64_t n : {1u, 2u, 57u, 100u}) {
            const test::BeaconLog::Kept& b = all.beacons[n - 1];
            EXPECT_EQ(view.HexDump(n), b.hexDump) << n;
            EXPECT_EQ(view.Header(n), b.characters) << n;
            EXPECT_FLOAT_EQ(view.Point(n).voltage, static_cast<float>(BatteryVoltage(b.entry)));
            EXPECT_EQ(view.Point(n).label, TimeOfDayText(b.record.time)) << n;
        }
        // A copy for the window, taken as it would be during a run.
        BeaconView shown;
        shown.CopyFrom(view);
        EXPECT_EQ(shown.Count(), 114u);
        EXPECT_EQ(shown.Header(57), view.Header(57));
    }
}

TEST(TelemetryCollector, GathersEveryBeaconAndSeries) {
    test::TempDir dir;
    const std::string log = TwoPasses(dir);
    TelemetryData data;
    TelemetryCollector collector(data, "TEST");
    RunOptions options;
    options.textOutputs = false;
    options.sinks = {&collector};
    test::Decode(log, options);
    EXPECT_EQ(data.beacons.size(), 114u);
    const ExplorerSeries* voltage = data.FindSeries("battery_voltage");
    ASSERT_NE(voltage, nullptr);
    EXPECT_EQ(voltage->times.size(), 114u);
    EXPECT_EQ(voltage->unit, "V");
    ASSERT_NE(data.FindSeries("PCU_BAT_V"), nullptr);
    EXPECT_EQ(data.stations, std::vector<std::string>{"TEST"});
}

TEST(ThinForDrawing, KeepsSpikesAndBreaksBetweenPasses) {
    ExplorerSeries s;
    for (std::uint32_t t = 0; t < 1000; ++t) s.Add(t, t == 505 ? 100.0 : 1.0);
    // A second pass a day later.
    for (std::uint32_t t = 0; t < 100; ++t) s.Add(86400 + t, 2.0);
    // Ten columns over 86,500 seconds are some 8,650 seconds wide, so the whole first pass falls
    // into one. The value at 505 is neither the first nor the last there and can only survive as
    // the column's highest.
    const ThinnedPoints p = ThinForDrawing(s, 0, 86499, 10);
    EXPECT_LT(p.times.size(), 60u);
    bool spike = false, gap = false;
    for (std::size_t i = 0; i < p.values.size(); ++i) {
        spike = spike || p.values[i] == 100.0;
        gap = gap || std::isnan(p.values[i]);
    }
    EXPECT_TRUE(spike) << "the spike stays visible";
    EXPECT_TRUE(gap) << "no line across the day between the passes";
    EXPECT_EQ(p.times.front(), 0.0);
    EXPECT_EQ(p.times.back(), 86499.0);

    // A thousand passes of ten points, an orbit apart: drawn narrower than a column, their
    // breaks are not kept and the points stay within four a column; drawn wider, each is.
    ExplorerSeries many;
    for (std::uint32_t pass = 0; pass < 1000; ++pass)
        for (std::uint32_t t = 0; t < 10; ++t) many.Add(pass * 6000 + t, 1.0 + t);
    // The last point is at 999 * 6000 + 9 = 5,994,009. Fifty columns are then about 120,000
    // seconds wide and take in some 20 passes each, while 20,000 columns are about 300 seconds
    // wide, far less than the way from one pass to the next.
    const double end = many.times.back();
    const ThinnedPoints narrow = ThinForDrawing(many, 0, end, 50);
    EXPECT_LE(narrow.times.size(), 4u * 50 + 2);
    const ThinnedPoints wide = ThinForDrawing(many, 0, end, 20000);
    // A break is a NaN, which equals nothing, itself included, so it is counted with isnan. A
    // thousand passes have 999 breaks between them.
    EXPECT_EQ(std::count_if(wide.values.begin(), wide.values.end(),
                            [](double v) { return std::isnan(v); }),
              999);
}

TEST(DrawingColumns, PointsInAnyOrderAreThinnedAlike) {
    // Noise with repeated values and several points a second, a spike, and a break.
    std::vector<std::pair<PointOrder, double>> points;
    // A fixed seed and unsigned arithmetic, which wraps, give the same noise in each run.
    std::uint32_t seed = 12345;
    for (std::int64_t i = 0; i < 3000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Three points share each second, and i in the order tells them apart. Point 2000 is at
        // 666 and point 2001 at 5667, which makes the break; the last is at 5999, still inside the
        // range of 0 to 6000.
        const std::uint32_t t = static_cast<std::uint32_t>(i / 3 + (i > 2000 ? 5000 : 0));
        points.push_back({PointOrder{t, i, i % 3}, i == 1500 ? 99.0 : (seed >> 16) % 7});
    }
    auto thin = [](const std::vector<std::pair<PointOrder, double>>& p, int columns) {
        DrawingColumns c(0, 6000, columns);
        for (const auto& [at, v] : p) c.Add(at, v);
        return c.Points();
    };
    auto shuffled = points;
    std::reverse(shuffled.begin(), shuffled.end());
    // Points now run from 1765 down to 0 and then from 2999 down to 1766, so neither end comes
    // first and the break is met from the wrong side.
    std::rotate(shuffled.begin(), shuffled.begin() + 1234, shuffled.end());
    for (int columns : {1, 13, 400}) {
        const ThinnedPoints a = thin(points, columns), b = thin(shuffled, columns);
        EXPECT_EQ(a.times, b.times) << columns;
        ASSERT_EQ(a.values.size(), b.values.size()) << columns;
        // Values are compared one by one because a NaN at the same place in both is a match, which
        // comparing whole vectors would refuse.
        for (std::size_t i = 0; i < a.values.size(); ++i)
            EXPECT_TRUE(a.values[i] == b.values[i] ||
                        (std::isnan(a.values[i]) && std::isnan(b.values[i])))
                << columns << " point " << i;
        EXPECT_TRUE(std::is_sorted(a.times.begin(), a.times.end()));
        EXPECT_NE(std::find(a.values.begin(), a.values.end(), 99.0), a.values.end());
        // The bound is 13 points for one column, 61 for 13 and 1,609 for 400.
        EXPECT_LE(a.times.size(), 4u * columns + 8u + 1u);
    }
}

}  // namespace
}  // namespace novarik
