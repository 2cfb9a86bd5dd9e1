#include "ui/shell/navigation_bar.h"

#include "l10n/app_localizations.h"
#include "ui/shell/app_theme.h"
#include "ui/shell/tab_icons.h"
#include "ui/theme/brand.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QKeyEvent>
#include <algorithm>

namespace velk::ui {

namespace {

constexpr const char* kLabelKeys[] = {"navVpn", "navNodes", "navTest", "navSettings"};
constexpr int kIconSize = 24;

QString styleFor(const AppTheme& t) {
    return QStringLiteral(
               "velk--ui--NavigationBar { background: %1; }"
               "QToolButton { border: 2px solid transparent; border-radius: 16px;"
               " padding: 6px 8px; color: %2; font-size: 12px; background: transparent; }"
               "QToolButton:checked { background: %3; color: %4; font-weight: 600; }"
               "QToolButton:focus { border-color: %4; }"
               "QToolButton:hover:!checked { background: %5; }")
        .arg(t.surface.name(), t.onSurfaceMuted.name(), t.primaryContainer.name(), t.primary.name(),
             t.background.name());
}

} // namespace

void NavigationButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QToolButton::keyPressEvent(event);
}

NavigationBar::NavigationBar(QWidget* parent)
    : QWidget(parent)
    , m_layout(new QBoxLayout(QBoxLayout::LeftToRight, this))
    , m_group(new QButtonGroup(this)) {
    setAttribute(Qt::WA_StyledBackground);
    const AppTheme theme = AppTheme::light(brandColor());
    setStyleSheet(styleFor(theme));
    m_group->setExclusive(true);
    for (int tab = 0; tab < int(m_buttons.size()); ++tab) {
        auto* button = new NavigationButton(this);
        const QString label = l10n::text(kLabelKeys[tab]);
        button->setText(label);
        button->setAccessibleName(label);
        button->setObjectName(QStringLiteral("nav_%1").arg(tab));
        button->setCheckable(true);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setIconSize(QSize(kIconSize, kIconSize));
        button->setIcon(
            tabIcon(tab, theme.onSurfaceMuted, theme.primary, kIconSize, devicePixelRatioF()));
        m_group->addButton(button, tab);
        m_buttons[std::size_t(tab)] = button;
    }
    m_buttons[0]->setChecked(true);
    connect(m_group, &QButtonGroup::idClicked, this, &NavigationBar::chosen);
    setMode(NavigationMode::BottomBar);
}

void NavigationBar::setMode(NavigationMode mode) {
    m_mode = mode;
    while (m_layout->count() > 0)
        delete m_layout->takeAt(0);
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

    if (mode == NavigationMode::BottomBar) {
        m_layout->setDirection(QBoxLayout::LeftToRight);
        m_layout->setContentsMargins(8, 6, 8, 6);
        m_layout->setSpacing(4);
        for (auto* button : m_buttons) {
            button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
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
        widest = std::max(widest, button->sizeHint().width());
        m_layout->addWidget(button);
    }
    m_layout->addStretch(1);
    const auto margins = m_layout->contentsMargins();
    const int minimum = extended ? kExtendedRailMinWidth : kRailMinWidth;
    const int width = std::max(minimum, widest + margins.left() + margins.right());
    for (auto* button : m_buttons)
        button->setMinimumWidth(width - margins.left() - margins.right());
    setFixedWidth(width);
}

void NavigationBar::setCurrent(int tab) {
    if (tab >= 0 && tab < int(m_buttons.size()))
        m_buttons[std::size_t(tab)]->setChecked(true);
}

int NavigationBar::current() const {
    return m_group->checkedId();
}

} // namespace velk::ui
