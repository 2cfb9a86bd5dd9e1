/*
 * Keeps the page stack, the navigation bar and the shared RootTab in step. A chosen destination is
 * written to RootTab, whose changed signal leads the shell to follow(), so a tab change made
 * elsewhere takes the same path. Show and resize events re-apply the navigation mode for the
 * window's width.
 */
#include "ui/shell/root_shell.h"

#include "ui/shell/navigation_bar.h"
#include "ui/shell/root_tab.h"

#include <QBoxLayout>
#include <QPainter>
#include <QStackedWidget>
#include <utility>

namespace velk::ui {

RootShell::RootShell(const ScreenContext& context, RootTab& rootTab, const PageFactory& pages,
                     QWidget* parent)
    : QWidget(parent)
    , m_rootTab(rootTab)
    , m_layout(new QBoxLayout(QBoxLayout::BottomToTop, this))
    , m_pages(new QStackedWidget(this))
    , m_navigation(new NavigationBar(this))
    , m_firstFrame(context.scheduler) {
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // Navigation first: bottom-to-top puts it under the pages, leading-to-trailing beside.
    m_layout->addWidget(m_navigation);
    m_layout->addWidget(m_pages, 1);
    for (int tab = 0; tab < RootTab::kCount; ++tab) {
        QWidget* made = pages ? pages(tab, context) : nullptr;
        // An empty widget fills in for a missing page, so that stack index and tab number stay
        // equal.
        m_pages->addWidget(made ? made : new QWidget);
    }
    follow(m_rootTab.value());
    m_tabListener = connect(&m_rootTab, &RootTab::changed, this, [this](int tab) {
        if (tab != currentTab())
            follow(tab);
    });
    connect(m_navigation, &NavigationBar::chosen, this, [this](int tab) { m_rootTab.set(tab); });
    applyMode();
}

RootShell::~RootShell() {
    // Ends the listener before the base destructors delete the child widgets it uses.
    disconnect(m_tabListener);
}

int RootShell::currentTab() const {
    return m_pages->currentIndex();
}

QWidget* RootShell::page(int tab) const {
    return m_pages->widget(tab);
}

NavigationMode RootShell::mode() const {
    return m_navigation->mode();
}

void RootShell::follow(int tab) {
    m_pages->setCurrentIndex(tab);
    m_navigation->setCurrent(tab);
}

void RootShell::applyMode() {
    const NavigationMode mode = navigationModeFor(window()->width());
    const auto direction =
        mode == NavigationMode::BottomBar ? QBoxLayout::BottomToTop : QBoxLayout::LeftToRight;
    // A new bar starts in BottomBar mode and the layout bottom to top, so a narrow window needs no
    // work at first; later resizes within one mode stop here too.
    if (mode == m_navigation->mode() && m_layout->direction() == direction)
        return;
    m_navigation->setMode(mode);
    m_layout->setDirection(direction);
}

void RootShell::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applyMode();
    if (m_shown)
        return;
    m_shown = true;
    m_firstFrame.start(0, [this] {
        if (m_afterFirstFrame)
            std::exchange(m_afterFirstFrame, nullptr)();
    });
}

void RootShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyMode();
}

void RootShell::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // exchange() empties the member before the call, so a paint caused by the callback cannot run
    // it again.
    if (m_firstPaint)
        std::exchange(m_firstPaint, nullptr)();
}

} // namespace velk::ui
