#include "ui/home/globe_icon.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <gtest/gtest.h>

namespace velk::ui {
namespace {

QImage render(int size, const QColor& color) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintGlobe(painter, QRectF(0, 0, size, size), color);
    return image;
}

// Where the stroke of each part of the globe must land, as fractions of the radius from the
// centre, and where nothing may be drawn.
TEST(GlobeIcon, CircleParallelsAndMeridianLandWhereTheGeometrySaysAndNothingLeaksOutside) {
    for (const int size : {24, 48, 96}) {
        SCOPED_TRACE(size);
        const QColor red(220, 20, 20);
        const QImage image = render(size, red);
        const double c = size / 2.0;
        const double r = c - 1.4;
        auto alphaAt = [&](double x, double y) {
            return qAlpha(image.pixel(static_cast<int>(x), static_cast<int>(y)));
        };
        // Outer circle: top, bottom, left and right.
        EXPECT_GT(alphaAt(c, c - r), 150);
        EXPECT_GT(alphaAt(c, c + r - 0.5), 150);
        EXPECT_GT(alphaAt(c - r, c), 150);
        // Parallels, off the meridian.
        for (const double k : {-0.62, -0.22, 0.22, 0.62})
            EXPECT_GT(alphaAt(c - 0.4 * r, c + k * r), 150) << k;
        // Meridian ellipse: as wide as the globe, 0.95 of the radius high.
        EXPECT_GT(alphaAt(c, c - 0.475 * r), 150);
        // Nothing in the corners.
        EXPECT_EQ(alphaAt(0, 0), 0);
        EXPECT_EQ(alphaAt(size - 1, size - 1), 0);
        if (size >= 48) {
            // Open space between the parallels, the ellipse and the circle.
            EXPECT_EQ(alphaAt(c, c + 0.81 * r), 0);
            EXPECT_EQ(alphaAt(c, c - 0.35 * r), 0);
            // The parallels are clipped to the circle: nothing beside it on their line.
            EXPECT_EQ(alphaAt(c - 0.92 * r, c + 0.62 * r), 0);
            EXPECT_EQ(alphaAt(c + 0.92 * r, c - 0.62 * r), 0);
        }
        // Drawn in the colour given.
        const QRgb top = image.pixel(static_cast<int>(c), static_cast<int>(c - r));
        EXPECT_GT(qRed(top), 3 * qGreen(top));
    }
}

TEST(GlobeIcon, WithoutAFixedColourTheIconFollowsThePaletteOfItsMode) {
    const QPalette saved = QGuiApplication::palette();
    QPalette palette = saved;
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(0, 160, 0));
    palette.setColor(QPalette::Active, QPalette::HighlightedText, QColor(0, 0, 200));
    QGuiApplication::setPalette(palette);

    const QIcon icon = GlobeIcon::icon();
    struct Case {
        QIcon::Mode mode;
        QColor color;
    };
    for (const Case& c :
         {Case{QIcon::Normal, QColor(0, 160, 0)}, Case{QIcon::Selected, QColor(0, 0, 200)}}) {
        const QImage image =
            icon.pixmap(QSize(24, 24), c.mode).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(24, 24));
        const QRgb top = image.pixel(12, 1);
        ASSERT_GT(qAlpha(top), 150);
        EXPECT_NEAR(QColor(qRed(top), qGreen(top), qBlue(top)).hue(), c.color.hue(), 3) << c.mode;
    }
    EXPECT_EQ(GlobeIcon(QColor(Qt::magenta)).colorFor(QIcon::Selected), QColor(Qt::magenta));
    QGuiApplication::setPalette(saved);
}

} // namespace
} // namespace velk::ui
