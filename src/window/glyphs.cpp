#include "glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <functional>

namespace molta {
namespace {

// Draws `paint` on a logical size x size canvas at 1x and 2x.
QIcon Render(int size, const std::function<void(QPainter&)>& paint) {
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap pm(size * scale, size * scale);
    pm.setDevicePixelRatio(scale);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace

QIcon CheckGlyph() {
  return Render(16, [](QPainter& p) {
    QPainterPath path;
    path.moveTo(2.5, 8.5);
    path.lineTo(6.5, 12.5);
    path.lineTo(13.5, 3.5);
    p.setPen(QPen(QColor(0, 110, 0), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    p.setPen(QPen(QColor(40, 200, 40), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
  });
}

QIcon CrossGlyph() {
  return Render(16, [](QPainter& p) {
    for (auto [color, width] : {std::pair{QColor(140, 0, 0), 3.2}, {QColor(230, 40, 40), 1.6}}) {
      p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
      p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
    }
  });
}

QIcon AppIcon() {
  return Render(32, [](QPainter& p) {
    // The device: a dark chip with pins on both sides.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(128, 128, 128));
    for (int i = 0; i < 4; ++i) {
      p.drawRect(QRectF(4, 14 + i * 4, 3, 2));
      p.drawRect(QRectF(25, 14 + i * 4, 3, 2));
    }
    p.setBrush(QColor(0, 0, 128));
    p.drawRoundedRect(QRectF(7, 12, 18, 18), 2, 2);
    // A "K" of strokes: no font to load for a 32-pixel picture.
    p.setPen(QPen(QColor(255, 255, 255), 2.2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawLine(QPointF(12.5, 16.5), QPointF(12.5, 25.5));
    QPainterPath arms;
    arms.moveTo(19.5, 16.5);
    arms.lineTo(13.5, 21);
    arms.lineTo(19.5, 25.5);
    p.drawPath(arms);
    // The new firmware going in: a yellow arrow from above.
    QPainterPath arrow;
    arrow.moveTo(13, 1);
    arrow.lineTo(19, 1);
    arrow.lineTo(19, 6);
    arrow.lineTo(23, 6);
    arrow.lineTo(16, 12);
    arrow.lineTo(9, 6);
    arrow.lineTo(13, 6);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(128, 128, 0), 1));
    p.setBrush(QColor(255, 255, 0));
    p.drawPath(arrow);
  });
}

}  // namespace molta
