// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/voltage_chart.hpp"

#include <limits>

namespace novarik::ui {

// Keeps the voltages of a beacon view in one series and hands it to the plot it derives from. The
// plot is given pointers to voltage_ and passes_, so Fill empties and refills both in place, then
// sets the series again and shows the whole range.
VoltageChart::VoltageChart(QWidget* parent) : TelemetryPlot(parent) {
    // A word reads the right way up on an upright axis; a lone "V" looks like ">".
    SetValueTitle("Volts");
    QFont small = font();
    small.setPointSizeF(7.5);
    xAxis->setTickLabelFont(small);
    yAxis->setTickLabelFont(small);
    xAxis->setLabelFont(small);
    yAxis->setLabelFont(small);
    axisRect()->setAutoMargins(QCP::msAll);
    voltage_.name = "battery_voltage";
    voltage_.unit = "V";
    voltage_.loaded = true;
    SetPasses(&passes_);
    SetSeries({});
}

void VoltageChart::Fill(const BeaconView& beacons) {
    const std::size_t rows = beacons.Shown();
    values_.clear();
    labels_.clear();
    voltage_.times.clear();
    voltage_.values.clear();
    voltage_.count = 0;
    voltage_.min = voltage_.max = voltage_.last = std::nullopt;
    passes_.clear();
    for (std::size_t n = 1; n <= rows; ++n) {
        const ChartPoint& p = beacons.Point(n);
        // A short beacon keeps its row here as NaN, so values_ and labels_ stay in step, but adds
        // no point to the curve.
        const float v = p.isShort ? std::numeric_limits<float>::quiet_NaN() : p.voltage;
        const std::uint32_t t = beacons.Entry(n).Time;
        values_.append(v);
        labels_.append(QString::fromStdString(p.label));
        if (!p.isShort) voltage_.Add(t, v);
    }
    for (std::uint32_t t : voltage_.times) ExtendPasses(passes_, t);
    // Without rows no series is set at all, rather than an empty one.
    SetSeries(rows == 0 ? std::vector<const ExplorerSeries*>{}
                        : std::vector<const ExplorerSeries*>{&voltage_});
    ShowWholeRange();
}

}  // namespace novarik::ui
