// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <optional>

#include "live/live_source.hpp"

class QComboBox;
class QLineEdit;
class QSpinBox;
class QStackedWidget;

namespace novarik::ui {

// File, Connect to TNC: a KISS TCP server (host and port) or a serial TNC (device and baud),
// the station's call sign and the folder of the captures, remembered between starts.
class TncDialog : public QDialog {
    Q_OBJECT
  public:
    explicit TncDialog(QWidget* parent = nullptr);

    struct Choice {
        LiveEndpoint endpoint;
        QString station;
        QString folder;
    };
    // The user's choice, stored for the next start; none when cancelled.
    static std::optional<Choice> Ask(QWidget* parent);

  private:
    Choice Current() const;
    void Remember() const;

    QComboBox* kind_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QLineEdit* host_ = nullptr;
    QSpinBox* port_ = nullptr;
    QLineEdit* device_ = nullptr;
    QComboBox* baud_ = nullptr;
    QLineEdit* station_ = nullptr;
    QLineEdit* folder_ = nullptr;
};

}  // namespace novarik::ui
