// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/frame_view.hpp"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "formatting/date_text.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"
#include "ui/interface_font.hpp"

namespace novarik::ui {

// Builds the widgets that show one beacon frame from the placement tables and fills them from a
// decoded entry. The constructor makes the group boxes, text boxes and lamps once and files them
// by table number in boxes_ and lamps_; Show then writes into those slots, and ShowNoFrames greys
// what still stands there. The Qt parents own the widgets, so both arrays hold plain pointers that
// last only as long as the parent. A slot without a widget stays null.
QColor ToColor(Rgb c) {
    return QColor(c.r, c.g, c.b);
}

namespace {

// Values left from an earlier log.
constexpr Rgb kStaleText{160, 160, 160};

// Reads the bytes as UTF-8, so it suits the formatters' own texts and not raw bytes out of a
// frame.
QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

QFont BoxFont(bool bold) {
    QFont f = InterfaceFont();
    f.setPointSizeF(8.25);
    f.setBold(bold);
    return f;
}

// "8C 00", as the report writes a key.
std::string KeyText(std::uint8_t type, std::uint8_t mode) {
    // Show compares this with an entry's Key as a string, so the spacing and the case of the
    // digits must match exactly.
    return HexByte(type) + " " + HexByte(mode);
}

// Staleness changes the text colour alone. Each arg call fills the lowest placeholder left, so the
// calls must keep the order %1 to %7.
QString BoxStyle(const BoxPlace& b, bool stale) {
    const Rgb text = stale ? kStaleText : b.text;
    return QStringLiteral(
               "QLineEdit { background: rgb(%1,%2,%3); color: rgb(%4,%5,%6); "
               "border: %7; padding: 0px 2px; }")
        .arg(kWindowGrey.r)
        .arg(kWindowGrey.g)
        .arg(kWindowGrey.b)
        .arg(text.r)
        .arg(text.g)
        .arg(text.b)
        .arg(b.border ? "1px solid rgb(128,128,128)" : "none");
}

// The palette is copied before one colour changes, so the outline colour set in the constructor
// stays.
void Paint(QFrame* lamp, Rgb colour) {
    QPalette p = lamp->palette();
    p.setColor(QPalette::Window, ToColor(colour));
    lamp->setPalette(p);
}

}  // namespace

FrameView::FrameView(QWidget* parent, bool bottomLine) {
    // Index 0 is the parent itself and 1 to 3 are group boxes, so a table entry's group can index
    // this array directly.
    std::array<QWidget*, 4> parents{parent, nullptr, nullptr, nullptr};
    // Only three of the groups: the main window builds kGroups[3] itself, around its voltage
    // chart.
    for (std::size_t i = 0; i < 3; ++i) {
        const GroupPlace& g = kGroups[i];
        auto* box = new QGroupBox(g.title, parent);
        box->setObjectName(g.name);
        box->setGeometry(Px(g.x), Px(g.y), Px(g.w), Px(g.h));
        parents[i + 1] = box;
    }

    auto* line2 = new QFrame(parent);
    line2->setObjectName("Line2");
    line2->setFrameShape(QFrame::HLine);
    line2->setFrameShadow(QFrame::Sunken);
    line2->setGeometry(0, Px(480) - 1, Px(kWindowWidth), 3);

    auto* line3 = new QFrame(parents[kStatus]);
    line3->setObjectName("Line3");
    line3->setFrameShape(QFrame::HLine);
    line3->setFrameShadow(QFrame::Plain);
    line3->setGeometry(0, Px(1320), Px(7560), 1);
    QPalette grey = line3->palette();
    grey.setColor(QPalette::WindowText, QColor(128, 128, 128));
    line3->setPalette(grey);

    for (const BoxPlace& b : kBoxes) {
        // A box skipped here leaves null in boxes_, which is why Show tests for the frame number
        // box and SetStale tests every box.
        if (b.bottomLine && !bottomLine) continue;
        auto* box = new QLineEdit(parents[b.group]);
        box->setObjectName(QStringLiteral("Text%1").arg(b.number));
        box->setReadOnly(true);
        // Bordered boxes take the focus by a click, but the Tab key passes over all of them.
        box->setFocusPolicy(b.border ? Qt::ClickFocus : Qt::NoFocus);
        box->setGeometry(Px(b.x), Px(b.y), Px(b.w), Px(b.h));
        box->setFont(BoxFont(!b.regular));
        box->setAlignment(b.right ? Qt::AlignRight | Qt::AlignVCenter
                                  : Qt::AlignLeft | Qt::AlignVCenter);
        box->setStyleSheet(BoxStyle(b, false));
        // The table number is both the index and the BoxName value; the array of 22 allows numbers
        // up to 21.
        boxes_[static_cast<std::size_t>(b.number)] = box;
    }

    for (const LabelPlace& l : kLabels) {
        auto* label = new QLabel(
            QString::fromLatin1(l.caption.data(), static_cast<qsizetype>(l.caption.size())),
            parents[l.group]);
        label->setFont(BoxFont(false));
        label->setGeometry(Px(l.x), Px(l.y), Px(l.w), Px(285));
    }

    // The type needs its full name because the member function Lamp hides it inside this class.
    for (const ::novarik::ui::Lamp& lamp : kLamps) {
        auto* caption = new QLabel(Text(std::string(lamp.Caption())), parents[kStatus]);
        caption->setFont(BoxFont(false));
        // The caption starts 4 pixels above the lamp and is 8 pixels taller, so both share one
        // middle line; it ends 4 pixels before the lamp's left edge.
        caption->setGeometry(Px(LampCaptionX(lamp.x)), Px(lamp.y) - 4,
                             Px(lamp.x - LampCaptionX(lamp.x)) - 4, Px(135) + 8);
        auto* shape = new QFrame(parents[kStatus]);
        shape->setObjectName(QStringLiteral("Shape1(%1)").arg(lamp.index));
        shape->setFrameShape(QFrame::Box);
        // Without this a child frame does not fill itself with its Window colour, and Paint would
        // show nothing.
        shape->setAutoFillBackground(true);
        shape->setGeometry(Px(lamp.x), Px(lamp.y), Px(375), Px(135));
        QPalette p = shape->palette();
        p.setColor(QPalette::Window, ToColor(kLampIdle));
        p.setColor(QPalette::WindowText, QColor(64, 64, 64));
        shape->setPalette(p);
        lamps_[static_cast<std::size_t>(lamp.index)] = shape;
    }
}

// Uses the box without testing it, so a caller that may lack the bottom line must test Box(name)
// first.
void FrameView::SetBox(BoxName name, const QString& text) {
    // Long texts show their beginning, as a reader expects.
    Box(name)->setText(text);
    Box(name)->setCursorPosition(0);
}

// Returns at once when nothing changes, so stepping through frames does not set every style sheet
// again. The header and status line boxes are left out because they carry notices, not values of a
// frame.
void FrameView::SetStale(bool stale) {
    if (stale == stale_) return;
    stale_ = stale;
    for (const BoxPlace& b : kBoxes)
        if (QLineEdit* box = Box(BoxName(b.number)); box != nullptr &&
                                                     BoxName(b.number) != BoxName::Header &&
                                                     BoxName(b.number) != BoxName::StatusLine)
            box->setStyleSheet(BoxStyle(b, stale));
    // Only the way into the stale state touches the lamps; on the way back Show repaints each of
    // them.
    if (stale)
        for (QFrame* lamp : lamps_)
            if (lamp != nullptr) Paint(lamp, kLampIdle);
}

// The notice keeps its normal colour, since SetStale passes over the header box.
void FrameView::ShowNoFrames() {
    Box(BoxName::Time)->clear();
    SetBox(BoxName::Header, kNoBeaconFrames);
    SetStale(true);
}

void FrameView::Show(const BeaconEntry& e, std::string_view hexDump, std::uint64_t n,
                     std::uint64_t count, const OutputFormat& format) {
    SetStale(false);
    const char sep = format.decimalSeparator;
    // Null in a view built without the bottom line. Frame 3 of 120 reads "#3/120".
    if (Box(BoxName::FrameNumber) != nullptr)
        SetBox(BoxName::FrameNumber, QStringLiteral("#%1/%2").arg(n).arg(count));
    SetBox(BoxName::Time, Text(DateText(UnixSecondsToDate(e.Time), format.date) + " UTC"));
    // A key without a known mode leaves the last mode shown.
    for (const ModeName& mode : kModeNames)
        if (e.Key == KeyText(mode.type, mode.mode))
            SetBox(BoxName::Mode, Text(std::string(mode.text)));
    SetBox(BoxName::Status1, Text(BinaryAndHexText(e.Status1)));
    SetBox(BoxName::Status2, Text(BinaryAndHexText(e.Status2)));
    for (const ::novarik::ui::Lamp& lamp : kLamps)
        Paint(Lamp(lamp.index), lamp.Colour(IsSet(lamp.bit, e.Status1, e.Status2)));
    for (const BitText& t : kBitTexts)
        SetBox(t.box, Text(std::string(IsSet(t.bit, e.Status1, e.Status2) ? t.bit.setText
                                                                             : t.bit.clearText)));
    SetBox(BoxName::RamBank, Text(DecimalText(RamBankNumber(e), sep)));
    SetBox(BoxName::AttitudeState, Text(DecimalText(static_cast<std::int64_t>(e.AttitudeState))));
    SetBox(BoxName::StartDataSegment, Text(DecimalAndHexText(e.StartDataSegment)));
    SetBox(BoxName::PicVector, Text(DecimalAndHexText(e.PicVector)));
    SetBox(BoxName::StartCodeSegment, Text(DecimalAndHexText(e.StartCodeSegment)));
    SetBox(BoxName::PowerState, Text(DecimalText(static_cast<std::int64_t>(e.PowerState))));
    SetBox(BoxName::PowerCurrent, Text(TwoPlaceText(PowerCurrent(e), sep)));
    SetBox(BoxName::BatteryVoltage, Text(TwoPlaceText(BatteryVoltage(e), sep)));
    SetBox(BoxName::AhCounter, Text(DecimalText(static_cast<std::int64_t>(e.AhCounter))));
    SetBox(BoxName::Key, Text(e.Key));
    // The text is copied into the box, so hexDump need only last for this call.
    SetBox(BoxName::HexDump, Text(std::string(hexDump)));
}

}  // namespace novarik::ui
