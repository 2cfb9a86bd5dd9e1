#include "home_world.h"
#include "ui/home/action_button.h"

#include <QDir>
#include <QFrame>
#include <QLayout>
#include <QPixmap>
#include <gtest/gtest.h>

namespace velk {
namespace {

using testing::HomeWorld;
using testing::Scene;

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
    for (const auto code : l10n::kLanguages) {
        const QString language = QString::fromLatin1(code.data(), code.size());
        for (const Scene scene : {Scene::disconnected, Scene::connecting,
                                  Scene::connectedWithTraffic, Scene::deadEndSealed}) {
            SCOPED_TRACE(qPrintable(language + QLatin1Char(' ') + sceneName(scene)));
            HomeWorld w(language);
            ASSERT_EQ(w.catalogue->language(), language);
            w.show();
            testing::driveTo(w, scene);
            for (const int width : {400, 1000}) {
                SCOPED_TRACE(width);
                w.screen->resize(width, 720);
                settle(*w.screen);
                const QString file =
                    QStringLiteral("%1/%2-%3-%4.png")
                        .arg(folder, QString::fromLatin1(sceneName(scene)), language)
                        .arg(width);
                ASSERT_TRUE(w.screen->grab().save(file)) << qPrintable(file);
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
}

} // namespace
} // namespace velk
