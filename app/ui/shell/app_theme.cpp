/*
 * Derives the interface colours from one brand colour and maps them onto Qt's palette roles.
 * light() scales the brand's saturation and sets a fixed lightness for each derived tone, and
 * palette() hands the result to widgets that take their colours from a QPalette.
 */
#include "ui/shell/app_theme.h"

namespace velk::ui {

namespace {

// The brand's hue at a given saturation and lightness (0..1).
QColor tone(const QColor& brand, double saturation, double lightness) {
    // Qt reports hue -1 for a grey, so 0.6 (216 degrees) is used instead. A grey's saturation is 0
    // as well, so the tones light() makes from it stay grey.
    const double hue = brand.hslHueF() < 0 ? 0.6 : brand.hslHueF();
    return QColor::fromHslF(float(hue), float(saturation), float(lightness));
}

} // namespace

AppTheme AppTheme::light(const QColor& brand) {
    // With s = 0.8 the container gets saturation 0.72 and the muted text 0.08.
    const double s = brand.hslSaturationF();
    return AppTheme{
        .primary = brand,
        .onPrimary = Qt::white,
        .primaryContainer = tone(brand, s * 0.9, 0.90),
        .background = tone(brand, s * 0.35, 0.975),
        .surface = Qt::white,
        .onSurface = tone(brand, s * 0.15, 0.11),
        .onSurfaceMuted = tone(brand, s * 0.10, 0.38),
        .outline = tone(brand, s * 0.12, 0.80),
    };
}

QPalette AppTheme::palette() const {
    QPalette p;
    // The same colours in both groups keep these roles from changing when the window loses focus.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, background);
        p.setColor(group, QPalette::WindowText, onSurface);
        p.setColor(group, QPalette::Base, surface);
        p.setColor(group, QPalette::AlternateBase, background);
        p.setColor(group, QPalette::Text, onSurface);
        p.setColor(group, QPalette::PlaceholderText, onSurfaceMuted);
        p.setColor(group, QPalette::Button, surface);
        p.setColor(group, QPalette::ButtonText, onSurface);
        p.setColor(group, QPalette::Highlight, primary);
        p.setColor(group, QPalette::HighlightedText, onPrimary);
        p.setColor(group, QPalette::Link, primary);
        p.setColor(group, QPalette::ToolTipBase, onSurface);
        p.setColor(group, QPalette::ToolTipText, surface);
        p.setColor(group, QPalette::Mid, outline);
        p.setColor(group, QPalette::Light, surface);
    }
    // Disabled roles not set here keep the default palette's colours.
    p.setColor(QPalette::Disabled, QPalette::WindowText, onSurfaceMuted);
    p.setColor(QPalette::Disabled, QPalette::Text, onSurfaceMuted);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, onSurfaceMuted);
    p.setColor(QPalette::Disabled, QPalette::Window, background);
    p.setColor(QPalette::Disabled, QPalette::Base, background);
    p.setColor(QPalette::Disabled, QPalette::Button, background);
    return p;
}

} // namespace velk::ui
