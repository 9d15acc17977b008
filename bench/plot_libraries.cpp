// SPDX-License-Identifier: GPL-3.0-or-later
// Times the two candidate plotting libraries on one million points: Qt Charts (raster and
// OpenGL series) and QCustomPlot. Each draws the raw points and then the points thinned to
// min/max per pixel column, the way the explorer feeds its plot.
#include <qcustomplot.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "qt_timing.hpp"

namespace {

// Makes one synthetic series and takes each library through three timed steps: load and draw the
// whole range, redraw it unchanged, and zoom to the middle half. Each step ends by painting the
// widget into an image, so that painting falls inside the timing. The raw and the thinned case
// each get a new widget, which keeps one case's data out of the next. The series is only read
// after it is made, and its times must ascend, since thinning searches them and QCustomPlot is
// told they are sorted.
constexpr int kWidth = 1200;
constexpr int kHeight = 600;

struct Points {
    std::vector<double> t, v;
};

// Times are 10 apart, so a million points end at 9,999,990. The values stay between 10.9 and 13.1,
// inside the fixed axis of 10 to 14. n has to be at least 1, because callers read the first and
// last time.
Points Series(int n) {
    Points p;
    p.t.resize(static_cast<std::size_t>(n));
    p.v.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        p.t[static_cast<std::size_t>(i)] = i * 10.0;
        p.v[static_cast<std::size_t>(i)] = 12 + std::sin(i * 0.001) + 0.1 * std::sin(i * 0.37);
    }
    return p;
}

// Keeps at most two points per column, its lowest and highest, so 1200 columns give at most 2400
// points. Over the whole million a column is about 8333 wide and reduces some 833 points to 2.
Points Thinned(const Points& p, double lo, double hi, int columns) {
    Points out;
    const double width = (hi - lo) / columns;
    std::size_t i =
        static_cast<std::size_t>(std::lower_bound(p.t.begin(), p.t.end(), lo) - p.t.begin());
    for (int c = 0; c < columns && i < p.t.size(); ++c) {
        const double end = lo + (c + 1) * width;
        std::size_t mn = i, mx = i;
        std::size_t j = i;
        for (; j < p.t.size() && p.t[j] < end; ++j) {
            if (p.v[j] < p.v[mn]) mn = j;
            if (p.v[j] > p.v[mx]) mx = j;
        }
        // An empty column adds nothing, and i stays at the first point of a later one.
        if (j == i) continue;
        // The smaller index goes first, which keeps the output ascending in time. A column with
        // one point gives it twice.
        for (std::size_t k : {std::min(mn, mx), std::max(mn, mx)}) {
            out.t.push_back(p.t[k]);
            out.v.push_back(p.v[k]);
        }
        i = j;
    }
    return out;
}

using novarik::bench::Millis;

void Render(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    w.render(&painter);
}

void QtCharts(const Points& all, bool opengl) {
    for (bool thin : {false, true}) {
        QChartView view;
        view.resize(kWidth, kHeight);
        auto* chart = new QChart;
        auto* series = new QLineSeries;
        series->setUseOpenGL(opengl);
        chart->addSeries(series);
        // Comes after addSeries, because the axes are made from the series in the chart; fill
        // relies on them being there.
        chart->createDefaultAxes();
        view.setChart(chart);
        view.show();
        auto fill = [&](double lo, double hi) {
            const Points p = thin ? Thinned(all, lo, hi, kWidth) : all;
            QList<QPointF> list;
            list.reserve(static_cast<qsizetype>(p.t.size()));
            for (std::size_t i = 0; i < p.t.size(); ++i) list.append(QPointF(p.t[i], p.v[i]));
            series->replace(list);
            chart->axes(Qt::Horizontal).first()->setRange(lo, hi);
            chart->axes(Qt::Vertical).first()->setRange(10, 14);
            Render(view);
        };
        const double full = Millis([&] { fill(all.t.front(), all.t.back()); });
        const double redraw = Millis([&] { Render(view); });
        const double zoom = Millis([&] { fill(all.t.back() * 0.25, all.t.back() * 0.75); });
        std::printf("Qt Charts %-7s %-6s load+draw %8.1f ms  redraw %8.1f ms  zoom %8.1f ms\n",
                    opengl ? "OpenGL" : "raster", thin ? "thin" : "raw", full, redraw, zoom);
    }
}

void CustomPlot(const Points& all) {
    for (bool thin : {false, true}) {
        QCustomPlot plot;
        plot.resize(kWidth, kHeight);
        QCPGraph* graph = plot.addGraph();
        plot.show();
        auto fill = [&](double lo, double hi) {
            const Points p = thin ? Thinned(all, lo, hi, kWidth) : all;
            // The true says that the times are already sorted, so QCustomPlot skips its own sort.
            graph->setData(QVector<double>(p.t.begin(), p.t.end()),
                           QVector<double>(p.v.begin(), p.v.end()), true);
            plot.xAxis->setRange(lo, hi);
            plot.yAxis->setRange(10, 14);
            plot.replot(QCustomPlot::rpImmediateRefresh);
            Render(plot);
        };
        const double full = Millis([&] { fill(all.t.front(), all.t.back()); });
        const double redraw = Millis([&] {
            plot.replot(QCustomPlot::rpImmediateRefresh);
            Render(plot);
        });
        const double zoom = Millis([&] {
            if (thin) {
                fill(all.t.back() * 0.25, all.t.back() * 0.75);
            } else {
                // The graph still holds every point, so a new range is enough; the thinned case
                // must load again, since its points were chosen for the whole range.
                plot.xAxis->setRange(all.t.back() * 0.25, all.t.back() * 0.75);
                plot.replot(QCustomPlot::rpImmediateRefresh);
                Render(plot);
            }
        });
        std::printf("QCustomPlot       %-6s load+draw %8.1f ms  redraw %8.1f ms  zoom %8.1f ms\n",
                    thin ? "thin" : "raw", full, redraw, zoom);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const Points all = Series(n);
    std::printf("%d points, %dx%d pixels, platform %s\n", n, kWidth, kHeight,
                qPrintable(QGuiApplication::platformName()));
    QtCharts(all, false);
    QtCharts(all, true);
    CustomPlot(all);
    return 0;
}
