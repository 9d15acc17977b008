// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tnc_dialog.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>

#include "session/station_session.hpp"

namespace novarik::ui {

namespace {
// Builds a form whose fields start from the values kept under "tnc/" in QSettings, and turns what
// the user leaves in them into a Choice. Ask is the way in: it runs the dialog and, once accepted,
// stores the fields with Remember before it returns them through Current; cancelling writes
// nothing. The constructor and Remember must use the same keys, or a field falls back to its
// default at the next start.
constexpr int kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
}

TncDialog::TncDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Connect to TNC");
    QSettings settings;
    auto* form = new QFormLayout(this);

    kind_ = new QComboBox(this);
    // The order is relied on below: index 0 is TCP and 1 is serial, for the pages, the stored
    // "tnc/serial" flag and Current.
    kind_->addItems({"KISS over TCP (software modem, gr-satellites)", "Serial TNC"});
    form->addRow("&Connection:", kind_);

    pages_ = new QStackedWidget(this);
    auto* tcp = new QWidget(pages_);
    auto* tcpForm = new QFormLayout(tcp);
    tcpForm->setContentsMargins(0, 0, 0, 0);
    host_ = new QLineEdit(settings.value("tnc/host", "localhost").toString(), tcp);
    port_ = new QSpinBox(tcp);
    // The range goes first: a spin box clamps to its present range, by default 0 to 99, so 8001
    // set before it would become 99.
    port_->setRange(1, 65535);
    port_->setValue(settings.value("tnc/port", 8001).toInt());
    tcpForm->addRow("&Host:", host_);
    tcpForm->addRow("&Port:", port_);
    auto* serial = new QWidget(pages_);
    auto* serialForm = new QFormLayout(serial);
    serialForm->setContentsMargins(0, 0, 0, 0);
    device_ = new QLineEdit(settings.value("tnc/device", "/dev/ttyUSB0").toString(), serial);
    baud_ = new QComboBox(serial);
    // The rate is kept as the item's data too, so Current and Remember take a number and not the
    // shown text.
    for (int b : kBauds) baud_->addItem(QString::number(b), b);
    // Selects the item with this text; a stored rate that is not in kBauds matches none and leaves
    // the first, 1200, selected.
    baud_->setCurrentText(settings.value("tnc/baud", 9600).toString());
    serialForm->addRow("&Device:", device_);
    serialForm->addRow("&Baud:", baud_);
    // Added in the order of kind_'s items, whose index picks the page directly.
    pages_->addWidget(tcp);
    pages_->addWidget(serial);
    form->addRow(pages_);
    // Connected before the stored kind is set, so that restoring "Serial TNC" also turns the page;
    // the other way round the TCP fields would stay in view.
    connect(kind_, &QComboBox::currentIndexChanged, pages_, &QStackedWidget::setCurrentIndex);
    kind_->setCurrentIndex(settings.value("tnc/serial", false).toBool() ? 1 : 0);

    // As the command line chooses; the Station dialog says what is wrong with station.conf.
    const std::string defaultStation = DefaultStationChoice().call;
    // The default counts only until a choice has been stored: a stored call goes before it, even
    // an empty one.
    station_ = new QLineEdit(
        settings.value("tnc/station", QString::fromStdString(defaultStation)).toString(), this);
    form->addRow("&Station:", station_);
    auto* folderRow = new QHBoxLayout;
    folder_ = new QLineEdit(settings.value("tnc/folder", QDir::homePath()).toString(), this);
    auto* browse = new QPushButton("B&rowse…", this);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, "Folder of the captures",
                                                              folder_->text());
        // A cancelled folder dialog gives an empty string, and the folder typed before stays.
        if (!dir.isEmpty()) folder_->setText(dir);
    });
    folderRow->addWidget(folder_);
    folderRow->addWidget(browse);
    form->addRow("Captures in:", folderRow);
    mqtt_ = new QLineEdit(settings.value("tnc/mqtt").toString(), this);
    mqtt_->setObjectName("Mqtt");
    mqtt_->setPlaceholderText("mqtt://[user@]host[:port][/prefix]; empty: none");
    mqtt_->setToolTip(
        "Publish each beacon, each frame's samples, each alarm and the status as "
        "JSON to this MQTT broker (mqtts:// with TLS)");
    form->addRow("Publish to &MQTT:", mqtt_);
    mqttPasswordFile_ = new QLineEdit(settings.value("tnc/mqttPasswordFile").toString(), this);
    mqttPasswordFile_->setPlaceholderText("a file only you can read");
    mqttPasswordFile_->setToolTip(
        "Its first line is the broker's password; without a file, "
        "$NOVARIK_MQTT_PASSWORD");
    form->addRow("MQTT password file:", mqttPasswordFile_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText("Connect");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

// Fills the fields of both kinds whichever is chosen; endpoint.serial tells which of them apply.
TncDialog::Choice TncDialog::Current() const {
    Choice c;
    c.endpoint.serial = kind_->currentIndex() == 1;
    c.endpoint.host = host_->text().trimmed().toStdString();
    c.endpoint.port = std::to_string(port_->value());
    c.endpoint.device = device_->text().trimmed().toStdString();
    c.endpoint.baud = baud_->currentData().toUInt();
    c.station = station_->text().trimmed();
    // Kept as typed, unlike the other texts, which lose the spaces around them.
    c.folder = folder_->text();
    c.mqtt = mqtt_->text().trimmed();
    c.mqttPasswordFile = mqttPasswordFile_->text().trimmed();
    return c;
}

// Both kinds are stored, so the page not in use keeps its values for a later switch.
void TncDialog::Remember() const {
    QSettings settings;
    settings.setValue("tnc/serial", kind_->currentIndex() == 1);
    settings.setValue("tnc/host", host_->text().trimmed());
    settings.setValue("tnc/port", port_->value());
    settings.setValue("tnc/device", device_->text().trimmed());
    settings.setValue("tnc/baud", baud_->currentData());
    settings.setValue("tnc/station", station_->text().trimmed());
    settings.setValue("tnc/folder", folder_->text());
    settings.setValue("tnc/mqtt", mqtt_->text().trimmed());
    settings.setValue("tnc/mqttPasswordFile", mqttPasswordFile_->text().trimmed());
}

std::optional<TncDialog::Choice> TncDialog::Ask(QWidget* parent) {
    // The dialog lives only for this call, so its fields are copied into the Choice before it
    // goes.
    TncDialog dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    dialog.Remember();
    return dialog.Current();
}

}  // namespace novarik::ui
