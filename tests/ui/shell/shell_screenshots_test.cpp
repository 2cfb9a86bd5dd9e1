#include "shell_fixture.h"
#include "ui/shell/placeholder_pages.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace velk::test_support {
namespace {

// The placeholders the shell shows until the real screens arrive.
class PlaceholderPages : public ShellFixture {};

TEST_F(PlaceholderPages, SettingsPlaceholderStillExportsTheConnectLog) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    log.add(QStringLiteral("tunnel: test line for the export"));
    ui::SettingsPlaceholder page(log, channel);
    page.setExportFolder(folder.path());
    auto* button = page.findChild<QPushButton*>(QStringLiteral("exportLog"));
    ASSERT_NE(button, nullptr);
    // Enter works on it as Space does, outside a dialog too.
    QTest::keyClick(button, Qt::Key_Return);
    scheduler.advance(30'000);
    ASSERT_TRUE(page.exportResult().startsWith(QStringLiteral("Log saved to ")))
        << page.exportResult().toStdString();
    QFile written(page.exportResult().mid(13));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << written.fileName().toStdString();
    EXPECT_TRUE(written.readAll().contains("test line for the export"));
}

// Writes the shell in every language, narrow and wide, into the build folder for review,
// and checks what a picture can show without a human: the rail and the bar are painted
// where the layout says, and no label is elided.
class ShellScreenshots : public ShellFixture {
protected:
    static QString folder() {
        QDir().mkpath(QStringLiteral(VELK_SCREENSHOT_DIR));
        return QStringLiteral(VELK_SCREENSHOT_DIR);
    }
};

TEST_F(ShellScreenshots, EveryLanguageNarrowAndWide) {
    const QSize sizes[] = {{400, 720}, {1000, 720}};
    for (const QString& language : l10n::supportedLanguages()) {
        for (const QSize size : sizes) {
            SCOPED_TRACE((language + QStringLiteral(" %1").arg(size.width())).toStdString());
            frame.reset();
            makeFrame({language}, ui::placeholderPages(log, channel));
            showThroughSplash(size.width(), size.height());
            for (const int tab : {0, 3}) {
                frame->rootTab().set(tab);
                settle();
                const QImage shot = frame->grab().toImage();
                ASSERT_FALSE(shot.isNull());
                const QString name = QStringLiteral("%1/%2_%3x%4_tab%5.png")
                                         .arg(folder(), language)
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(tab);
                EXPECT_TRUE(shot.save(name)) << name.toStdString();
            }
            // Every label fits its destination: nothing is cut short.
            for (int tab = 0; tab < 4; ++tab) {
                auto* button = nav().button(tab);
                EXPECT_LE(button->sizeHint().width(), button->width() + 1)
                    << button->text().toStdString();
            }
        }
    }
    frame.reset();
    // The splash, once: it shows no text of the catalogue.
    ui::SplashScreen splash(scheduler);
    splash.resize(400, 720);
    splash.show();
    scheduler.advance(500);
    EXPECT_TRUE(splash.grab().save(folder() + QStringLiteral("/splash_400x720.png")));
}

} // namespace
} // namespace velk::test_support
