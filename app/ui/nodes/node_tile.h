#pragma once

#include <QAbstractButton>
#include <QString>

namespace velk::ui {

// One row of the server list: a leading flag (or the lightning mark of automatic choice), the
// row's text, and a check when the row is the current choice. Reachable with Tab, pressed
// with a click, Space or Enter; the check is read from the controller, never toggled here.
class NodeTile final : public QAbstractButton {
    Q_OBJECT

public:
    enum class Leading { Flag, Lightning };

    explicit NodeTile(Leading leading, QWidget* parent = nullptr);

    // The emoji flag drawn large in front of the text (flag rows only).
    void setFlag(const QString& flag);
    const QString& flag() const { return m_flag; }
    // The row's text; it also names the row for assistive technology.
    void setLabel(const QString& label);
    // The check mark, also announced as the row's checked state.
    void setChosen(bool chosen);
    bool chosen() const { return isChecked(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // A press selects; whether the row is chosen is the controller's answer.
    void nextCheckState() override {}

private:
    QRect leadingRect() const;
    QRect checkRect() const;
    QRect textRect() const;

    Leading m_leading;
    QString m_flag;
    bool m_focusRing = false;
};

} // namespace velk::ui
