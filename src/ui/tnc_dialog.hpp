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
// the station's call sign, the folder of the captures and the MQTT broker to publish to,
// remembered between starts (a password only as the name of its file).
class TncDialog : public QDialog {
    Q_OBJECT
  public:
    explicit TncDialog(QWidget* parent = nullptr);

    struct Choice {
        LiveEndpoint endpoint;
        QString station;
        QString folder;
        QString mqtt;              // the broker's URL to publish to, or empty
        QString mqttPasswordFile;  // the file of its password, or empty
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
    QLineEdit* mqtt_ = nullptr;
    QLineEdit* mqttPasswordFile_ = nullptr;
};

}  // namespace novarik::ui
