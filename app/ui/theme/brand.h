#pragma once

#include <QColor>

namespace velk::ui {

// The one brand colour the light theme is generated from, and the few fixed colours the
// screens draw with directly.
inline QColor brandColor() {
    return QColor(0x1e, 0x6f, 0xd9);
}
// The deep end of the splash gradient.
inline QColor brandDeepColor() {
    return QColor(0x0b, 0x2e, 0x6b);
}
// The connect button while connected or connecting.
inline QColor idleButtonColor() {
    return QColor(0x9e, 0x9e, 0x9e);
}

} // namespace velk::ui
