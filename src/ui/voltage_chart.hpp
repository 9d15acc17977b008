#pragma once

#include <QList>
#include <QString>
#include <QtCharts/QChartView>

#include "decoding/program_state.hpp"

class QLineSeries;
class QCategoryAxis;
class QValueAxis;

namespace novarik::ui {

// Battery voltage of every shown beacon frame, a row per frame, labelled with its time of day.
class VoltageChart : public QChartView {
    Q_OBJECT
  public:
    explicit VoltageChart(QWidget* parent = nullptr);

    void Fill(const ProgramState& state);

    // The rows as given: one value and one label per beacon frame.
    const QList<float>& Values() const { return values_; }
    const QStringList& Labels() const { return labels_; }

  private:
    void ShowPointTip(const QPointF& point, bool state);

    QLineSeries* series_;
    QCategoryAxis* timeAxis_;
    QValueAxis* voltAxis_;
    QList<float> values_;
    QStringList labels_;
    char decimalSeparator_ = '.';
};

}  // namespace novarik::ui
