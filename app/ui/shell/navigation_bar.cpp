/*
 * Draws and arranges the shell's destination buttons. The bar creates the buttons once and
 * setMode() rearranges the same ones as a row or a column, while each button places its own icon
 * and label according to its tool button style. A click makes the bar move the checked state
 * through setCurrent() and then emit chosen(); calling setCurrent() directly changes the highlight
 * without that signal. The checked states are the bar's sole record of the selection, and
 * current() reads it back from them.
 */
#include "ui/shell/navigation_bar.h"

#include "l10n/app_localizations.h"
#include "ui/shell/app_theme.h"
#include "ui/shell/tab_icons.h"
#include "ui/theme/brand.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <algorithm>

namespace velk::ui {

namespace {

// Indexed by tab, so the order and the number of entries must match m_buttons.
constexpr const char* kLabelKeys[] = {"navVpn", "navNodes", "navTest", "navSettings"};
constexpr int kIconSize = 24;

constexpr int kPadding = 8;
constexpr int kGap = 4;
constexpr int kRadius = 16;

QFont labelFont(const QWidget& widget, bool selected) {
    QFont font = widget.font();
    font.setPixelSize(12);
    font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    return font;
}

} // namespace

NavigationButton::NavigationButton(QWidget* parent)
    : QToolButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCheckable(true);
    setAttribute(Qt::WA_Hover);
}

QSize NavigationButton::sizeHint() const {
    // Measured with the heavier font of the selected state whatever the current state, so
    // selecting a button does not change its size hint. With a 24 pixel icon and a 60 pixel label,
    // the style beside the icon gives 16 + 24 + 8 + 60 + 8 = 116 wide and 48 high; under the icon
    // the width is max(56, 76) = 76.
    const QFontMetrics metrics(labelFont(*this, true));
    const int textWidth = metrics.horizontalAdvance(text());
    const int icon = iconSize().width();
    if (toolButtonStyle() == Qt::ToolButtonTextBesideIcon)
        return {2 * kPadding + icon + 2 * kGap + textWidth + kPadding, 2 * kPadding + icon + 8};
    return {std::max(icon + 4 * kPadding, textWidth + 2 * kPadding),
            kPadding + icon + kGap + metrics.height() + kPadding};
}

QSize NavigationButton::minimumSizeHint() const {
    return sizeHint();
}

void NavigationButton::paintEvent(QPaintEvent*) {
    const AppTheme theme = AppTheme::light(brandColor());
    const bool selected = isChecked();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (selected || underMouse()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected ? theme.primaryContainer : theme.background);
        painter.drawRoundedRect(box, kRadius, kRadius);
    }
    // m_keyboardFocus comes from the reason of the latest focus-in, so a button focused by a mouse
    // click shows no ring.
    if (hasFocus() && m_keyboardFocus) {
        painter.setPen(QPen(theme.primary, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), kRadius, kRadius);
    }

    const int icon = iconSize().width();
    const QPixmap glyph = this->icon().pixmap(iconSize(), devicePixelRatioF(), QIcon::Normal,
                                              selected ? QIcon::On : QIcon::Off);
    const QFont font = labelFont(*this, selected);
    const QFontMetrics metrics(font);
    painter.setFont(font);
    painter.setPen(selected ? theme.primary : theme.onSurfaceMuted);
    if (toolButtonStyle() == Qt::ToolButtonTextBesideIcon) {
        // Icon at the leading edge, the label after it (mirrored right to left).
        QRect iconBox(2 * kPadding, (height() - icon) / 2, icon, icon);
        // QRect::right() is the last pixel inside, so for a 24 pixel icon at 16 it is 39 and the
        // label starts at 47. What remains, less kPadding at the far edge, is the width at which
        // the text is elided.
        QRect textBox(iconBox.right() + 2 * kGap, 0,
                      width() - iconBox.right() - 2 * kGap - kPadding, height());
        iconBox = QStyle::visualRect(layoutDirection(), rect(), iconBox);
        textBox = QStyle::visualRect(layoutDirection(), rect(), textBox);
        painter.drawPixmap(iconBox, glyph);
        const Qt::Alignment leading =
            layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
        painter.drawText(textBox, Qt::AlignVCenter | leading,
                         metrics.elidedText(text(), Qt::ElideRight, textBox.width()));
        return;
    }
    const int total = icon + kGap + metrics.height();
    const int top = (height() - total) / 2;
    painter.drawPixmap(QRect((width() - icon) / 2, top, icon, icon), glyph);
    const QRect textBox(kGap, top + icon + kGap, width() - 2 * kGap, metrics.height());
    painter.drawText(textBox, Qt::AlignHCenter | Qt::AlignTop,
                     metrics.elidedText(text(), Qt::ElideRight, textBox.width()));
}

void NavigationButton::focusInEvent(QFocusEvent* event) {
    // The ring shows where the keyboard is, not where the window put its first focus.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason ||
                      event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    QToolButton::focusInEvent(event);
}

void NavigationButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // click() emits clicked, which is what the bar listens to; other keys, Space among them,
        // go on to QToolButton.
        click();
        return;
    }
    QToolButton::keyPressEvent(event);
}

NavigationBar::NavigationBar(QWidget* parent)
    : QWidget(parent)
    , m_layout(new QBoxLayout(QBoxLayout::LeftToRight, this)) {
    const AppTheme theme = AppTheme::light(brandColor());
    setAutoFillBackground(true);
    QPalette surface = palette();
    surface.setColor(QPalette::Window, theme.surface);
    setPalette(surface);
    for (int tab = 0; tab < int(m_buttons.size()); ++tab) {
        auto* button = new NavigationButton(this);
        const QString label = l10n::text(kLabelKeys[tab]);
        button->setText(label);
        button->setAccessibleName(label);
        button->setObjectName(QStringLiteral("nav_%1").arg(tab));
        button->setIconSize(QSize(kIconSize, kIconSize));
        button->setIcon(
            tabIcon(tab, theme.onSurfaceMuted, theme.primary, kIconSize, devicePixelRatioF()));
        // No QButtonGroup: Qt takes Tab focus from the unchecked buttons of a group, and
        // every destination has to be reachable with Tab. setCurrent() keeps one checked.
        connect(button, &QToolButton::clicked, this, [this, tab] {
            // The click has already toggled this checkable button, so choosing the selected
            // destination again has just unchecked it. setCurrent() checks it again, and does so
            // before listeners of chosen() run.
            setCurrent(tab);
            Q_EMIT chosen(tab);
        });
        m_buttons[std::size_t(tab)] = button;
    }
    m_buttons[0]->setChecked(true);
    setMode(NavigationMode::BottomBar);
}

void NavigationBar::setMode(NavigationMode mode) {
    m_mode = mode;
    // takeAt() gives up only the layout item, so deleting it leaves the button itself alive as a
    // child of the bar.
    while (m_layout->count() > 0)
        delete m_layout->takeAt(0);
    // Lifts the fixed height or width set by the previous mode, which would otherwise still hold
    // after a switch between bar and rail.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

    if (mode == NavigationMode::BottomBar) {
        m_layout->setDirection(QBoxLayout::LeftToRight);
        m_layout->setContentsMargins(8, 6, 8, 6);
        m_layout->setSpacing(4);
        for (auto* button : m_buttons) {
            button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            // Drops the minimum width that a rail may have left on the button.
            button->setMinimumWidth(0);
            m_layout->addWidget(button, 1);
        }
        setFixedHeight(kBottomBarHeight);
        return;
    }

    const bool extended = mode == NavigationMode::ExtendedRail;
    m_layout->setDirection(QBoxLayout::TopToBottom);
    m_layout->setContentsMargins(extended ? 12 : 6, 16, extended ? 12 : 6, 16);
    m_layout->setSpacing(extended ? 4 : 10);
    int widest = 0;
    for (auto* button : m_buttons) {
        button->setToolButtonStyle(extended ? Qt::ToolButtonTextBesideIcon
                                            : Qt::ToolButtonTextUnderIcon);
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        button->setMinimumWidth(0);
        // The hint depends on the button style, so it is read after setToolButtonStyle().
        widest = std::max(widest, button->sizeHint().width());
        m_layout->addWidget(button);
    }
    m_layout->addStretch(1);
    const auto margins = m_layout->contentsMargins();
    const int minimum = extended ? kExtendedRailMinWidth : kRailMinWidth;
    // The rail grows past its minimum when a label needs it. Extended, with margins of 12 on each
    // side, a widest button of 150 asks for 174 and the rail gets 200, so the buttons become 176;
    // a widest button of 190 makes the rail 214.
    const int width = std::max(minimum, widest + margins.left() + margins.right());
    for (auto* button : m_buttons)
        button->setMinimumWidth(width - margins.left() - margins.right());
    setFixedWidth(width);
}

void NavigationBar::setCurrent(int tab) {
    // An index out of range leaves the selection as it is, rather than unchecking every button.
    if (tab < 0 || tab >= int(m_buttons.size()))
        return;
    for (int i = 0; i < int(m_buttons.size()); ++i)
        m_buttons[std::size_t(i)]->setChecked(i == tab);
}

int NavigationBar::current() const {
    for (int i = 0; i < int(m_buttons.size()); ++i)
        if (m_buttons[std::size_t(i)]->isChecked())
            return i;
    return -1;
}

} // namespace velk::ui
