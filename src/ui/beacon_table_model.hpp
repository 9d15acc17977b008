// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <string>
#include <vector>

#include "explore/telemetry_data.hpp"
#include "formatting/output_format.hpp"

namespace novarik::ui {

// Every beacon frame of the explorer's data, one row each. Sorting and filtering work on a
// list of row numbers, so a million rows sort in well under a second and show instantly.
class BeaconTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column {
        kNumber,
        kTime,
        kStation,
        kPass,
        kMode,
        kVoltage,
        kCurrent,
        kStatus1,
        kStatus2,
        kColumnCount
    };

    BeaconTableModel(const OutputFormat& format, QObject* parent = nullptr);

    // Shows data (which must outlive the model or the next call).
    void SetData(const TelemetryData* data);
    // Rows added to the data since: shown where the order and filter put them.
    void Grow();
    // Rows whose station, mode, key or UTC time contains the text (any case); empty shows all.
    void SetFilter(const QString& text);

    // The beacon (index into TelemetryData::beacons) of a shown row, and back.
    std::size_t BeaconAt(int row) const { return order_[static_cast<std::size_t>(row)]; }
    int RowOf(std::size_t beacon) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;

  private:
    bool Matches(std::size_t beacon) const;
    void Arrange();

    const OutputFormat& format_;
    const TelemetryData* data_ = nullptr;
    std::vector<std::uint32_t> order_;
    std::size_t seen_ = 0;  // beacons of data_ looked at
    QString filter_;
    std::string filterLatin1_;  // upper case: times are digits, blanks, "-" and ":"
    mutable std::vector<bool> stationMatches_;
    mutable std::vector<std::int8_t> modeMatches_;  // by key; -1 not yet known
    int sortColumn_ = -1;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};

// "Basic Boot Loader Mode, RAM2 Phase Mode" for a known key, else the key ("8C 01").
QString ModeOf(const ExplorerBeacon& b);

}  // namespace novarik::ui
