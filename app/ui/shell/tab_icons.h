#pragma once

#include <QColor>
#include <QIcon>

class QPainter;
class QRectF;

namespace velk::ui {

// The destinations' glyphs: 0 globe, 1 list, 2 speed, 3 settings.
void paintTabGlyph(QPainter& painter, int tab, const QRectF& box, const QColor& color);

// The destination's icon in the unselected colour (Off) and the selected one (On), at
// `size` logical pixels for the given device pixel ratio.
QIcon tabIcon(int tab, const QColor& normal, const QColor& selected, int size,
              qreal devicePixelRatio);

} // namespace velk::ui
