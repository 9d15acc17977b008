// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/satellite_picture.hpp"

#include <QPainter>

namespace novarik::ui {

// Paints the scene from back to front (sky, stars, Earth, satellite), each shape covering what
// lies under it, with nearly every length a fraction of the given size.
QPixmap SatellitePicture(QSize size) {
    QPixmap pm(size);
    pm.fill(QColor(16, 24, 64));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width(), h = size.height();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 180));
    // The remainders scatter the stars without a random source, so each call gives the same sky: i
    // = 1 lands at 37/113 of the width.
    for (int i = 0; i < 24; ++i)
        p.drawEllipse(QPointF((i * 37 % 113) / 113.0 * w, (i * 53 % 71) / 71.0 * h * 0.6), 1, 1);
    p.setBrush(QColor(40, 110, 190));
    // Centred below the picture, so only a cap shows, its top at 1.55 - 0.8 = 0.75 of the height.
    p.drawEllipse(QPointF(w * 0.5, h * 1.55), w * 0.95, h * 0.8);
    // From here the origin is the satellite's centre, and the tilt turns all its parts together.
    p.translate(w * 0.5, h * 0.4);
    p.rotate(-20);
    p.setBrush(QColor(70, 90, 160));
    p.setPen(QPen(QColor(200, 200, 220), 1));
    p.drawRect(QRectF(-w * 0.42, -h * 0.06, w * 0.26, h * 0.12));
    p.drawRect(QRectF(w * 0.16, -h * 0.06, w * 0.26, h * 0.12));
    p.setBrush(QColor(210, 180, 90));
    p.drawRect(QRectF(-w * 0.12, -h * 0.1, w * 0.24, h * 0.2));
    p.setPen(QPen(QColor(230, 230, 230), 1.5));
    p.drawLine(QPointF(0, h * 0.1), QPointF(0, h * 0.22));
    p.drawLine(QPointF(-w * 0.16, 0), QPointF(-w * 0.12, 0));
    p.drawLine(QPointF(w * 0.12, 0), QPointF(w * 0.16, 0));
    return pm;
}

}  // namespace novarik::ui
