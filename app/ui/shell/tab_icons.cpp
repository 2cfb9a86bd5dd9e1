/*
 * Draws the tab glyphs as vector shapes and packs them into icons. tabIcon renders a pixmap for
 * each state through glyphPixmap, which calls paintTabGlyph, so painting directly and using an
 * icon give the same shapes. Positions are fractions of the box width, while pen widths and dot
 * sizes are fixed in logical pixels. The list and speed glyphs take their heights from the width
 * too, so they expect a square box.
 */
#include "ui/shell/tab_icons.h"

#include "ui/home/globe_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

namespace velk::ui {

namespace {

void paintList(QPainter& p, const QRectF& box, const QColor& color) {
    const double w = box.width();
    p.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap));
    for (int row = 0; row < 3; ++row) {
        // The rows lie at 0.27, 0.50 and 0.73 of the width, evenly around the middle.
        const double y = box.top() + w * (0.27 + 0.23 * row);
        p.setBrush(color);
        p.drawEllipse(QPointF(box.left() + w * 0.2, y), 1.2, 1.2);
        p.drawLine(QPointF(box.left() + w * 0.36, y), QPointF(box.right() - w * 0.14, y));
    }
}

void paintSpeed(QPainter& p, const QRectF& box, const QColor& color) {
    const double w = box.width();
    const QRectF dial(box.left() + w * 0.1, box.top() + w * 0.18, w * 0.8, w * 0.8);
    p.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Runs counterclockwise from -20 to 200 degrees, which leaves the gap at the bottom.
    p.drawArc(dial, -20 * 16, 220 * 16);
    const QPointF hub = dial.center();
    const double a = qDegreesToRadians(50.0);
    // The sine is negated because y grows downwards; the needle points up and to the right.
    p.drawLine(hub, hub + QPointF(std::cos(a) * w * 0.3, -std::sin(a) * w * 0.3));
    p.setBrush(color);
    p.drawEllipse(hub, 1.8, 1.8);
}

void paintSettings(QPainter& p, const QRectF& box, const QColor& color) {
    const QPointF c = box.center();
    const double w = box.width();
    QPainterPath gear;
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i) {
        // Sixteen steps of 22.5 degrees alternate between tooth tip and root. Step 0 spans -11.25
        // to 11.25 degrees at the tip radius and step 1 goes on from 11.25 at the root radius, so
        // the line joining them forms the side of the tooth.
        const double outer = (i % 2 == 0) ? w * 0.42 : w * 0.33;
        const double a0 = (i - 0.5) * M_PI / teeth;
        const double a1 = (i + 0.5) * M_PI / teeth;
        const QPointF p0 = c + QPointF(std::cos(a0), std::sin(a0)) * outer;
        const QPointF p1 = c + QPointF(std::cos(a1), std::sin(a1)) * outer;
        if (i == 0)
            gear.moveTo(p0);
        else
            gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    gear.addEllipse(c, w * 0.13, w * 0.13);
    // Makes the inner circle a hole instead of filling it.
    gear.setFillRule(Qt::OddEvenFill);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(gear);
}

QPixmap glyphPixmap(int tab, const QColor& color, int size, qreal dpr) {
    // Allocated in device pixels: size 24 at ratio 1.5 is 36 x 36. With the ratio set before the
    // painter opens, drawing still uses 24 x 24 coordinates.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap's contents are undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintTabGlyph(painter, tab, QRectF(0, 0, size, size), color);
    return pixmap;
}

} // namespace

void paintTabGlyph(QPainter& painter, int tab, const QRectF& box, const QColor& color) {
    painter.save();
    switch (tab) {
    case 0:
        paintGlobe(painter, box, color);
        break;
    case 1:
        paintList(painter, box, color);
        break;
    case 2:
        paintSpeed(painter, box, color);
        break;
    // Any index other than 0 to 2 ends up here, not just 3.
    default:
        paintSettings(painter, box, color);
        break;
    }
    painter.restore();
}

QIcon tabIcon(int tab, const QColor& normal, const QColor& selected, int size,
              qreal devicePixelRatio) {
    QIcon icon;
    icon.addPixmap(glyphPixmap(tab, normal, size, devicePixelRatio), QIcon::Normal, QIcon::Off);
    icon.addPixmap(glyphPixmap(tab, selected, size, devicePixelRatio), QIcon::Normal, QIcon::On);
    // Active repeats the Normal colours, so hovering doesn't change the glyph.
    icon.addPixmap(glyphPixmap(tab, selected, size, devicePixelRatio), QIcon::Active, QIcon::On);
    icon.addPixmap(glyphPixmap(tab, normal, size, devicePixelRatio), QIcon::Active, QIcon::Off);
    return icon;
}

} // namespace velk::ui
