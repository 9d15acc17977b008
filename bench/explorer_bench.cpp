// SPDX-License-Identifier: GPL-3.0-or-later
// The telemetry explorer's figures: a full redraw and a zoom step of a plot of a million
// samples, and the opening of an archive (by default one of 1,000 passes, made first).
//   explorer_bench [ARCHIVE]
#include <QApplication>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qt_timing.hpp"
#include "ui/beacon_table_model.hpp"
#include "ui/explorer_window.hpp"
#include "ui/telemetry_plot.hpp"

namespace {

// Times the explorer's plot, table and archive opening on made data and prints the figures, some
// beside a goal. main makes the QApplication that the widgets need, then runs three independent
// groups in turn, which share only the timer and Median. Each group prepares its data and shows
// its window before the timed lambdas start, so that a figure covers the named step. Median sorts
// its own copy and returns the upper middle value, the 8th of 15; it needs at least one value.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

using novarik::bench::Millis;

void PlotFigures() {
    // A million samples as 1,000 passes of 1,000 samples, a second apart, an orbit between.
    novarik::ExplorerSeries s;
    s.name = "PCU_BAT_V";
    s.unit = "V";
    s.loaded = true;
    std::vector<novarik::ExplorerPass> passes;
    const std::uint32_t start = 1773482400;
    // Pass p starts at start + p * 5700 and lasts 999 s, so 4701 s lie empty before the next one;
    // the last pass ends 5,695,299 s after start, well within 32 bits.
    for (int p = 0; p < 1000; ++p) {
        const std::uint32_t t0 = start + static_cast<std::uint32_t>(p) * 5700;
        passes.push_back({0, t0, t0 + 999});
        for (int i = 0; i < 1000; ++i)
            s.Add(t0 + static_cast<std::uint32_t>(i),
                  12.5 + 0.2 * std::sin(i * 0.006) + 0.01 * std::sin(i * 1.3));
    }
    novarik::ui::TelemetryPlot plot;
    plot.resize(1200, 600);
    plot.show();
    // The plot is handed pointers to passes and s; both are declared before it and so outlive it.
    plot.SetPasses(&passes);
    plot.SetSeries({&s});
    // Handles the show and resize events now, so that they don't fall into the first timing.
    QApplication::processEvents();
    std::vector<double> redraw, zoom, pan, thin, draw;
    for (int r = 0; r < 15; ++r) {
        thin.push_back(
            Millis([&] { novarik::ThinForDrawing(s, s.times.front(), s.times.back(), 1200); }));
        // The range is left alone here, unlike in the full redraw below. rpImmediateRefresh paints
        // before replot returns, so the painting is inside the timing.
        draw.push_back(Millis([&] { plot.replot(QCustomPlot::rpImmediateRefresh); }));
    }
    for (int r = 0; r < 15; ++r) {
        redraw.push_back(Millis([&] {
            plot.ShowWholeRange();
            plot.replot(QCustomPlot::rpImmediateRefresh);
        }));
        // Zoom steps of the wheel (15 % each) towards the middle, from the whole range down.
        QCPRange range = plot.TimeRange();
        double worst = 0;
        for (int step = 0; step < 10; ++step) {
            // Half of 85 % on each side of the centre: ten steps leave 0.85^10, about 20 %, of the
            // whole range.
            range = QCPRange(range.center() - range.size() * 0.425,
                             range.center() + range.size() * 0.425);
            worst = std::max(worst, Millis([&] {
                                 plot.ShowRange(range.lower, range.upper);
                                 plot.replot(QCustomPlot::rpImmediateRefresh);
                             }));
        }
        zoom.push_back(worst);
        // Shifts the range of the last zoom step later by a tenth of its width; the next round
        // starts from the whole range again.
        pan.push_back(Millis([&] {
            plot.ShowRange(range.lower + range.size() * 0.1, range.upper + range.size() * 0.1);
            plot.replot(QCustomPlot::rpImmediateRefresh);
        }));
    }
    std::printf("plot of %zu samples in %zu passes, %dx%d pixels (%s)\n", s.times.size(),
                passes.size(), plot.width(), plot.height(),
                qPrintable(QGuiApplication::platformName()));
    std::printf("  thinning alone   median %6.1f ms\n", Median(thin));
    std::printf("  drawing alone    median %6.1f ms\n", Median(draw));
    std::printf("  full redraw      median %6.1f ms  (goal < 50 ms)\n", Median(redraw));
    std::printf("  zoom step        median %6.1f ms  (slowest of 10 steps; goal < 50 ms)\n",
                Median(zoom));
    std::printf("  pan step         median %6.1f ms\n", Median(pan));
}

void TableFigures() {
    // A million beacon rows: shown, sorted by voltage, filtered by time.
    novarik::TelemetryData data;
    data.stations = {"BENCH"};
    data.beacons.resize(1000000);
    data.beaconBytes.resize(data.beacons.size() * novarik::kBeaconPrefix);
    for (std::size_t i = 0; i < data.beacons.size(); ++i) {
        auto& b = data.beacons[i];
        b.number = i + 1;
        b.time = 1773482400 + static_cast<std::uint32_t>(i) * 11;
        // 7919 and 200 share no factor, so each run of 200 rows has every value from 3000 to 3199
        // once, out of order: 3000, 3119, 3038 and so on. The sort gets unsorted input with 5000
        // rows to each value.
        b.voltageRaw = 3000 + static_cast<std::int32_t>((i * 7919) % 200);
        b.type = 0x8C;
    }
    novarik::OutputFormat format;
    novarik::ui::BeaconTableModel model(format);
    const double load = Millis([&] { model.SetData(&data); });
    const double sort =
        Millis([&] { model.sort(novarik::ui::BeaconTableModel::kVoltage, Qt::DescendingOrder); });
    const double filter = Millis([&] { model.SetFilter("2026-03-20 1"); });
    std::printf(
        "table of %zu beacon frames: shown %.1f ms, sorted %.1f ms, filtered %.1f ms (%d rows)\n",
        data.beacons.size(), load, sort, filter, model.rowCount());
}

void ArchiveFigures(std::string archive) {
    namespace fs = std::filesystem;
    // Stays empty when the caller names an archive, and so decides at the end whether there is a
    // directory to remove.
    fs::path made;
    if (archive.empty()) {
        made = fs::temp_directory_path() / ("novarik-explorer-bench-" + std::to_string(::getpid()));
        fs::create_directories(made);
        const std::string log = (made / "passes.kss").string();
        archive = (made / "archive.sqlite").string();
        // The && runs the import only after the sample log was made, so one exit status covers
        // both commands.
        const std::string make = std::string(NOVARIK_SAMPLE_PASS) + " --passes 1000 '" + log +
                                 "' && " + NOVARIK_CLI + " import --station BENCH --archive '" +
                                 archive + "' '" + log + "' >/dev/null";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "explorer_bench: could not make the archive\n");
            return;
        }
    }
    std::vector<double> open;
    std::size_t beacons = 0, passes = 0;
    // A new window each round, shown before the timing, so that each opening starts without an
    // archive loaded.
    for (int r = 0; r < 5; ++r) {
        novarik::OutputFormat format;
        novarik::ui::ExplorerWindow explorer(format);
        explorer.show();
        open.push_back(Millis([&] {
            QString error;
            if (!explorer.OpenArchive(QString::fromStdString(archive), &error))
                std::fprintf(stderr, "explorer_bench: %s\n", qPrintable(error));
            // Inside the timing, so that work the opening leaves in the event queue counts too.
            QApplication::processEvents();
        }));
        if (explorer.Data() != nullptr) {
            beacons = explorer.Data()->beacons.size();
            passes = explorer.Data()->passes.size();
        }
    }
    std::printf("archive of %zu passes, %zu beacon frames (%s)\n", passes, beacons,
                archive.c_str());
    std::printf("  explorer opening median %6.1f ms  (goal < 1000 ms)\n", Median(open));
    if (!made.empty()) fs::remove_all(made);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    PlotFigures();
    TableFigures();
    ArchiveFigures(argc > 1 ? argv[1] : "");
    return 0;
}
