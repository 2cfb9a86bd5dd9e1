#pragma once

// The application frame over the real controller and bridge (ControllerWorld's scripted
// channel) and a settings store in memory. Pages are stand-ins that record their making, so
// the tests see the shell's own behaviour; the screenshots use the placeholder pages.
#include "controller_fixture.h"
#include "core/net/fake_network.h"
#include "core/platform/preferences_store.h"
#include "core/settings/settings_store.h"
#include "l10n/app_localizations.h"
#include "ui/shell/app_frame.h"
#include "ui/shell/navigation_bar.h"
#include "ui/shell/root_shell.h"
#include "ui/shell/root_tab.h"
#include "ui/shell/splash_screen.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <memory>
#include <vector>

namespace velk::test_support {

class ShellWorld : public ControllerWorld {
public:
    ShellWorld() { build(); }
    ~ShellWorld() override { frame.reset(); }

    // The pages the shell asked for: tab index and the language the context carried.
    struct MadePage {
        int tab;
        QString language;
        QPointer<QWidget> widget;
    };

    ui::PageFactory standInPages() {
        return [this](int tab, const ui::ScreenContext& context) -> QWidget* {
            auto* page = new QLabel(QStringLiteral("page %1").arg(tab));
            page->setObjectName(QStringLiteral("page_%1").arg(tab));
            made.push_back({tab, context.language, page});
            return page;
        };
    }

    void makeFrame(QStringList preferred = {QStringLiteral("en-US")},
                   std::optional<ui::PageFactory> pages = std::nullopt,
                   bool autoConnectThisRun = false) {
        frame = std::make_unique<ui::AppFrame>(ui::AppFrame::Deps{
            .vpn = *vpn,
            .scheduler = scheduler,
            .remoteConfig = remote,
            .network = network,
            .settings = &settings,
            .preferredLocales = std::move(preferred),
            .pages = pages ? *pages : standInPages(),
            .startConfigFetch = [this] { ++configFetches; },
            .openScreen = [](const QString&) {},
            .openUrl = [](const QString&) {},
            .autoConnectThisRun = autoConnectThisRun,
        });
        QObject::connect(frame.get(), &ui::AppFrame::shellShown, [this] { ++shellShownCount; });
    }

    // Shows the frame at a size and lets the splash hand over and fade.
    void showThroughSplash(int width = 400, int height = 720) {
        frame->resize(width, height);
        frame->show();
        scheduler.advance(ui::SplashScreen::kDuration + ui::AppFrame::kFadeDuration + 16);
        settle();
    }

    // Posted layout requests and deferred deletions, so geometry and ownership are final.
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    void resizeTo(int width, int height = 720) {
        frame->resize(width, height);
        settle();
    }

    ui::RootShell& shell() { return *frame->shell(); }
    ui::NavigationBar& nav() { return frame->shell()->navigation(); }

    MemoryPreferences preferences;
    SettingsStore settings{preferences, false, {}, {}};
    FakeNetwork network{scheduler};
    std::unique_ptr<ui::AppFrame> frame;
    std::vector<MadePage> made;
    int configFetches = 0;
    int shellShownCount = 0;
};

class ShellFixture : public ::testing::Test, public ShellWorld {};

} // namespace velk::test_support
