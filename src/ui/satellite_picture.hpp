// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPixmap>

namespace novarik::ui {

// Our own picture: the satellite over a curve of the Earth, drawn rather than shipped.
QPixmap SatellitePicture(QSize size);

}  // namespace novarik::ui
