#pragma once

#include "core/async/scheduler.h"
#include "ui/layout/adaptive_layout.h"
#include "ui/screen_context.h"

#include <QMetaObject>
#include <QWidget>
#include <functional>

class QBoxLayout;
class QStackedWidget;

namespace velk::ui {

class NavigationBar;
class RootTab;

// Makes the page of one tab (0 connection, 1 server list, 2 speed test, 3 settings). The
// shell calls it once per tab; the page is kept alive for the shell's life.
using PageFactory = std::function<QWidget*(int tab, const ScreenContext& context)>;

// The four-tab shell. All pages live together in a stack and only the selected one shows,
// so each keeps its state across tab switches. The selected tab is `rootTab`: the shell
// follows it and sets it when the user chooses a destination. Below 700 logical pixels the
// destinations are a bottom bar; from 700 a rail, extended from 900.
class RootShell final : public QWidget {
    Q_OBJECT

public:
    RootShell(const ScreenContext& context, RootTab& rootTab, const PageFactory& pages,
              QWidget* parent = nullptr);
    ~RootShell() override;

    int currentTab() const;
    QWidget* page(int tab) const;
    NavigationBar& navigation() const { return *m_navigation; }
    NavigationMode mode() const;
    // Called once, on the next turn of the event loop after the shell is first shown.
    void setAfterFirstFrame(std::function<void()> callback) {
        m_afterFirstFrame = std::move(callback);
    }
    // Called once, after the first paint (start-up timing).
    void setFirstPaintCallback(std::function<void()> callback) {
        m_firstPaint = std::move(callback);
    }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow(int tab);
    void applyMode();

    RootTab& m_rootTab;
    QBoxLayout* m_layout;
    QStackedWidget* m_pages;
    NavigationBar* m_navigation;
    QMetaObject::Connection m_tabListener;
    Timer m_firstFrame;
    bool m_shown = false;
    std::function<void()> m_afterFirstFrame;
    std::function<void()> m_firstPaint;
};

} // namespace velk::ui
