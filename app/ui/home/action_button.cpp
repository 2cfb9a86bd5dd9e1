/*
 * Clicks a push button on plain Enter or Return and leaves other keys to Qt.
 */
#include "ui/home/action_button.h"

#include <QKeyEvent>

namespace velk::ui {

ActionButton::ActionButton(QWidget* parent)
    : QPushButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(false);
}

void ActionButton::keyPressEvent(QKeyEvent* event) {
    // Auto-repeat is left out, so holding the key down clicks once.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier && !event->isAutoRepeat()) {
        click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

} // namespace velk::ui
