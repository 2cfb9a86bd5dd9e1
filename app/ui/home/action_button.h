#pragma once

#include <QPushButton>

namespace velk::ui {

// A push button that also answers Enter and Return (Qt buttons outside dialogs answer only
// Space), so that every control of a page works from the keyboard the same way.
class ActionButton : public QPushButton {
    Q_OBJECT

public:
    explicit ActionButton(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace velk::ui
