/*
 * Paints an animated splash page and signals when its time is up. The first show records a start
 * time that is never changed afterwards, and the angle is worked out from it, so a late or dropped
 * frame doesn't slow the spin. A repeating timer merely asks for repaints while the widget is
 * visible, and a separate timer ends the splash. The painting is in static functions that take the
 * angle as an argument, so the same picture can be drawn without a widget.
 */
#include "ui/shell/splash_screen.h"

#include "ui/theme/brand.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cmath>

namespace velk::ui {

namespace {

constexpr int kParallels = 4;         // each side of the equator
constexpr int kMeridians = 6;         // 60 degrees apart
constexpr double kTopLatitude = 0.95; // of a right angle, for the outermost parallel

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

SplashScreen::SplashScreen(Scheduler& scheduler, QWidget* parent)
    : QWidget(parent)
    , m_scheduler(scheduler)
    , m_done(scheduler)
    , m_frames(scheduler) {
    // Qt then skips clearing the background before a paint, which holds because paintSplash fills
    // the whole area first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Velk VPN"));
}

double SplashScreen::angle() const {
    if (!m_shownAt)
        return 0;
    // Reduced to one turn before the division: 3750 ms after the first show leaves 750 of 3000, a
    // quarter turn.
    const Millis elapsed = (m_scheduler.now() - *m_shownAt) % kTurn;
    return 2 * M_PI * double(elapsed) / double(kTurn);
}

void SplashScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Showing the page again neither restarts the countdown nor resets the angle.
    if (!m_shownAt) {
        m_shownAt = m_scheduler.now();
        m_done.start(kDuration, [this] {
            // Set before the signal, so a slot that asks hasFinished() already gets true.
            m_finished = true;
            Q_EMIT finished();
        });
    }
    m_frames.startPeriodic(kFrameInterval, [this] { update(); });
}

void SplashScreen::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stops only the repaints; m_done keeps running, so finished() can come while the page is
    // hidden.
    m_frames.cancel();
}

void SplashScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSplash(painter, size(), angle());
    // The callback is emptied before it runs, so later paints find nothing to call.
    if (m_firstPaint)
        std::exchange(m_firstPaint, nullptr)();
}

void SplashScreen::paintSplash(QPainter& painter, const QSize& size, double angle) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(QPointF(0, 0), QSizeF(size));
    QLinearGradient sky(area.topLeft(), area.bottomRight());
    sky.setColorAt(0, brandColor());
    sky.setColorAt(1, brandDeepColor());
    painter.fillRect(area, sky);

    // Sized by the shorter side: a 400 x 800 page gets a radius of 80, centred at y = 352.
    const double radius = std::min(area.width(), area.height()) * 0.2;
    paintGlobe(painter, QPointF(area.center().x(), area.height() * 0.44), radius, angle);

    // The wordmark reads the same in every language, so it is never mirrored.
    QFont heavy = painter.font();
    // A 400 px wide page gives 34 px; the limits hold the size between 26 and 44.
    heavy.setPixelSize(int(std::clamp(area.width() * 0.085, 26.0, 44.0)));
    heavy.setWeight(QFont::Black);
    QFont light = heavy;
    light.setWeight(QFont::Light);
    const QString name = QStringLiteral("Velk");
    const QString suffix = QStringLiteral(" VPN");
    const QFontMetricsF heavyMetrics(heavy);
    const QFontMetricsF lightMetrics(light);
    // Each part is measured in its own weight, so that the two together are centred as one word.
    const double width =
        heavyMetrics.horizontalAdvance(name) + lightMetrics.horizontalAdvance(suffix);
    const double baseline = area.height() - std::max(56.0, area.height() * 0.11);
    double x = (area.width() - width) / 2;
    painter.setPen(Qt::white);
    painter.setFont(heavy);
    painter.drawText(QPointF(x, baseline), name);
    x += heavyMetrics.horizontalAdvance(name);
    painter.setFont(light);
    painter.drawText(QPointF(x, baseline), suffix);
}

void SplashScreen::paintGlobe(QPainter& painter, const QPointF& centre, double radius,
                              double angle) {
    // The clip, pen and brush set below must not leak into the caller's later drawing, such as the
    // wordmark.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    // A shaded sphere: lit from the upper left, falling into the deep brand colour.
    QRadialGradient shade(centre + QPointF(-0.35, -0.4) * radius, radius * 1.5);
    shade.setColorAt(0, withAlpha(brandColor().lighter(150), 0.95));
    shade.setColorAt(0.55, withAlpha(brandColor(), 0.9));
    shade.setColorAt(1, withAlpha(brandDeepColor().darker(120), 0.95));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shade);
    painter.drawEllipse(centre, radius, radius);

    QPainterPath sphere;
    sphere.addEllipse(centre, radius, radius);
    // Keeps the grid lines inside the ball.
    painter.setClipPath(sphere);
    painter.setBrush(Qt::NoBrush);
    const double lineWidth = std::max(1.0, radius / 55);

    // Parallels, evenly spaced in latitude; seen from the equator each is a straight chord.
    painter.setPen(QPen(withAlpha(Qt::white, 0.55), lineWidth));
    for (int i = -kParallels; i <= kParallels; ++i) {
        // Steps of 17.1 degrees: i = 4 gives 0.8 * 0.95 * 90 = 68.4 degrees, and negative i
        // mirrors it below the equator.
        const double latitude = double(i) / 5 * kTopLatitude * M_PI_2;
        const double y = centre.y() - radius * std::sin(latitude);
        const double half = radius * std::cos(latitude);
        painter.drawLine(QPointF(centre.x() - half, y), QPointF(centre.x() + half, y));
    }

    // Meridians turn with the angle; one on the far side is hidden, and those near the
    // edge fade so that none pops in or out.
    for (int k = 0; k < kMeridians; ++k) {
        // At angle 0 the meridians at 0, 60 and 300 degrees face the viewer; those at 120, 180 and
        // 240 have a cosine below zero and are skipped.
        const double longitude = angle + k * (2 * M_PI / kMeridians);
        const double facing = std::cos(longitude);
        if (facing <= 0)
            continue;
        const double across = radius * std::sin(longitude);
        painter.setPen(QPen(withAlpha(Qt::white, 0.25 + 0.4 * facing), lineWidth));
        // A meridian seen from the side is half an ellipse as tall as the globe and as wide as its
        // distance from the axis.
        const QRectF ellipse(centre.x() - std::abs(across), centre.y() - radius,
                             2 * std::abs(across), 2 * radius);
        // The half of the ellipse on the meridian's side of the axis.
        const int start = across >= 0 ? -90 * 16 : 90 * 16;
        // Close to the axis the ellipse has almost no width, so a straight line stands in for the
        // arc. Otherwise the arc runs counterclockwise in sixteenths of a degree: from the bottom
        // through the right, or from the top through the left.
        if (std::abs(across) < 0.5)
            painter.drawLine(QPointF(centre.x(), centre.y() - radius),
                             QPointF(centre.x(), centre.y() + radius));
        else
            painter.drawArc(ellipse, start, 180 * 16);
    }

    // A soft highlight and a light outline.
    QRadialGradient glow(centre + QPointF(-0.38, -0.42) * radius, radius * 0.75);
    glow.setColorAt(0, withAlpha(Qt::white, 0.35));
    glow.setColorAt(1, withAlpha(Qt::white, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, radius, radius);
    // The outline is centred on the rim, so the clip would cut off its outer half.
    painter.setClipping(false);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withAlpha(Qt::white, 0.75), lineWidth * 1.4));
    painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

} // namespace velk::ui
