#include "home_world.h"
#include "ui/home/action_button.h"
#include "ui/home/globe_icon.h"
#include "ui/theme/brand.h"

#include <QDir>
#include <QFrame>
#include <QImage>
#include <QLayout>
#include <QMap>
#include <QPainter>
#include <QPixmap>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test_support::HomeWorld;
using test_support::Scene;

void settle(QWidget& widget) {
    QCoreApplication::sendPostedEvents();
    if (widget.layout())
        widget.layout()->activate();
    QCoreApplication::sendPostedEvents();
}

// Text that does not fit its widget: a one-line label or a button narrower than its text,
// or a wrapped label shorter than its wrapped text.
QStringList clippedTexts(const QWidget& root) {
    QStringList clipped;
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&root) || label->text().isEmpty())
            continue;
        const bool fits = label->wordWrap()
                              ? label->height() >= label->heightForWidth(label->width())
                              : label->width() >= label->sizeHint().width();
        if (!fits)
            clipped << label->text();
    }
    for (const QPushButton* button : root.findChildren<QPushButton*>()) {
        if (button->isVisibleTo(&root) && button->width() < button->sizeHint().width())
            clipped << button->text();
    }
    return clipped;
}

// Every language, in the four states a person sees most, narrow and wide. The pictures are
// written for review; the test fails on clipped text and on a layout that is not mirrored
// for right-to-left languages.
TEST(HomeScreenshots, EveryLanguageAndStateRendersUnclippedAndMirroredWhereRightToLeft) {
    const QString folder = QStringLiteral(VELK_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    // One review sheet per state and width: the nine languages side by side.
    QMap<QString, QList<QPixmap>> sheets;
    for (const auto code : l10n::kLanguages) {
        const QString language = QString::fromLatin1(code.data(), code.size());
        for (const Scene scene : {Scene::disconnected, Scene::connecting,
                                  Scene::connectedWithTraffic, Scene::deadEndSealed}) {
            SCOPED_TRACE(qPrintable(language + QLatin1Char(' ') + sceneName(scene)));
            HomeWorld w(language);
            ASSERT_EQ(w.catalogue->language(), language);
            w.show();
            test_support::driveTo(w, scene);
            for (const int width : {400, 1000}) {
                SCOPED_TRACE(width);
                w.screen->resize(width, 720);
                settle(*w.screen);
                const QString file =
                    QStringLiteral("%1/%2-%3-%4.png")
                        .arg(folder, QString::fromLatin1(sceneName(scene)), language)
                        .arg(width);
                const QPixmap shot = w.screen->grab();
                ASSERT_TRUE(shot.save(file)) << qPrintable(file);
                sheets
                    [QStringLiteral("%1-%2").arg(QString::fromLatin1(sceneName(scene))).arg(width)]
                        .append(shot);
                EXPECT_EQ(clippedTexts(*w.screen), QStringList());
                EXPECT_LE(w.screen->page()->width(), width >= 700 ? 480 : width);
                if (w.trafficShown()) {
                    const int upload = w.screen->trafficFigure(0)->geometry().center().x();
                    const int time = w.screen->trafficFigure(3)->geometry().center().x();
                    if (l10n::layoutDirectionFor(language) == Qt::RightToLeft)
                        EXPECT_GT(upload, time);
                    else
                        EXPECT_LT(upload, time);
                }
            }
            w.vpn->dispose();
            w.scheduler.advance(3'600'000);
        }
    }
    // The tab icon, small and large, for the same review.
    for (const int size : {24, 96}) {
        QImage globe(size, size, QImage::Format_ARGB32_Premultiplied);
        globe.fill(Qt::white);
        QPainter painter(&globe);
        ui::paintGlobe(painter, QRectF(0, 0, size, size), ui::brandColor());
        painter.end();
        EXPECT_TRUE(globe.save(QStringLiteral("%1/globe-%2.png").arg(folder).arg(size)));
    }
    for (auto it = sheets.cbegin(); it != sheets.cend(); ++it) {
        const QList<QPixmap>& shots = it.value();
        QPixmap sheet(shots.front().width() * static_cast<int>(shots.size()),
                      shots.front().height());
        sheet.fill(Qt::black);
        QPainter painter(&sheet);
        for (qsizetype i = 0; i < shots.size(); ++i)
            painter.drawPixmap(static_cast<int>(i) * shots.front().width(), 0, shots[i]);
        painter.end();
        EXPECT_TRUE(sheet.save(QStringLiteral("%1/sheet-%2.png").arg(folder, it.key())));
    }
}

} // namespace
} // namespace velk
