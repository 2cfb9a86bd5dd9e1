/*
 * Draws a wire globe with vector strokes and serves it to Qt as an icon engine. pixmap() clears a
 * transparent pixmap and goes through paint(), so both ways end in paintGlobe() with the colour
 * picked by colorFor(). Nothing drawn is kept here, and the palette is read again for each
 * drawing.
 */
#include "ui/home/globe_icon.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <algorithm>

namespace velk::ui {

void paintGlobe(QPainter& painter, const QRectF& box, const QColor& color) {
    const double size = std::min(box.width(), box.height());
    // The inset makes room for the outer half of the stroke: a 24 px box gives r = 10.6, and the
    // line reaches 11.45 of the 12 available.
    const double r = size / 2.0 - GlobeIcon::kInset;
    // Boxes of 2.8 px or less have no room for a circle and stay empty.
    if (r <= 0)
        return;
    const QPointF c = box.center();

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(color, GlobeIcon::kStroke);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    painter.drawEllipse(c, r, r);

    QPainterPath circle;
    circle.addEllipse(c, r, r);
    // Set only after the outline is drawn, or it would cut off the outer half of that stroke. The
    // parallels rely on it: they span the full diameter and are trimmed to the circle.
    painter.setClipPath(circle, Qt::IntersectClip);
    for (const double k : GlobeIcon::kParallels) {
        const double y = c.y() + k * r;
        painter.drawLine(QPointF(c.x() - r, y), QPointF(c.x() + r, y));
    }
    // As wide as the globe, 0.95 of the radius high.
    painter.drawEllipse(c, r, GlobeIcon::kMeridianHeight * r / 2.0);
    painter.restore();
}

GlobeIcon::GlobeIcon(std::optional<QColor> color)
    : m_color(std::move(color)) {}

QColor GlobeIcon::colorFor(QIcon::Mode mode) const {
    // A fixed colour wins in every mode, so such a globe does not look different when disabled.
    if (m_color)
        return *m_color;
    const QPalette palette = QGuiApplication::palette();
    switch (mode) {
    case QIcon::Disabled:
        return palette.color(QPalette::Disabled, QPalette::WindowText);
    case QIcon::Selected:
        return palette.color(QPalette::Active, QPalette::HighlightedText);
    case QIcon::Normal:
    case QIcon::Active:
        break;
    }
    return palette.color(QPalette::Active, QPalette::WindowText);
}

void GlobeIcon::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) {
    paintGlobe(*painter, QRectF(rect), colorFor(mode));
}

QPixmap GlobeIcon::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter painter(&pm);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pm;
}

QSize GlobeIcon::actualSize(const QSize& size, QIcon::Mode, QIcon::State) {
    return size;
}

QIconEngine* GlobeIcon::clone() const {
    return new GlobeIcon(m_color);
}

QString GlobeIcon::key() const {
    return QStringLiteral("velk-globe");
}

QIcon GlobeIcon::icon(std::optional<QColor> color) {
    return QIcon(new GlobeIcon(std::move(color)));
}

} // namespace velk::ui
