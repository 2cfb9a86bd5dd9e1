/*
 * Seeds the configuration values from the deployment's built-in defaults, then lets loadCache lay
 * the previous run's state over them. A cached document goes through the same apply as a fetched
 * one, so both follow one set of merge rules. The country helpers serve two ends: reportCountry
 * prefers the placed country and falls back to the device locale, while
 * configWouldDowngradeCountry is the guard apply asks before it changes any configuration value.
 */
#include "core/remote_config/remote_config.h"

#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/model/config_keys.h"
#include "core/model/preference_keys.h"
#include "core/platform/locale_provider.h"
#include "core/platform/package_info.h"
#include "core/platform/preferences_store.h"
#include "core/platform/protected_preference.h"

#include <QRegularExpression>
#include <exception>

namespace velk {

// m_cache and m_entries are built from m_deps, so m_deps must stay declared before them in the
// class. The references and pointers in Deps are kept, not owned, and have to outlive the service.
RemoteConfigService::RemoteConfigService(Deps deps)
    : m_deps(deps)
    , m_cache({
          .scheduler = m_deps.scheduler,
          .preferences = m_deps.preferences,
          .protection = m_deps.protection,
      })
    , m_entries({
          .scheduler = m_deps.scheduler,
          .preferences = m_deps.preferences,
          .builtinEntryIps = m_deps.deployment.builtinEntryIps(),
      }) {
    const Deployment& d = m_deps.deployment;
    m_values.shadowsocks = builtinShadowsocks(d);
    m_values.webproxy = builtinWebproxy(d);
    m_values.transportChain = config_keys::defaultTransportChain();
    m_values.healthProbeUrl = d.defaultHealthProbeUrl();
    m_values.payloadProbeHost = d.defaultPayloadProbeHost();
    m_builtinCdnEdges = d.cdnEdgeAddresses();
}

// Country "de" with build 120 gives "?cc=de&b=120&p=windows"; an empty country with build 0 gives
// "?p=windows".
QString RemoteConfigService::configQuery(const QString& country, int buildNumber) {
    QStringList parts;
    if (!country.isEmpty())
        parts << QStringLiteral("cc=") + country;
    if (buildNumber > 0)
        parts << QStringLiteral("b=") + QString::number(buildNumber);
    parts << QStringLiteral("p=windows");
    return QStringLiteral("?") + parts.join(QLatin1Char('&'));
}

// Takes the first two-letter piece after the language. "en_US.UTF-8" splits into "en", "US.UTF"
// and "8"; cutting at the dot leaves "US", so the result is "us". In "zh_Hant_TW" the script piece
// is skipped for its length and "tw" is returned.
QString RemoteConfigService::deviceCountryFrom(const QString& rawLocaleName) {
    static const QRegularExpression separators(QStringLiteral("[_-]"));
    const QStringList pieces = rawLocaleName.split(separators);
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString piece = pieces[i].section(QLatin1Char('.'), 0, 0).trimmed();
        // isLetter accepts letters of every script, so the code point check is what limits the
        // result to ASCII.
        if (piece.size() == 2 && piece[0].isLetter() && piece[1].isLetter() &&
            piece[0].unicode() < 128 && piece[1].unicode() < 128)
            return piece.toLower();
    }
    return {};
}

QString RemoteConfigService::deviceCountry() const {
    if (!m_deps.locale)
        return {};
    return deviceCountryFrom(m_deps.locale->rawLocaleName());
}

QString RemoteConfigService::reportCountry() const {
    return m_placedCountry.isEmpty() ? deviceCountry() : m_placedCountry;
}

// Placed in "fr" by address, a document saying "de" from another source is refused; one that names
// "fr", names no country or was itself placed by address passes.
bool RemoteConfigService::configWouldDowngradeCountry(const QString& newCountry, bool placedByIp,
                                                      const QString& currentCountry,
                                                      bool newSourceIsIp) {
    return placedByIp && !newSourceIsIp && !newCountry.isEmpty() && !currentCountry.isEmpty() &&
           newCountry != currentCountry;
}

// The first non-empty id wins; later calls change nothing.
void RemoteConfigService::adoptInstallKey(const QString& deviceId) {
    if (m_installKey.isEmpty() && !deviceId.isEmpty())
        m_installKey = deviceId;
}

int RemoteConfigService::buildNumber() {
    // -1 marks a build number not read yet. The clamp to zero keeps a negative one from looking
    // unread, and configQuery leaves a zero out.
    if (m_cachedBuild < 0) {
        const int build = std::max(0, m_deps.package.buildNumber);
        m_cachedBuild = build;
        m_appVersionText = m_deps.package.version.trimmed() + QLatin1Char('+') +
                           QString::number(m_deps.package.buildNumber);
    }
    return m_cachedBuild;
}

void RemoteConfigService::loadCache() {
    PreferencesStore* prefs = m_deps.preferences;
    if (!prefs)
        return;
    try {
        // The device id is stored protected (the device session owns it).
        if (m_deps.protection)
            adoptInstallKey(readProtectedPreference(*prefs, *m_deps.protection, prefkeys::kDeviceId)
                                .value_or(QString()));
        m_entries.restoreEntrySeen(prefs->getString(prefkeys::kEntrySeen).value_or(QString()));

        const std::optional<QJsonObject> document = m_cache.load();
        if (!document)
            return;
        // Passed as trusted, so the cached document also fills the trusted-only values, sets
        // configApplied and registers its secrets with the log.
        apply(*document, true);

        // Runs after apply so that a country placed by the document itself takes precedence.
        // applyPlacement saves a country only for a placement by address, which is why restoring
        // one also sets m_placedByIp and thereby arms the country guard for later documents.
        if (m_placedCountry.isEmpty()) {
            if (const std::optional<QString> saved = m_cache.savedPlacedCountry()) {
                m_placedCountry = *saved;
                m_placedByIp = true;
            }
        }
    } catch (const std::exception&) {
        // Start-up goes on with what was restored so far.
    }
}

void RemoteConfigService::publishSecretsToTheTrail() {
    QStringList secrets;
    if (m_values.shadowsocks)
        secrets << m_values.shadowsocks->password;
    if (m_values.hysteria2)
        secrets << m_values.hysteria2->password << m_values.hysteria2->obfs;
    secrets << m_values.cdnMuxUuid << m_values.cdnFallbackLink;
    // Unset fields arrive as empty strings, which are no secrets and are dropped before
    // registering.
    secrets.removeAll(QString());
    m_deps.log.registerSecrets(secrets);
}

} // namespace velk
