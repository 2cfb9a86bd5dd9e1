#pragma once

// A home screen over the real controller and bridge with a scripted plugin channel, in
// virtual time. The shell's callbacks are recorded instead of acted on.
#include "controller_fixture.h"
#include "core/net/fake_network.h"
#include "l10n/app_localizations.h"
#include "ui/home/action_button.h"
#include "ui/home/home_screen.h"

#include <QLabel>
#include <QStringList>
#include <memory>
#include <vector>

namespace velk::test_support {

class HomeWorld : public ControllerWorld {
public:
    explicit HomeWorld(const QString& language = QStringLiteral("en"))
        : language(language)
        , catalogue(std::make_unique<l10n::AppLocalizations>(language)) {
        build();
    }
    ~HomeWorld() override { screen.reset(); }

    ui::ScreenContext context() {
        return ui::ScreenContext{
            .vpn = *vpn,
            .scheduler = scheduler,
            .remoteConfig = remote,
            .network = network,
            .settings = nullptr,
            .language = language,
            .startConfigFetch =
                [this] {
                    ++fetches;
                    statesAtFetch.push_back(vpn->state());
                    startCallsAtFetch.push_back(startCalls());
                },
            .openScreen = [this](const QString& name) { screensOpened << name; },
            .openUrl = [this](const QString& url) { urlsOpened << url; },
            .deployment = &deployment,
        };
    }

    ui::HomeScreen& show(int width = 400, int height = 720) {
        screen = std::make_unique<ui::HomeScreen>(context());
        screen->setLayoutDirection(l10n::layoutDirectionFor(language));
        screen->resize(width, height);
        screen->show();
        return *screen;
    }

    QString status() const { return screen->statusLine()->text(); }
    QString button() const { return screen->connectButton()->text(); }
    // Empty while the line is hidden.
    QString error() const {
        return screen->errorLine()->isVisible() ? screen->errorLine()->text() : QString();
    }
    bool trafficShown() const { return screen->trafficCard()->isVisible(); }

    QString language;
    std::unique_ptr<l10n::AppLocalizations> catalogue;
    FakeNetwork network{scheduler};
    int fetches = 0;
    std::vector<VpnState> statesAtFetch;
    std::vector<int> startCallsAtFetch;
    QStringList screensOpened;
    QStringList urlsOpened;
    std::unique_ptr<ui::HomeScreen> screen;
};

// The states the screen is shown in, each reached the way a person reaches it.
enum class Scene { disconnected, connecting, connectedWithTraffic, deadEndSealed };

inline const char* sceneName(Scene s) {
    switch (s) {
    case Scene::disconnected:
        return "disconnected";
    case Scene::connecting:
        return "connecting";
    case Scene::connectedWithTraffic:
        return "connected";
    case Scene::deadEndSealed:
        return "dead-end";
    }
    return "?";
}

inline ServerNode frankfurt() {
    return ServerNode{
        QStringLiteral("ft-1"), QStringLiteral("🇩🇪"), QStringLiteral("Frankfurt"), {}, 100};
}

// Drives a freshly shown world into the scene.
inline void driveTo(HomeWorld& w, Scene scene) {
    switch (scene) {
    case Scene::disconnected:
        break;
    case Scene::connecting:
        w.channel.hold(QStringLiteral("start"));
        w.screen->connectButton()->click();
        w.scheduler.advance(300);
        break;
    case Scene::connectedWithTraffic:
        w.vpn->switchNode(frankfurt()); // only selects while down
        w.engineCounters(40'000, 9'000);
        w.connectByTap();
        w.engineCounters(40'000 + 3 * 1'048'576 + 300'000, 9'000 + 1'536);
        w.scheduler.advance(1'000);
        break;
    case Scene::deadEndSealed:
        // Every failover finds a dead tunnel; the kill switch keeps it up at the dead end.
        w.killSwitch = true;
        w.chainHasUntried = false;
        w.probeDefault = false;
        w.connectByTap();
        w.scheduler.advance(4 * 8'000 + 6'000);
        break;
    }
}

} // namespace velk::test_support
