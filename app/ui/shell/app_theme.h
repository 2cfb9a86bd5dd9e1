#pragma once

#include <QColor>
#include <QPalette>

namespace velk::ui {

// The light theme, generated from one brand colour: every other colour keeps the brand's
// hue and varies saturation and lightness, so a new brand colour re-tints the whole app.
struct AppTheme {
    QColor primary;          // buttons, the selected destination
    QColor onPrimary;        // text on primary
    QColor primaryContainer; // the selected destination's pill
    QColor background;       // behind the pages
    QColor surface;          // bars, cards, fields
    QColor onSurface;        // body text
    QColor onSurfaceMuted;   // secondary text, unselected icons
    QColor outline;          // separators

    static AppTheme light(const QColor& brand);
    QPalette palette() const;
};

} // namespace velk::ui
