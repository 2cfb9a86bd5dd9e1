#pragma once

#include "core/async/scheduler.h"
#include "ui/shell/root_shell.h"
#include "ui/shell/splash_screen.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QStackedLayout;

namespace velk {
class Deployment;
class NetworkSeam;
class RemoteConfigService;
class SettingsStore;
class VpnController;
} // namespace velk

namespace velk::l10n {
class AppLocalizations;
}

namespace velk::ui {

class RootTab;

// The application window: title, light theme, language and layout direction; the splash,
// then the shell. When the settings store notifies with a new language the frame is built
// again in it: a new shell (the splash is never shown twice) on the same tab.
class AppFrame final : public QWidget {
    Q_OBJECT

public:
    static constexpr Millis kFadeDuration = 250;

    struct Deps {
        VpnController& vpn;
        Scheduler& scheduler;
        RemoteConfigService& remoteConfig;
        NetworkSeam& network;
        // Null when the settings store could not be opened: no override, auto-connect off.
        SettingsStore* settings = nullptr;
        // The system's preferred locales, best first.
        QStringList preferredLocales;
        PageFactory pages;
        std::function<void()> startConfigFetch;
        std::function<void(const QString& screen)> openScreen;
        std::function<void(const QString& url)> openUrl;
        const Deployment* deployment = nullptr;
        // Auto-connect for this run whatever the setting says (the --connect flag).
        bool autoConnectThisRun = false;
    };

    explicit AppFrame(Deps deps, QWidget* parent = nullptr);
    ~AppFrame() override;

    // Builds the frame in the language of the override (or the system's): catalogues,
    // direction, title, theme, and the shell again when it is already up.
    void buildApp(const std::optional<QString>& languageOverride);

    const QString& language() const { return m_language; }
    RootTab& rootTab() { return *m_rootTab; }
    // Null once the splash has handed over.
    SplashScreen* splash() const { return m_splash; }
    // Null until the splash hands over.
    RootShell* shell() const { return m_shell; }
    // Start-up timing: each called once, after the first paint of the splash or the shell.
    void setFirstPaintCallbacks(std::function<void()> splash, std::function<void()> shell);

Q_SIGNALS:
    // The splash has faded out; the shell alone fills the window.
    void shellShown();

private:
    void onSettingsChanged();
    void showShell();
    void fadeStep();
    ScreenContext screenContext() const;

    Deps m_deps;
    QStackedLayout* m_stack;
    RootTab* m_rootTab;
    std::unique_ptr<l10n::AppLocalizations> m_localizations;
    QString m_language;
    QPointer<SplashScreen> m_splash;
    QPointer<RootShell> m_shell;
    Timer m_fade;
    Millis m_fadeStartedAt = 0;
    bool m_started = false;
    std::function<void()> m_shellFirstPaint;
};

} // namespace velk::ui
