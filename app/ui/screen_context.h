#pragma once

#include <QString>
#include <functional>

namespace velk {
class Deployment;
class NetworkSeam;
class RemoteConfigService;
class Scheduler;
class SettingsStore;
class VpnController;
} // namespace velk

namespace velk::ui {

class RootTab;

// What the shell hands every page. Pages hold no connection state of their own: they read
// the controller and rebuild when it notifies.
struct ScreenContext {
    VpnController& vpn;
    Scheduler& scheduler;
    RemoteConfigService& remoteConfig;
    NetworkSeam& network;
    // Null when the settings store could not be opened (the app runs on defaults).
    SettingsStore* settings = nullptr;
    // The app's language, a code of the catalogue ("en", "ru", ...).
    QString language = QStringLiteral("en");
    // A remote-configuration fetch without a budget, started and not awaited.
    std::function<void()> startConfigFetch;
    // Opens a screen on top of the shell by name ("ping", "diagnostics").
    std::function<void(const QString& screen)> openScreen;
    // Opens an outside address (the messenger channel) in the user's browser.
    std::function<void(const QString& url)> openUrl;
    // The build's deployment values (messenger links, site addresses); null in tests that
    // need none.
    const Deployment* deployment = nullptr;
    // The shell's selected tab; a page sets it to switch tabs. Null outside a shell.
    RootTab* rootTab = nullptr;
};

} // namespace velk::ui
