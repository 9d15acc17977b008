// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

#include "explore/beacon_view.hpp"
#include "ui/telemetry_plot.hpp"

namespace novarik::ui {

// Battery voltage of every shown beacon frame against its time, with a break between passes.
class VoltageChart : public TelemetryPlot {
    Q_OBJECT
  public:
    explicit VoltageChart(QWidget* parent = nullptr);

    void Fill(const BeaconView& beacons);

    // The rows as given: one value and one label (time of day) per beacon frame.
    const QList<float>& Values() const { return values_; }
    const QStringList& Labels() const { return labels_; }

  private:
    ExplorerSeries voltage_;
    std::vector<ExplorerPass> passes_;
    QList<float> values_;
    QStringList labels_;
};

}  // namespace novarik::ui
