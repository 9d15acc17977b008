// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

namespace novarik::ui {

// Settings, Station and Upload: what the station says of itself when it shares frames, the
// servers it sends to (both kept in station.conf, which the command line reads too), and
// whether frames go out while the window is connected to a TNC (kept with the window's
// settings, with the archive that holds their outbox).
class StationDialog : public QDialog {
    Q_OBJECT
  public:
    enum class Page { Station = 0, Upload = 1 };
    StationDialog(Page page, QWidget* parent = nullptr);

    // Whether the window sends frames while live, and the archive of their outbox.
    static bool UploadWhileLive();
    static QString UploadArchive();

    // Keeps the settings; false, said in the dialog, when one cannot be used or written.
    bool Save();
    void accept() override;

  private:
    QTabWidget* tabs_ = nullptr;
    QLabel* problem_ = nullptr;
    std::optional<std::string> keptStation_;
    QLineEdit* source_ = nullptr;
    QLineEdit* latitude_ = nullptr;
    QLineEdit* longitude_ = nullptr;
    QLineEdit* locator_ = nullptr;
    QLineEdit* noradId_ = nullptr;
    QPlainTextEdit* servers_ = nullptr;
    QCheckBox* live_ = nullptr;
    QLineEdit* archive_ = nullptr;
};

}  // namespace novarik::ui
