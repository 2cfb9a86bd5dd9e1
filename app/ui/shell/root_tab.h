#pragma once

#include <QObject>

namespace velk::ui {

// The selected tab of the shell (0..3), observable. One lives as long as the application
// frame, so the tab survives a rebuild of the shell (a language change). Any screen may set
// it to switch tabs; the shell follows it.
class RootTab final : public QObject {
    Q_OBJECT

public:
    static constexpr int kCount = 4;

    explicit RootTab(QObject* parent = nullptr)
        : QObject(parent) {}

    int value() const { return m_value; }
    // Out-of-range indexes are ignored; setting the current value notifies no one.
    void set(int index) {
        if (index < 0 || index >= kCount || index == m_value)
            return;
        m_value = index;
        Q_EMIT changed(m_value);
    }

Q_SIGNALS:
    void changed(int index);

private:
    int m_value = 0;
};

} // namespace velk::ui
