// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/info_dialog.hpp"

#include <QDate>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>

#include "ui/interface_font.hpp"
#include "ui/satellite_picture.hpp"
#include "ui/view_tables.hpp"

namespace novarik::ui {

namespace {

// A label that acts on a click, for the two links.
class LinkLabel : public QLabel {
  public:
    // The font and palette are copied, changed and set back, because a widget hands them out
    // read-only. The callback is called without a test, so it must not be empty.
    LinkLabel(const QString& text, std::function<void()> onClick, QWidget* parent)
        : QLabel(text, parent), onClick_(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
        QFont f = font();
        f.setUnderline(true);
        setFont(f);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, QColor(0, 0, 255));
        setPalette(p);
    }

  protected:
    // Qt sends the release to the label that was pressed even when the pointer has left it. The
    // test of the rectangle lets a user drop a click by dragging away.
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onClick_();
    }

  private:
    std::function<void()> onClick_;
};

// Hands the label back so that a caller can go on with setObjectName in the same expression.
QLabel* Place(QLabel* label, int x, int y, int w, int h) {
    label->setGeometry(Px(x), Px(y), Px(w), Px(h));
    return label;
}

}  // namespace

// The opener is passed in as a function, so the dialog itself never depends on the desktop and can
// be given another one.
DocumentOpener DesktopDocumentOpener() {
    return [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

// The release date must be a string literal in ISO form, year first, or the QDate is invalid. The
// single d in the pattern prints the fifth as 5, not 05.
QString InfoDialog::VersionText() {
    const QDate day = QDate::fromString(QStringLiteral(NOVARIK_RELEASE_DATE), Qt::ISODate);
    // The month's name in English whatever the locale, as the dialog always read.
    return QStringLiteral("Version %1    (%2)")
        .arg(QStringLiteral(NOVARIK_VERSION),
             QLocale(QLocale::English).toString(day, QStringLiteral("MMM d, yyyy")));
}

// Blanks around the build's setting would otherwise end up in both the label and the URL.
QString InfoDialog::HomepageAddress() {
    return QStringLiteral(NOVARIK_HOMEPAGE).trimmed();
}
QString InfoDialog::EmailAddress() {
    return QStringLiteral(NOVARIK_EMAIL);
}

// Places every widget at fixed coordinates; the dialog is their parent, directly or through the
// frame, and deletes them with itself.
InfoDialog::InfoDialog(DocumentOpener opener, QWidget* parent)
    : QDialog(parent), opener_(std::move(opener)) {
    setObjectName("Form2");
    setWindowTitle(" Info");
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setFixedSize(Px(6120), Px(3525));
    setModal(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(kWindowGrey.r, kWindowGrey.g, kWindowGrey.b));
    setPalette(pal);
    setAutoFillBackground(true);

    auto* title =
        Place(new QLabel("NOVARIK-1B  (ZN-47) Beacon Decoder", this), 120, 120, 5775, 375);
    title->setObjectName("Label1");
    QFont titleFont = InterfaceFont();
    titleFont.setPointSizeF(13.5);
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto* picture = Place(new QLabel(this), 240, 600, 1995, 2205);
    picture->setObjectName("Picture1");
    // The picture is made for the label's size, so the label must have its geometry by now; Place
    // has set it.
    picture->setPixmap(SatellitePicture(picture->size()));

    Place(new QLabel("KISS log decoder for radio amateurs", this), 2640, 600, 3015, 255)
        ->setObjectName("Label3");
    QFont regular = InterfaceFont();
    regular.setPointSizeF(8.25);
    // Labels without a font of their own take this one from the dialog. The title keeps its larger
    // font because that was set on it directly.
    setFont(regular);
    auto* call = Place(new QLabel(QStringLiteral(NOVARIK_CALLSIGN), this), 2640, 960, 735, 255);
    call->setObjectName("Label8");
    // Copied after the dialog's font was set, so this is the 8.25 point font made bold; the thanks
    // line uses it again.
    QFont bold = call->font();
    bold.setBold(true);
    call->setFont(bold);

    auto* frame = new QGroupBox(this);
    frame->setObjectName("Frame1");
    frame->setGeometry(Px(2520), Px(1320), Px(3495), Px(615));
    auto* version = Place(new QLabel(frame), 120, 240, 3255, 255);
    version->setObjectName("Label2");
    version->setAlignment(Qt::AlignCenter);
    version->setText(VersionText());

    Place(new QLabel("Homepage:", this), 2520, 2160, 855, 255)->setObjectName("Label6");
    // The callback holds the dialog's plain pointer, which is sound because the label is the
    // dialog's child and goes with it.
    Place(new LinkLabel(
              HomepageAddress(), [this] { OpenHomepage(); }, this),
          3480, 2160, 2535, 255)
        ->setObjectName("Label4");
    Place(new QLabel("e-mail:", this), 2520, 2520, 615, 255)->setObjectName("Label7");
    Place(new LinkLabel(
              EmailAddress(), [this] { OpenEmail(); }, this),
          3480, 2520, 2535, 255)
        ->setObjectName("Label5");

    auto* thanks = Place(new QLabel("Thanks to every station that shares its passes.", this), 240,
                         3120, 3855, 375);
    thanks->setObjectName("Label9");
    QPalette green = thanks->palette();
    green.setColor(QPalette::WindowText, QColor(0, 64, 0));
    thanks->setPalette(green);
    thanks->setFont(bold);

    auto* ok = new QPushButton("Ok", this);
    ok->setObjectName("Command1");
    ok->setGeometry(Px(4800), Px(3000), Px(1215), Px(375));
    ok->setDefault(true);
    // Closing, not just hiding, matters: the main window sets WA_DeleteOnClose, and that frees the
    // dialog here.
    connect(ok, &QPushButton::clicked, this, &QDialog::close);
}

// Throws std::bad_function_call when the dialog was given an empty opener.
void InfoDialog::OpenHomepage() {
    opener_(QUrl(HomepageAddress()));
}

void InfoDialog::OpenEmail() {
    opener_(QUrl("mailto:" + EmailAddress()));
}

}  // namespace novarik::ui
