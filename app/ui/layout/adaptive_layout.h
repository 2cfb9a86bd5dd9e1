#pragma once

#include <QPointer>
#include <QWidget>

namespace velk::ui {

// Window widths (logical pixels) at which the shell changes its navigation.
inline constexpr int kTabletWidth = 700;
inline constexpr int kExtendedRailWidth = 900;

// True when the window holding `widget` is at least 700 logical pixels wide.
bool isTablet(const QWidget& widget);

enum class NavigationMode { BottomBar, Rail, ExtendedRail };
NavigationMode navigationModeFor(int windowWidth);

// Holds one page: on a tablet-wide window the page is at most `maxWidth` wide, centred at
// the top; on a narrower one it fills this widget.
class AdaptivePageWidth final : public QWidget {
    Q_OBJECT

public:
    AdaptivePageWidth(QWidget* page, int maxWidth, QWidget* parent = nullptr);

    QWidget* page() const { return m_page; }
    int maxWidth() const { return m_maxWidth; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void place();

    QPointer<QWidget> m_page;
    int m_maxWidth;
};

} // namespace velk::ui
