/*
 * Draws and handles one selectable row of fixed height. Three rectangle helpers split the row into
 * mark, text and check, and paintEvent draws the card, the focus ring and those parts from the
 * current state. The setters change that state and request a repaint or a new layout only when a
 * value differs. The focus and key handlers maintain m_focusRing, which paintEvent combines with
 * hasFocus(). Activation only emits clicked; the checked state changes through setChosen.
 */
#include "ui/nodes/node_tile.h"

#include "ui/theme/brand.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace velk::ui {
namespace {

constexpr int kHeight = 60;
constexpr int kPadding = 12;
constexpr int kLeadingWidth = 44;
constexpr int kCheckSize = 24;
constexpr int kFlagPixels = 30;
constexpr int kTextPixels = 16;

// Emoji flags are pairs of regional indicators that only a colour emoji font joins into a
// flag; the fonts are named so the pair is not split over two fallbacks.
QFont flagFont(const QFont& base) {
    QFont font = base;
    font.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"),
                      QStringLiteral("Apple Color Emoji")});
    font.setPixelSize(kFlagPixels);
    return font;
}

QFont labelFont(const QFont& base, bool chosen) {
    QFont font = base;
    font.setPixelSize(kTextPixels);
    font.setWeight(chosen ? QFont::DemiBold : QFont::Normal);
    return font;
}

// A lightning bolt on a 24-unit grid, scaled into `box`.
void paintLightning(QPainter& p, const QRectF& box) {
    QPainterPath bolt;
    bolt.moveTo(13.5, 2);
    bolt.lineTo(4, 13.5);
    bolt.lineTo(11, 13.5);
    bolt.lineTo(10, 22);
    bolt.lineTo(20, 10);
    bolt.lineTo(13, 10);
    bolt.closeSubpath();
    // The saved state keeps the translation and scale from leaking into the text and check drawn
    // later.
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(Qt::NoPen);
    p.setBrush(brandColor());
    p.drawPath(bolt);
    p.restore();
}

// The points are fractions of the box, so the tick scales with it. In a 24-pixel box it runs from
// about (4.3, 12.5) down to (9.6, 17.8) and up to (20.2, 6.7).
void paintCheck(QPainter& p, const QRectF& box) {
    QPainterPath tick;
    tick.moveTo(box.left() + box.width() * 0.18, box.top() + box.height() * 0.52);
    tick.lineTo(box.left() + box.width() * 0.40, box.top() + box.height() * 0.74);
    tick.lineTo(box.left() + box.width() * 0.84, box.top() + box.height() * 0.28);
    p.save();
    QPen pen(brandColor(), 2.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    p.restore();
}

} // namespace

NodeTile::NodeTile(Leading leading, QWidget* parent)
    : QAbstractButton(parent)
    , m_leading(leading) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Hover makes Qt repaint the row when the pointer enters or leaves; the underMouse() tint in
    // paintEvent depends on it.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void NodeTile::setFlag(const QString& flag) {
    if (m_flag == flag)
        return;
    m_flag = flag;
    // The flag is drawn in a column of fixed width, so a repaint is enough and the layout is left
    // alone.
    update();
}

void NodeTile::setLabel(const QString& label) {
    if (text() == label)
        return;
    setText(label);
    setAccessibleName(label);
    // setText already repaints, but sizeHint depends on the text, so the layout has to be told as
    // well.
    updateGeometry();
}

void NodeTile::setChosen(bool chosen) {
    // setChecked does not emit clicked, so showing the current choice never asks for a new one.
    if (isChecked() != chosen)
        setChecked(chosen);
}

QSize NodeTile::sizeHint() const {
    // Measured in the heavier font of a chosen row, so the hint stays the same when the choice
    // moves.
    const QFontMetrics metrics(labelFont(font(), true));
    // The fixed parts add up to 128 pixels, while textRect reserves 124, which leaves the text 4
    // pixels to spare at this width.
    const int width = 2 * kPadding + kLeadingWidth + kPadding + metrics.horizontalAdvance(text()) +
                      kPadding + kCheckSize + kPadding;
    return {width, kHeight};
}

QSize NodeTile::minimumSizeHint() const {
    // This comes to 140 pixels, of which textRect leaves 16 for the text; longer text is elided.
    return {2 * kPadding + kLeadingWidth + kCheckSize + 4 * kPadding, kHeight};
}

// Geometry in left-to-right terms, mirrored for right-to-left languages.
QRect NodeTile::leadingRect() const {
    const QRect logical(kPadding + 4, 0, kLeadingWidth, height());
    return QStyle::visualRect(layoutDirection(), rect(), logical);
}

QRect NodeTile::checkRect() const {
    const QRect logical(width() - kPadding - 4 - kCheckSize, (height() - kCheckSize) / 2,
                        kCheckSize, kCheckSize);
    return QStyle::visualRect(layoutDirection(), rect(), logical);
}

QRect NodeTile::textRect() const {
    const int left = kPadding + 4 + kLeadingWidth + kPadding;
    const int right = width() - kPadding - 4 - kCheckSize - kPadding;
    // A row 320 wide gives the text 72 to 268, or 196 pixels. Below 124 the difference is negative
    // and is held at zero.
    const QRect logical(left, 0, std::max(0, right - left), height());
    return QStyle::visualRect(layoutDirection(), rect(), logical);
}

void NodeTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The paragraph direction of the row text is the app's, not guessed from the text, so a
    // right-to-left city keeps its figure on the far side.
    p.setLayoutDirection(layoutDirection());

    const QRectF card = QRectF(rect()).adjusted(2, 2, -2, -2);
    QColor fill = brandColor();
    // The strongest state wins: pressed, then chosen, then hovered. Otherwise the fill is fully
    // transparent.
    fill.setAlphaF(isDown() ? 0.20 : isChecked() ? 0.10 : underMouse() ? 0.06 : 0.0);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(card, 12, 12);
    if (hasFocus() && m_focusRing) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(brandColor(), 2));
        // Drawn one pixel further in, so the outer half of the 2-pixel pen stays inside the card;
        // the radius shrinks to match.
        p.drawRoundedRect(card.adjusted(1, 1, -1, -1), 11, 11);
    }

    const QRect leading = leadingRect();
    if (m_leading == Leading::Lightning) {
        const QRectF box(leading.center().x() - 14, leading.center().y() - 14, 28, 28);
        paintLightning(p, box);
    } else {
        p.setFont(flagFont(font()));
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(leading, Qt::AlignCenter, m_flag);
    }

    const QFont textFont = labelFont(font(), isChecked());
    p.setFont(textFont);
    p.setPen(palette().color(QPalette::WindowText));
    const QRect area = textRect();
    // Elided with the same font that draws it, since the chosen weight is wider and would
    // otherwise be cut off.
    const QString shown = QFontMetrics(textFont).elidedText(text(), Qt::ElideRight, area.width());
    p.drawText(area,
               int(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter)),
               shown);

    if (isChecked())
        paintCheck(p, checkRect());
}

void NodeTile::focusInEvent(QFocusEvent* event) {
    // The ring marks where the keyboard is; a click or the window coming back keeps what was.
    switch (event->reason()) {
    case Qt::MouseFocusReason:
        m_focusRing = false;
        break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        break;
    default:
        // Tab, shortcuts and a setFocus() call from code all land here and show the ring.
        m_focusRing = true;
    }
    QAbstractButton::focusInEvent(event);
}

void NodeTile::keyPressEvent(QKeyEvent* event) {
    // A key press counts as keyboard use even when focus arrived by mouse.
    m_focusRing = true;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Holding the key clicks once; the repeats are still accepted below, so they do not travel
        // on to the parent.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    default:
        // Space is left to the base class, which presses the button on key down and clicks on
        // release.
        QAbstractButton::keyPressEvent(event);
    }
}

} // namespace velk::ui
