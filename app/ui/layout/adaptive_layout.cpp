/*
 * Switches layouts by window width and keeps a page from growing too wide. The two free functions
 * test the width of a window, while AdaptivePageWidth positions its single child by hand, with no
 * layout object. Its resize and show handlers both end in place().
 */
#include "ui/layout/adaptive_layout.h"

#include <QResizeEvent>
#include <algorithm>

namespace velk::ui {

bool isTablet(const QWidget& widget) {
    return widget.window()->width() >= kTabletWidth;
}

NavigationMode navigationModeFor(int windowWidth) {
    if (windowWidth >= kExtendedRailWidth)
        return NavigationMode::ExtendedRail;
    if (windowWidth >= kTabletWidth)
        return NavigationMode::Rail;
    return NavigationMode::BottomBar;
}

AdaptivePageWidth::AdaptivePageWidth(QWidget* page, int maxWidth, QWidget* parent)
    : QWidget(parent)
    , m_page(page)
    , m_maxWidth(maxWidth) {
    // The page becomes a child and is destroyed with this widget; if it is deleted earlier, the
    // QPointer turns null and the size hints fall back to QWidget's.
    if (m_page)
        m_page->setParent(this);
}

QSize AdaptivePageWidth::sizeHint() const {
    return m_page ? m_page->sizeHint() : QWidget::sizeHint();
}

QSize AdaptivePageWidth::minimumSizeHint() const {
    if (!m_page)
        return QWidget::minimumSizeHint();
    // The width is capped so that a page with a wide minimum cannot push this widget past the
    // limit.
    const QSize page = m_page->minimumSizeHint();
    return {std::min(page.width(), m_maxWidth), page.height()};
}

void AdaptivePageWidth::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void AdaptivePageWidth::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    place();
}

void AdaptivePageWidth::place() {
    if (!m_page)
        return;
    QRect area = rect();
    if (isTablet(*this) && area.width() > m_maxWidth) {
        // setLeft moves only the left edge, so the width is set afterwards. With 1000 available
        // and a limit of 600, left becomes 200 and the page spans 200 to 800.
        area.setLeft((area.width() - m_maxWidth) / 2);
        area.setWidth(m_maxWidth);
    }
    m_page->setGeometry(area);
}

} // namespace velk::ui
