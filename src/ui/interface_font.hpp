// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QStringList>

namespace novarik::ui {

// The window was laid out for MS Sans Serif; where it is missing, the nearest sans-serif of
// similar width keeps the texts inside their boxes.
inline QFont InterfaceFont() {
    QFont f;
    f.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "Arial", "Liberation Sans",
                   "DejaVu Sans Condensed", "DejaVu Sans"});
    f.setStyleHint(QFont::SansSerif);
    return f;
}

}  // namespace novarik::ui
