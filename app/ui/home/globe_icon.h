#pragma once

#include <QColor>
#include <QIcon>
#include <QIconEngine>
#include <QRectF>
#include <optional>

class QPainter;

namespace velk::ui {

// The wire globe of the VPN tab: an outer circle, four parallels and one meridian ellipse,
// clipped to the circle, stroked in `color` and centred in `box` at the box's smaller side.
void paintGlobe(QPainter& painter, const QRectF& box, const QColor& color);

// The globe as an icon engine. Without a fixed colour it draws in the icon colour of the
// application palette for the mode (window text; highlighted text when selected; the
// disabled text colour when disabled), so it follows the tab it sits on.
class GlobeIcon final : public QIconEngine {
public:
    static constexpr int kDefaultSize = 24;
    static constexpr double kStroke = 1.7;
    static constexpr double kInset = 1.4;
    static constexpr double kParallels[] = {-0.62, -0.22, 0.22, 0.62};
    static constexpr double kMeridianHeight = 0.95;

    explicit GlobeIcon(std::optional<QColor> color = std::nullopt);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override;
    QString key() const override;

    // The colour the globe is drawn in for a mode.
    QColor colorFor(QIcon::Mode mode) const;

    // A QIcon that owns a GlobeIcon engine.
    static QIcon icon(std::optional<QColor> color = std::nullopt);

private:
    std::optional<QColor> m_color;
};

} // namespace velk::ui
