// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>

namespace novarik::ui {

// Hands a web or mailto address to the desktop's default program.
using DocumentOpener = std::function<void(const QUrl&)>;
DocumentOpener DesktopDocumentOpener();

// The Info window: title, version, credits and the two links.
class InfoDialog : public QDialog {
    Q_OBJECT
  public:
    explicit InfoDialog(DocumentOpener opener, QWidget* parent = nullptr);

    static QString HomepageAddress();
    // "Version 2.8    (Dec 13, 2026)": this build's version and release day.
    static QString VersionText();
    static QString EmailAddress();

    void OpenHomepage();
    void OpenEmail();

  private:
    DocumentOpener opener_;
};

}  // namespace novarik::ui
