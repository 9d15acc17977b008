// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <qcustomplot.h>

#include <string>
#include <vector>

#include "explore/telemetry_data.hpp"

namespace novarik::ui {

class PassShading;

// Channels and beacon fields against UTC time: passes shaded, no line across the gap between
// two passes, the wheel and a Shift-drag rubber band zoom the time, dragging pans, a crosshair
// reads out time and values. Only what a pixel column can show is drawn: for each column its
// first, smallest, largest and last point, so a million points stay interactive.
class TelemetryPlot : public QCustomPlot {
    Q_OBJECT
  public:
    explicit TelemetryPlot(QWidget* parent = nullptr);
    ~TelemetryPlot() override;

    // The passes to shade; they must outlive the plot or the next call.
    void SetPasses(const std::vector<ExplorerPass>* passes);
    // The series to draw (each loaded), in their colours; a value axis each when separate.
    // With a rule for a series (rules[i], may be null), its limits are drawn as lines and its
    // points beyond them in the level's colour.
    void SetSeries(std::vector<const ExplorerSeries*> series,
                   std::vector<const LimitRule*> rules = {});
    void SetSeparateAxes(bool separate);
    // Overrides the value axis title built from the series' names and units.
    void SetValueTitle(const QString& title) { valueTitle_ = title; }

    // The time span of every shown point (or of the passes when none is shown).
    void ShowWholeRange();
    void ShowRange(double from, double to);
    bool ShowsWholeRange() const { return wholeRange_; }
    QCPRange TimeRange() const { return xAxis->range(); }
    // The series have grown: a plot showing the whole range takes in the new points.
    void Refresh();

    // Runs of drawn points without a break, of shown series i.
    int DrawnSegments(std::size_t i) const;
    // Drawn points of shown series i at that level (yellow or red), and its limit lines.
    std::size_t LevelPoints(std::size_t i, Level level) const;
    std::vector<double> LimitLines(std::size_t i) const;
    // Points of the shown series inside the shown time range, as CSV of the export format.
    std::string PointsCsv() const;
    std::size_t PointsInRange() const;
    QByteArray Png();
    QByteArray Svg();
    // The crosshair's text: time and each shown series' value nearest to it.
    QString Readout() const { return readout_; }
    // Moves the crosshair to a time (what the mouse does).
    void PointAt(double time, double value);

  signals:
    void RangeChanged();
    void ReadoutChanged(const QString& text);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void BuildAxes();
    void Redraw();
    void TimeRangeChanged(const QCPRange& range);
    void ShowCrosshair(bool shown);

    std::vector<const ExplorerSeries*> series_;
    std::vector<const LimitRule*> rules_;
    // Of each series with a rule: its yellow and red points, and its limit lines.
    struct LevelMarks {
        QCPCurve* points[2] = {nullptr, nullptr};
        std::vector<QCPItemStraightLine*> lines;
        std::vector<double> limits;
    };
    std::vector<LevelMarks> marks_;
    std::vector<QCPAxis*> valueAxes_;
    PassShading* shading_ = nullptr;
    QCPItemStraightLine* crossV_ = nullptr;
    QCPItemStraightLine* crossH_ = nullptr;
    QCPItemText* crossText_ = nullptr;
    QSharedPointer<QCPAxisTickerDateTime> ticker_;
    QString readout_;
    QString valueTitle_;
    bool separate_ = false;
    bool wholeRange_ = true;
    bool redrawing_ = false;
};

}  // namespace novarik::ui
