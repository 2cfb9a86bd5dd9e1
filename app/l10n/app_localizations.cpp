#include "l10n/app_localizations.h"

#include "core/settings/locale_codes.h"

#include <QCoreApplication>
#include <algorithm>

namespace velk::l10n {

namespace {

// The one list lupdate reads: each key with its English text. The catalogues of every
// language, English included, are the .ts files beside this one.
// clang-format off
const char* const kKeys[] = {
    //% "Velk VPN"
    QT_TRID_NOOP("appTitle"),
    //% "VPN"
    QT_TRID_NOOP("navVpn"),
    //% "Nodes"
    QT_TRID_NOOP("navNodes"),
    //% "Test"
    QT_TRID_NOOP("navTest"),
    //% "Settings"
    QT_TRID_NOOP("navSettings"),
    //% "Connected"
    QT_TRID_NOOP("statusConnected"),
    //% "Connecting…"
    QT_TRID_NOOP("statusConnecting"),
    //% "Disconnected"
    QT_TRID_NOOP("statusDisconnected"),
    //% "Bypassing censorship…"
    QT_TRID_NOOP("statusBypassingBlock"),
    //% "Couldn't connect. Please try again."
    QT_TRID_NOOP("errConnectionFailed"),
    //% "Velk VPN's tunnel service isn't installed correctly. Please reinstall the app."
    QT_TRID_NOOP("errReinstallRequired"),
    //% "Connect"
    QT_TRID_NOOP("btnConnect"),
    //% "Disconnect"
    QT_TRID_NOOP("btnDisconnect"),
    //% "Stop"
    QT_TRID_NOOP("btnStop"),
    //% "Start"
    QT_TRID_NOOP("btnStart"),
    //% "Restart"
    QT_TRID_NOOP("btnRestart"),
    //% "Run Again"
    QT_TRID_NOOP("btnRunAgain"),
    //% "Add"
    QT_TRID_NOOP("btnAdd"),
    //% "Current Node"
    QT_TRID_NOOP("homeCurrentNode"),
    //% "Ping"
    QT_TRID_NOOP("homePing"),
    //% "🌐 Auto (Best)"
    QT_TRID_NOOP("nodeAuto"),
    //% "Auto (Best)"
    QT_TRID_NOOP("nodeAutoTile"),
    //% "Upload"
    QT_TRID_NOOP("statUpload"),
    //% "Download"
    QT_TRID_NOOP("statDownload"),
    //% "Usage"
    QT_TRID_NOOP("statUsage"),
    //% "Time"
    QT_TRID_NOOP("statTime"),
    //% "Diagnostics"
    QT_TRID_NOOP("diagTitle"),
    //% "Running diagnostics…"
    QT_TRID_NOOP("diagRunning"),
    //% "Diagnostics Complete"
    QT_TRID_NOOP("diagComplete"),
    //% "Connectivity"
    QT_TRID_NOOP("diagConnectivity"),
    //% "Latency"
    QT_TRID_NOOP("diagLatency"),
    //% "Failed probes"
    QT_TRID_NOOP("diagPacketLoss"),
    //% "Jitter"
    QT_TRID_NOOP("diagJitter"),
    //% "Overall Score"
    QT_TRID_NOOP("diagScore"),
    //% "Check your internet connection and try again."
    QT_TRID_NOOP("diagNoNetworkHint"),
    //% "Good"
    QT_TRID_NOOP("connGood"),
    //% "Fair"
    QT_TRID_NOOP("connFair"),
    //% "Poor"
    QT_TRID_NOOP("connPoor"),
    //% "No connection"
    QT_TRID_NOOP("connNone"),
    //% "Excellent"
    QT_TRID_NOOP("rateExcellent"),
    //% "Good"
    QT_TRID_NOOP("rateGood"),
    //% "Fair"
    QT_TRID_NOOP("rateFair"),
    //% "Poor"
    QT_TRID_NOOP("ratePoor"),
    //% "Speed Test"
    QT_TRID_NOOP("screenSpeedTestTitle"),
    //% "Measured through the active VPN tunnel"
    QT_TRID_NOOP("speedTunnelNote"),
    //% "Test node"
    QT_TRID_NOOP("speedTestNodeLabel"),
    //% "Ready"
    QT_TRID_NOOP("speedReady"),
    //% "Pinging…"
    QT_TRID_NOOP("speedPinging"),
    //% "Testing…"
    QT_TRID_NOOP("speedTesting"),
    //% "Done"
    QT_TRID_NOOP("speedDone"),
    //% "Connect first"
    QT_TRID_NOOP("speedConnectFirst"),
    //% "Speed test failed — check your connection"
    QT_TRID_NOOP("speedTestFailed"),
    //% "Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again."
    QT_TRID_NOOP("speedTestNoData"),
    //% "Ping Multi-Node"
    QT_TRID_NOOP("pingTitle"),
    //% "Add Node"
    QT_TRID_NOOP("pingAddNode"),
    //% "Name"
    QT_TRID_NOOP("pingNodeName"),
    //% "Host (e.g. example.com)"
    QT_TRID_NOOP("pingNodeHost"),
    //% "Timeout/Failure"
    QT_TRID_NOOP("pingTimeout"),
    //% "Language"
    QT_TRID_NOOP("settingsLanguage"),
    //% "System default"
    QT_TRID_NOOP("settingsLanguageSystem"),
    //% "Connection"
    QT_TRID_NOOP("settingsConnectionSection"),
    //% "Privacy"
    QT_TRID_NOOP("settingsPrivacySection"),
    //% "About"
    QT_TRID_NOOP("settingsAboutSection"),
    //% "Auto-connect on launch"
    QT_TRID_NOOP("settingsAutoConnectTitle"),
    //% "Connect every time you open the app, even if you left the VPN off"
    QT_TRID_NOOP("settingsAutoConnectSubtitle"),
    //% "Protocol"
    QT_TRID_NOOP("settingsProtocol"),
    //% "Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable."
    QT_TRID_NOOP("settingsProtocolNote"),
    //% "Ad Block"
    QT_TRID_NOOP("settingsAdBlock"),
    //% "Block ads and trackers via DNS"
    QT_TRID_NOOP("settingsAdBlockSubtitle"),
    //% "Custom DNS"
    QT_TRID_NOOP("settingsCustomDns"),
    //% "e.g. %1"
    QT_TRID_NOOP("settingsCustomDnsHint"),
    //% "Trusted apps (split tunnel)"
    QT_TRID_NOOP("settingsTrustedAppsHeader"),
    //% "On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP."
    QT_TRID_NOOP("settingsSplitTunnelIosNote"),
    //% "Websites outside the VPN"
    QT_TRID_NOOP("settingsWebsiteBypassTitle"),
    //% "These sites open directly, bypassing the VPN."
    QT_TRID_NOOP("settingsWebsiteBypassSubtitle"),
    //% "e.g. %1"
    QT_TRID_NOOP("settingsWebsiteHint"),
    //% "Add website"
    QT_TRID_NOOP("settingsAddWebsite"),
    //% "Enter a valid website, e.g. %1"
    QT_TRID_NOOP("settingsInvalidDomain"),
    //% "Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically."
    QT_TRID_NOOP("settingsPresetsNote"),
    //% "Version"
    QT_TRID_NOOP("settingsVersion"),
    //% "Privacy Policy"
    QT_TRID_NOOP("linkPrivacyPolicy"),
    //% "Feedback"
    QT_TRID_NOOP("settingsFeedback"),
    //% "Our Telegram"
    QT_TRID_NOOP("telegramChannelTitle"),
    //% "News and tips on staying connected"
    QT_TRID_NOOP("telegramChannelSubtitle"),
    //% "Telegram support"
    QT_TRID_NOOP("telegramSupportTitle"),
    //% "Link your account and get help around the clock"
    QT_TRID_NOOP("telegramSupportSubtitle"),
};
// clang-format on

QString catalogueName(const QString& language) {
    return QLatin1String("app_") + language;
}

QString canonicalLanguage(const QString& language) {
    return canonicalLanguageCode(splitLocaleName(language).language);
}

// The English catalogue for lookups made while no catalogue is installed (a widget built
// before the frame chose its language, a test). Immutable once loaded.
const QTranslator& builtInEnglish() {
    static const std::unique_ptr<QTranslator> english = [] {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(catalogueName(QStringLiteral("en")),
                              AppLocalizations::builtInFolder()))
            qWarning("l10n: the built-in English catalogue is missing");
        return translator;
    }();
    return *english;
}

} // namespace

QStringList supportedLanguages() {
    QStringList codes;
    for (const std::string_view code : kLanguages)
        codes << QString::fromLatin1(code.data(), qsizetype(code.size()));
    return codes;
}

bool isSupportedLanguage(const QString& language) {
    const QByteArray code = language.toLatin1();
    return std::find(kLanguages.begin(), kLanguages.end(),
                     std::string_view(code.constData(), std::size_t(code.size()))) !=
           kLanguages.end();
}

Qt::LayoutDirection layoutDirectionFor(const QString& language) {
    const QString code = canonicalLanguage(language);
    return code == QLatin1String("ar") || code == QLatin1String("fa") ? Qt::RightToLeft
                                                                      : Qt::LeftToRight;
}

const std::vector<const char*>& messageKeys() {
    static const std::vector<const char*> keys(std::begin(kKeys), std::end(kKeys));
    return keys;
}

AppLocalizations::AppLocalizations(const QString& language)
    : AppLocalizations(language, builtInFolder()) {}

AppLocalizations::AppLocalizations(const QString& language, const QString& catalogueFolder)
    : m_language(QStringLiteral("en")) {
    m_english = load(catalogueFolder, m_language);
    const QString code = canonicalLanguage(language);
    if (code != m_language && isSupportedLanguage(code)) {
        m_chosen = load(catalogueFolder, code);
        if (m_chosen)
            m_language = code;
    }
}

AppLocalizations::~AppLocalizations() {
    // Newest first, the reverse of installation.
    for (auto* translator : {m_chosen.get(), m_english.get()})
        if (translator)
            QCoreApplication::removeTranslator(translator);
}

QString AppLocalizations::builtInFolder() {
    return QStringLiteral(":/i18n");
}

std::unique_ptr<QTranslator> AppLocalizations::load(const QString& folder,
                                                    const QString& language) {
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(catalogueName(language), folder)) {
        qWarning("l10n: no catalogue for \"%s\" in %s", qPrintable(language), qPrintable(folder));
        return nullptr;
    }
    QCoreApplication::installTranslator(translator.get());
    return translator;
}

QString text(const char* key) {
    // qtTrId answers with the id itself when no installed catalogue has the key.
    const QString installed = qtTrId(key);
    if (installed != QLatin1String(key))
        return installed;
    const QString english = builtInEnglish().translate(nullptr, key);
    return english.isEmpty() ? installed : english;
}

} // namespace velk::l10n
