// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QColor>
#include <QString>
#include <array>
#include <cstdint>

#include "formatting/output_format.hpp"
#include "protocol/beacon.hpp"
#include "ui/view_tables.hpp"

class QFrame;
class QGroupBox;
class QLineEdit;
class QWidget;

namespace novarik::ui {

// The boxes, lamps and groups that show one beacon frame, laid out at their places on a
// parent: the main window's view and the explorer's detail panel are both one of these.
class FrameView {
  public:
    // The boxes of the main window's bottom line (Text2, Text4) are built only on request.
    FrameView(QWidget* parent, bool bottomLine);

    QLineEdit* Box(BoxName name) const { return boxes_[static_cast<std::size_t>(name)]; }
    QFrame* Lamp(int index) const { return lamps_[static_cast<std::size_t>(index)]; }
    // A box's text, shown from its beginning.
    void SetBox(BoxName name, const QString& text);

    // Frame n of count: every box and lamp but the header box (Text3); the hex dump as
    // BeaconHexDump makes it.
    void Show(const BeaconEntry& e, std::string_view hexDump, std::uint64_t n, std::uint64_t count,
              const OutputFormat& format);
    // No beacon frames: the time box empties, the notice goes into the header box, and the
    // values still standing from an earlier frame are greyed so they do not pass for this log's.
    void ShowNoFrames();
    bool Stale() const { return stale_; }

  private:
    void SetStale(bool stale);

    std::array<QLineEdit*, 22> boxes_{};  // Text1..Text21 at their numbers
    std::array<QFrame*, 20> lamps_{};     // Shape1(i); 13 and 14 stay empty
    bool stale_ = false;
};

// The Qt colour of a table colour.
QColor ToColor(Rgb c);

// "*** no beacon frames ***"
inline constexpr char kNoBeaconFrames[] = "*** no beacon frames ***";

}  // namespace novarik::ui
