#include "ui/voltage_chart.hpp"

#include <QCursor>
#include <QToolTip>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>

#include "formatting/number_text.hpp"

namespace novarik::ui {

namespace {
// More time labels than this crowd the axis into an unreadable band.
constexpr int kMaxTimeLabels = 10;
}  // namespace

VoltageChart::VoltageChart(QWidget* parent)
    : QChartView(parent),
      series_(new QLineSeries),
      timeAxis_(new QCategoryAxis),
      voltAxis_(new QValueAxis) {
    auto* chart = new QChart;
    chart->legend()->hide();
    chart->setBackgroundRoundness(0);
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->addSeries(series_);
    series_->setPointsVisible(true);
    series_->setColor(QColor(0, 0, 160));
    timeAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    timeAxis_->setTitleText("UTC");
    voltAxis_->setTitleText("V");
    voltAxis_->setLabelFormat("%.2f");
    QFont axisFont = font();
    axisFont.setPointSizeF(7.5);
    timeAxis_->setLabelsFont(axisFont);
    voltAxis_->setLabelsFont(axisFont);
    timeAxis_->setTitleFont(axisFont);
    voltAxis_->setTitleFont(axisFont);
    chart->addAxis(timeAxis_, Qt::AlignBottom);
    chart->addAxis(voltAxis_, Qt::AlignLeft);
    series_->attachAxis(timeAxis_);
    series_->attachAxis(voltAxis_);
    setChart(chart);
    setRenderHint(QPainter::Antialiasing);
    connect(series_, &QLineSeries::hovered, this, &VoltageChart::ShowPointTip);
}

void VoltageChart::Fill(const ProgramState& state) {
    const std::size_t rows = state.ShownFrames();
    decimalSeparator_ = state.Format.decimalSeparator;
    values_.clear();
    labels_.clear();
    QList<QPointF> points;
    for (std::size_t i = 0; i < rows; ++i) {
        values_.append(state.ChartPoints[i].voltage);
        labels_.append(QString::fromStdString(state.ChartPoints[i].label));
        points.append(QPointF(static_cast<double>(i + 1), state.ChartPoints[i].voltage));
    }
    series_->replace(points);

    for (const QString& label : timeAxis_->categoriesLabels()) timeAxis_->remove(label);
    if (rows == 0) {
        timeAxis_->setRange(0, 1);
        voltAxis_->setRange(0, 1);
        return;
    }
    // The axis takes each label once, so a repeated time gets an invisible mark.
    const int step =
        std::max(1, static_cast<int>(std::ceil(static_cast<double>(rows) / kMaxTimeLabels)));
    QStringList used;
    for (std::size_t i = 0; i < rows; i += static_cast<std::size_t>(step)) {
        QString label = labels_[static_cast<qsizetype>(i)];
        while (used.contains(label)) label += QChar(0x200B);
        used.append(label);
        timeAxis_->append(label, static_cast<double>(i + 1));
    }
    timeAxis_->setRange(0.5, static_cast<double>(rows) + 0.5);
    const auto [lo, hi] = std::minmax_element(values_.begin(), values_.end());
    const double pad = std::max(0.05, (*hi - *lo) * 0.1);
    voltAxis_->setRange(*lo - pad, *hi + pad);
    voltAxis_->applyNiceNumbers();
}

void VoltageChart::ShowPointTip(const QPointF& point, bool state) {
    if (!state) {
        QToolTip::hideText();
        return;
    }
    const int row = static_cast<int>(std::lround(point.x()));
    if (row < 1 || row > values_.size()) return;
    QToolTip::showText(
        QCursor::pos(),
        QStringLiteral("Frame #%1  %2 UTC  %3 V")
            .arg(row)
            .arg(labels_[row - 1])
            .arg(QString::fromStdString(TwoPlaceText(values_[row - 1], decimalSeparator_))),
        this);
}

}  // namespace novarik::ui
