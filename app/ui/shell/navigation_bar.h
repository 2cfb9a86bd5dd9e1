#pragma once

#include "ui/layout/adaptive_layout.h"

#include <QToolButton>
#include <QWidget>
#include <array>

class QBoxLayout;

namespace velk::ui {

// One destination of the shell: Tab reaches it, Space and Enter choose it.
class NavigationButton final : public QToolButton {
    Q_OBJECT

public:
    explicit NavigationButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_keyboardFocus = false;
};

// The four destinations as a bottom bar, a rail with labels under the icons, or an extended
// rail with labels beside them. Texts are read once: the frame rebuilds the shell when the
// language changes.
class NavigationBar final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRailMinWidth = 76;
    static constexpr int kExtendedRailMinWidth = 200;
    static constexpr int kBottomBarHeight = 72;

    explicit NavigationBar(QWidget* parent = nullptr);

    void setMode(NavigationMode mode);
    NavigationMode mode() const { return m_mode; }
    void setCurrent(int tab);
    int current() const;
    NavigationButton* button(int tab) const { return m_buttons.at(std::size_t(tab)); }

Q_SIGNALS:
    // The user chose a destination.
    void chosen(int tab);

private:
    QBoxLayout* m_layout;
    std::array<NavigationButton*, 4> m_buttons{};
    NavigationMode m_mode = NavigationMode::BottomBar;
};

} // namespace velk::ui
