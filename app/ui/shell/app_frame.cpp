#include "ui/shell/app_frame.h"

#include "core/control/vpn_controller.h"
#include "core/settings/settings_store.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_resolver.h"
#include "ui/shell/app_theme.h"
#include "ui/shell/log_category.h"
#include "ui/shell/root_tab.h"
#include "ui/shell/shell_start.h"
#include "ui/shell/splash_screen.h"
#include "ui/theme/brand.h"

#include <QGraphicsOpacityEffect>
#include <QStackedLayout>

namespace velk::ui {

AppFrame::AppFrame(Deps deps, QWidget* parent)
    : QWidget(parent)
    , m_deps(std::move(deps))
    , m_stack(new QStackedLayout(this))
    , m_rootTab(new RootTab(this))
    , m_fade(m_deps.scheduler) {
    // The shell sits under the splash while the splash fades out.
    m_stack->setStackingMode(QStackedLayout::StackAll);
    m_stack->setContentsMargins(0, 0, 0, 0);
    setMinimumSize(320, 480);
    setAutoFillBackground(true);
    buildApp(m_deps.settings ? m_deps.settings->localeOverride() : std::nullopt);

    m_splash = new SplashScreen(m_deps.scheduler, this);
    m_stack->addWidget(m_splash);
    m_stack->setCurrentWidget(m_splash);
    connect(m_splash, &SplashScreen::finished, this, &AppFrame::showShell);
    if (m_deps.settings)
        connect(m_deps.settings, &SettingsStore::changed, this, &AppFrame::onSettingsChanged);
}

AppFrame::~AppFrame() {
    // Pages go before the catalogues they read.
    delete m_shell;
    delete m_splash;
}

void AppFrame::setFirstPaintCallbacks(std::function<void()> splash, std::function<void()> shell) {
    if (m_splash)
        m_splash->setFirstPaintCallback(std::move(splash));
    m_shellFirstPaint = std::move(shell);
    if (m_shell)
        m_shell->setFirstPaintCallback(std::exchange(m_shellFirstPaint, nullptr));
}

void AppFrame::buildApp(const std::optional<QString>& languageOverride) {
    const QString language = l10n::appLanguage(languageOverride, m_deps.preferredLocales);
    if (!m_localizations || m_localizations->language() != language) {
        // The new catalogues are installed before the old ones leave, so no lookup in
        // between falls back to the key.
        auto next = std::make_unique<l10n::AppLocalizations>(language);
        m_localizations = std::move(next);
    }
    m_language = m_localizations->language();
    setLayoutDirection(m_localizations->layoutDirection());
    setWindowTitle(l10n::text("appTitle"));
    const AppTheme theme = AppTheme::light(brandColor());
    setPalette(theme.palette());

    if (!m_shell)
        return;
    qCDebug(lcUi).noquote() << "shell rebuilt in" << m_language;
    // The old shell may be the caller (its settings page changed the language): it goes
    // on the next turn of the event loop, the new one takes its place now, on the same tab.
    RootShell* old = m_shell;
    m_stack->removeWidget(old);
    old->hide();
    old->deleteLater();
    m_shell = new RootShell(screenContext(), *m_rootTab, m_deps.pages, this);
    m_stack->addWidget(m_shell);
    m_shell->show();
    if (m_splash)
        m_stack->setCurrentWidget(m_splash);
    else
        m_stack->setCurrentWidget(m_shell);
}

void AppFrame::onSettingsChanged() {
    const auto override = m_deps.settings->localeOverride();
    if (l10n::appLanguage(override, m_deps.preferredLocales) != m_language)
        buildApp(override);
}

ScreenContext AppFrame::screenContext() const {
    return ScreenContext{
        .vpn = m_deps.vpn,
        .scheduler = m_deps.scheduler,
        .remoteConfig = m_deps.remoteConfig,
        .network = m_deps.network,
        .settings = m_deps.settings,
        .language = m_language,
        .startConfigFetch = m_deps.startConfigFetch,
        .openScreen = m_deps.openScreen,
        .openUrl = m_deps.openUrl,
        .deployment = m_deps.deployment,
        .rootTab = m_rootTab,
    };
}

void AppFrame::showShell() {
    if (m_shell)
        return;
    m_shell = new RootShell(screenContext(), *m_rootTab, m_deps.pages, this);
    if (m_shellFirstPaint)
        m_shell->setFirstPaintCallback(std::exchange(m_shellFirstPaint, nullptr));
    // The start step runs once per process, not again for a shell rebuilt in a new language.
    m_shell->setAfterFirstFrame([this] {
        if (std::exchange(m_started, true))
            return;
        SettingsStore* settings = m_deps.settings;
        const bool thisRun = m_deps.autoConnectThisRun;
        shellStart(m_deps.vpn, [settings, thisRun] {
            return thisRun || (settings && settings->autoConnect());
        });
    });
    m_stack->addWidget(m_shell);
    // Shown now, not on the layout's later turn: its first frame starts the start step.
    m_shell->show();
    if (!m_splash) {
        m_stack->setCurrentWidget(m_shell);
        Q_EMIT shellShown();
        return;
    }
    // The splash stays on top and fades out over the shell.
    m_stack->setCurrentWidget(m_splash);
    auto* effect = new QGraphicsOpacityEffect(m_splash);
    effect->setOpacity(1.0);
    m_splash->setGraphicsEffect(effect);
    m_splash->setAttribute(Qt::WA_OpaquePaintEvent, false);
    m_fadeStartedAt = m_deps.scheduler.now();
    m_fade.startPeriodic(SplashScreen::kFrameInterval, [this] { fadeStep(); });
}

void AppFrame::fadeStep() {
    const Millis elapsed = m_deps.scheduler.now() - m_fadeStartedAt;
    if (elapsed < kFadeDuration && m_splash) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(m_splash->graphicsEffect()))
            effect->setOpacity(1.0 - double(elapsed) / double(kFadeDuration));
        return;
    }
    m_fade.cancel();
    if (m_splash) {
        m_stack->removeWidget(m_splash);
        // Not from inside its own signal: the fade timer belongs to the frame.
        delete m_splash;
    }
    m_stack->setCurrentWidget(m_shell);
    Q_EMIT shellShown();
}

} // namespace velk::ui
