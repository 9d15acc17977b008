// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMainWindow>
#include <memory>
#include <vector>

#include "archive/archive.hpp"
#include "explore/telemetry_data.hpp"
#include "formatting/output_format.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;

namespace novarik::ui {

class BeaconTableModel;
class FrameView;
class TelemetryPlot;

// The telemetry explorer: every beacon frame of a log, a live capture or an archive in a
// table, the chosen frame in a view like the main window's, and any channels plotted over
// any span of time.
class ExplorerWindow : public QMainWindow {
    Q_OBJECT
  public:
    enum class PlotFile { Png, Svg, Csv };

    explicit ExplorerWindow(const OutputFormat& format, QWidget* parent = nullptr);
    ~ExplorerWindow() override;

    // Shows a log's or a live capture's data; it may go on growing (call Refresh).
    void ShowData(std::shared_ptr<TelemetryData> data);
    // What an archive that keeps no limits of its own is judged by (default: none).
    void SetLimits(std::shared_ptr<const Limits> limits) { limits_ = std::move(limits); }
    // Opens an archive (a file or a server); on failure says why and keeps what was shown.
    bool OpenArchive(const QString& location, QString* error = nullptr);
    // The data has grown: the table, the channel list and the plot take in the new rows.
    void Refresh();
    const TelemetryData* Data() const { return data_.get(); }

    // Plots these series (by name), replacing the plotted ones.
    void PlotSeries(const QStringList& names);
    // Shows the beacon in the detail panel and selects its row.
    void ChooseBeacon(std::size_t beacon);
    // Writes the plot (PNG, SVG) or its points (CSV); returns "" or what went wrong.
    QString ExportPlot(PlotFile kind, const QString& path);

    BeaconTableModel* Table() const { return model_; }
    QTableView* TableView() const { return table_; }
    TelemetryPlot* Plot() const { return plot_; }
    FrameView& Detail() const { return *detail_; }
    QTreeWidget* Channels() const { return channels_; }
    // The alarms of the data, in time order; choosing one shows its frame and its series.
    QTreeWidget* Alarms() const { return alarms_; }
    void ChooseAlarm(std::size_t alarm);

  private:
    void BuildMenus();
    void FillChannels();
    void FillAlarms();
    // Plots plotted_, with the limits of each.
    void ShowPlotted();
    void UpdateChannelRows();
    void PlotChecked();
    // Reads what the plotted series of an archive lack: each hour's points (for a plot about to
    // show the whole range), every point where the shown range has columns narrower than an
    // hour, or every point.
    enum class Read { Hours, WhatTheRangeShows, EveryPoint };
    void Load(Read what);
    void ShowRow(const QModelIndex& index);
    void AskArchive();
    void AskExport(PlotFile kind);
    void ShowTitle();
    // A warning that names what failed and why, beside the window (not modal).
    void ShowError(const QString& what, const QString& why);
    QString ProposedExportPath(PlotFile kind) const;
    static QString ExportSuffix(PlotFile kind);
    // The shown frame again (its count grows live), or the first one left by the filter.
    void ShowCurrentRow();
    bool eventFilter(QObject* watched, QEvent* event) override;

    const OutputFormat& format_;
    std::shared_ptr<TelemetryData> data_;
    std::unique_ptr<ArchiveStore> store_;
    std::shared_ptr<const Limits> limits_;
    std::uint64_t shownGeneration_ = 0;
    std::size_t shownSeries_ = 0;
    std::vector<std::size_t> plotted_;  // indexes into data_->series
    QStringList plottedNames_;          // the user's choice, kept for the next data

    BeaconTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QLabel* detailTitle_ = nullptr;
    std::unique_ptr<FrameView> detail_;
    QTreeWidget* channels_ = nullptr;
    QTreeWidget* alarms_ = nullptr;
    QTabWidget* lists_ = nullptr;
    std::size_t shownAlarms_ = 0;
    std::vector<bool> alarmsEnded_;  // of those listed: ended, so their row stays as it is
    TelemetryPlot* plot_ = nullptr;
    QCheckBox* separate_ = nullptr;
    QLabel* readout_ = nullptr;
};

}  // namespace novarik::ui
