// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/station_dialog.hpp"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QVBoxLayout>

#include "archive/archive.hpp"
#include "files/output_set.hpp"
#include "upload/station.hpp"

namespace novarik::ui {

namespace {

// Shows the station settings file and two QSettings values as a form with two tabs, and stores
// both again when the user presses OK. The constructor fills the fields; a file that cannot be
// read leaves a message in the label on top instead of stopping the dialog. OK runs accept(),
// which closes the dialog only if Save() succeeds. Save() builds new settings from the field
// texts, checks them, writes the file and then stores the QSettings values, so a refusal on the
// way leaves the stored upload choices as they were.
QString Number(const std::optional<double>& d) {
    // Up to ten significant digits without trailing zeros, so 49.73145 comes back as typed. An
    // unset value gives an empty field, which Save() in turn leaves unset.
    return d ? QString::number(*d, 'g', 10) : QString();
}

}  // namespace

// Reads the stored value at each call, so it follows the last successful Save() and not the box in
// an open dialog. False until something has been stored.
bool StationDialog::UploadWhileLive() {
    return QSettings().value("upload/live", false).toBool();
}

// The default path stands in only while the key is missing.
QString StationDialog::UploadArchive() {
    return QSettings()
        .value("upload/archive", QString::fromStdString(DefaultArchivePath()))
        .toString();
}

StationDialog::StationDialog(Page page, QWidget* parent) : QDialog(parent) {
    setWindowTitle("Station and Upload");
    auto* layout = new QVBoxLayout(this);
    // Made before the settings are read, because the catch below already writes into it.
    problem_ = new QLabel(this);
    problem_->setObjectName("SettingsProblem");
    problem_->setWordWrap(true);
    problem_->setStyleSheet("color: rgb(160,0,0);");
    problem_->hide();
    layout->addWidget(problem_);

    StationSettings s;
    const std::string path = StationSettingsPath();
    try {
        // If this throws, s keeps its default state and the form is built from that.
        s = ReadStationSettings(path);
        keptStation_ = s.station;
    } catch (const SettingsError& e) {
        problem_->setText(QString::fromStdString(e.what()));
        problem_->show();
    }

    tabs_ = new QTabWidget(this);
    auto* station = new QWidget(tabs_);
    auto* form = new QFormLayout(station);
    source_ = new QLineEdit(QString::fromStdString(s.source.value_or("")), station);
    source_->setObjectName("StationSource");
    source_->setPlaceholderText("the station's call sign");
    latitude_ = new QLineEdit(Number(s.latitude), station);
    latitude_->setObjectName("StationLatitude");
    latitude_->setPlaceholderText("degrees, north positive (49.73145)");
    longitude_ = new QLineEdit(Number(s.longitude), station);
    longitude_->setObjectName("StationLongitude");
    longitude_->setPlaceholderText("degrees, east positive (8.95564)");
    // Not filled from the settings: it starts blank at each opening, while a stored position shows
    // in the two fields above.
    locator_ = new QLineEdit(station);
    locator_->setObjectName("StationLocator");
    locator_->setPlaceholderText("or a Maidenhead square (JN49hr)");
    noradId_ = new QLineEdit(s.noradId ? QString::number(*s.noradId) : QString(), station);
    noradId_->setObjectName("StationNoradId");
    noradId_->setPlaceholderText("the satellite's NORAD catalogue number");
    form->addRow("&Call sign sent:", source_);
    form->addRow("&Latitude:", latitude_);
    form->addRow("L&ongitude:", longitude_);
    form->addRow("Locat&or:", locator_);
    form->addRow("&NORAD number:", noradId_);
    tabs_->addTab(station, "&Station");

    auto* upload = new QWidget(tabs_);
    auto* uploadForm = new QFormLayout(upload);
    QStringList servers;
    for (const std::string& server : s.servers) servers << QString::fromStdString(server);
    servers_ = new QPlainTextEdit(servers.join('\n'), upload);
    servers_->setObjectName("UploadServers");
    servers_->setPlaceholderText("https://db.satnogs.org/api/telemetry/\n(one per line)");
    live_ = new QCheckBox("Send frames while connected to a TNC", upload);
    live_->setObjectName("UploadWhileLive");
    live_->setChecked(UploadWhileLive());
    auto* archiveRow = new QHBoxLayout;
    archive_ = new QLineEdit(UploadArchive(), upload);
    archive_->setObjectName("UploadArchive");
    auto* browse = new QPushButton("B&rowse…", upload);
    // A save dialog, since the archive need not exist yet. It asks nothing about overwriting
    // because the choice only fills the field. Cancelling gives an empty name, and the old text
    // stays.
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getSaveFileName(
            this, "Archive of the outbox", archive_->text(), "Archives (*.db)", nullptr,
            QFileDialog::DontConfirmOverwrite);
        if (!file.isEmpty()) archive_->setText(file);
    });
    archiveRow->addWidget(archive_);
    archiveRow->addWidget(browse);
    uploadForm->addRow("Ser&vers:", servers_);
    uploadForm->addRow(live_);
    // A row whose field is a layout gets no buddy by itself, so the label is made by hand for
    // Alt+A to reach the line edit.
    auto* archiveLabel = new QLabel("&Archive:", upload);
    archiveLabel->setBuddy(archive_);
    uploadForm->addRow(archiveLabel, archiveRow);
    uploadForm->addRow(
        new QLabel("Frames wait in the archive's outbox until a server took them.", upload));
    tabs_->addTab(upload, "&Upload");
    // The values of Page are used as tab indexes, so the tabs must be added in the order of the
    // enum.
    tabs_->setCurrentIndex(static_cast<int>(page));
    layout->addWidget(tabs_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(520, sizeHint().height());
}

// Returns at the first problem, with its text in the label and the user's input untouched.
bool StationDialog::Save() {
    // Starts from empty settings and not from the file, so that clearing a field also removes its
    // stored value.
    StationSettings s;
    // The archive's station is not asked here; a line the user wrote for it stays.
    s.station = keptStation_;
    // Returns false so that a check can show its message and leave Save() in one statement.
    auto say = [this](const QString& text) {
        problem_->setText(text);
        problem_->show();
        return false;
    };
    try {
        // The names are the keys SetStationSetting() takes; a value it refuses arrives below as a
        // SettingsError. Blank fields are skipped and stay unset.
        const std::pair<const char*, QLineEdit*> fields[] = {{"source", source_},
                                                             {"latitude", latitude_},
                                                             {"longitude", longitude_},
                                                             {"locator", locator_},
                                                             {"norad-id", noradId_}};
        for (const auto& [name, edit] : fields)
            if (!edit->text().trimmed().isEmpty())
                SetStationSetting(s, name, edit->text().trimmed().toStdString());
        // One call per line that is not blank, so the servers are handed over in the order typed.
        for (const QString& line : servers_->toPlainText().split('\n', Qt::SkipEmptyParts))
            if (!line.trimmed().isEmpty())
                SetStationSetting(s, "server", line.trimmed().toStdString());
    } catch (const SettingsError& e) {
        return say(QString::fromStdString(e.what()));
    }
    // Refuses half a position. Both values missing passes here and matters only when frames are to
    // be sent.
    if (s.latitude.has_value() != s.longitude.has_value())
        return say("latitude and longitude go together");
    // These needs count only with the box ticked, so an incomplete station can still be saved
    // while sending is off.
    if (live_->isChecked()) {
        // The call sign sent may be left to the TNC's station.
        if (!s.noradId)
            return say("Frames cannot be sent without the satellite's NORAD number (Station)");
        // Testing the latitude is enough, as the check above has made sure that the longitude is
        // set with it.
        if (!s.latitude)
            return say("Frames cannot be sent without the station's position (Station)");
        if (s.servers.empty()) return say("Frames cannot be sent without a server");
        if (archive_->text().trimmed().isEmpty()) return say("Frames are sent from an archive");
    }
    const std::string path = StationSettingsPath();
    if (path.empty()) return say("No folder for the settings: HOME is not set");
    // On a first save the folder may not exist yet; mkpath makes the missing parents too.
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    // An empty string means success; otherwise the text is the reason shown to the user.
    if (const std::string error = WriteWholeFile(path, StationSettingsText(s), true);
        !error.empty())
        return say(QString::fromStdString(error));
    // Clears a message left by an earlier attempt or by the constructor.
    problem_->hide();
    QSettings settings;
    settings.setValue("upload/live", live_->isChecked());
    settings.setValue("upload/archive", archive_->text().trimmed());
    return true;
}

// Not calling the base class keeps the dialog open, so the user can correct the field and press OK
// again.
void StationDialog::accept() {
    if (Save()) QDialog::accept();
}

}  // namespace novarik::ui
