/*
 * Keeps the user's settings as a thin layer over the preferences store, with defaults supplied at
 * the moment of reading. init works out the regional context from the system locales, builds the
 * object and runs the first-start steps before handing it out. The context and the two regional
 * lists are fixed at construction; the settings themselves are not held in members. Website texts
 * and locale names are normalised on the way in, so later comparisons work on one form.
 */
#include "core/settings/settings_store.h"

#include "core/deployment/deployment.h"
#include "core/model/preference_keys.h"
#include "core/settings/locale_codes.h"
#include "core/settings/ru_apps.h"

#include <QRegularExpression>
#include <algorithm>

namespace velk {

using namespace prefkeys;

Result<std::unique_ptr<SettingsStore>, QString> SettingsStore::init(PreferencesStore* preferences,
                                                                    const LocaleProvider& locale,
                                                                    const Deployment& deployment) {
    if (!preferences)
        return fail(QStringLiteral("the preferences store could not be opened"));
    // The new object keeps a reference to the preferences and does not own them, so they must
    // outlive it.
    auto store =
        std::make_unique<SettingsStore>(*preferences, detectRuContext(locale),
                                        ruBypassDomains(deployment), ruAppPackageIds(deployment));
    store->runFirstStart();
    return store;
}

SettingsStore::SettingsStore(PreferencesStore& preferences, bool ruContext,
                             QStringList regionalBypass, QStringList regionalAppIds,
                             QObject* parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_ruContext(ruContext)
    , m_regionalBypass(std::move(regionalBypass))
    , m_regionalAppIds(std::move(regionalAppIds)) {}

// One matching locale anywhere in the preferred list is enough, by language or by region: "en-BY"
// matches through its region, "ru-DE" through its language.
bool SettingsStore::detectRuContext(const LocaleProvider& locale) {
    for (const QString& name : locale.preferredLocales()) {
        const LocaleParts parts = splitLocaleName(name);
        if (canonicalLanguageCode(parts.language) == QLatin1String("ru"))
            return true;
        const QString region = canonicalRegionCode(parts.region);
        if (region == QLatin1String("RU") || region == QLatin1String("BY"))
            return true;
    }
    return false;
}

// Two stored flags make these steps run once. A fresh profile gets split tunnelling switched on
// and, in the regional context, the app list. A profile that has only the first flag gets the
// regional apps merged in once, in that context.
void SettingsStore::runFirstStart() {
    const auto ids = [this] {
        QStringList sorted = m_regionalAppIds;
        sorted.sort();
        sorted.removeDuplicates();
        return sorted;
    };
    // An absent flag and a stored false both count as not yet initialised.
    if (m_preferences.getBool(kSplitTunnelInitialized) != true) {
        m_preferences.setBool(kSplitTunnelEnabled, true);
        if (m_ruContext)
            m_preferences.setStringList(kSplitTunnelExcludedApps, ids());
        // Set after the values it vouches for, so a run that stops earlier repeats the whole
        // branch next time.
        m_preferences.setBool(kSplitTunnelInitialized, true);
    } else {
        // Outside the regional context the second flag stays unset here, so the merge can still
        // happen on a later start where the context applies.
        if (!m_ruContext || m_preferences.getBool(kSplitTunnelFillAll) == true)
            return;
        QStringList merged =
            m_preferences.getStringList(kSplitTunnelExcludedApps).value_or(QStringList{});
        // Merging keeps the apps already stored: b and x with regional a and b become a, b, x.
        merged += ids();
        merged.sort();
        merged.removeDuplicates();
        m_preferences.setStringList(kSplitTunnelExcludedApps, merged);
    }
    // Also reached from the fresh branch, which keeps the next start from adding back apps the
    // user has since removed.
    m_preferences.setBool(kSplitTunnelFillAll, true);
}

QString SettingsStore::normalizeDomain(const QString& text) {
    static const QRegularExpression scheme(QStringLiteral("^[a-z]+://"));
    static const QRegularExpression valid(QStringLiteral("^[a-z0-9.-]*\\.[a-z]{2,}$"));

    QString s = text.trimmed().toLower();
    if (s.isEmpty())
        return {};
    s.remove(scheme);
    // The path goes first, so an "@" or a colon inside it cannot be taken for part of the host.
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = s.indexOf(stop);
        if (at >= 0)
            s.truncate(at);
    }
    // User details must go before the port is cut; otherwise the colon in "user:pw@" would end the
    // text too early.
    const qsizetype at = s.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        s = s.mid(at + 1);
    const qsizetype colon = s.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        s.truncate(colon);
    if (s.startsWith(QLatin1String("www.")))
        s = s.mid(4);
    // Needs a dot and a last label of at least two letters, so "localhost" and numeric IPv4
    // addresses give an empty result.
    return valid.match(s).hasMatch() ? s : QString();
}

QString SettingsStore::shownProtocol(const QString& stored) {
    if (stored == QLatin1String("udp") || stored == QLatin1String("tcp"))
        return stored;
    return QStringLiteral("auto");
}

// Returns the stored text unchecked; shownProtocol is what narrows it to a known value.
QString SettingsStore::protocol() const {
    return m_preferences.getString(kProtocol).value_or(QStringLiteral("auto"));
}

void SettingsStore::setProtocol(const QString& value) {
    m_preferences.setString(kProtocol, value);
    Q_EMIT changed();
}

bool SettingsStore::adBlock() const {
    return m_preferences.getBool(kAdBlock).value_or(false);
}

void SettingsStore::setAdBlock(bool value) {
    m_preferences.setBool(kAdBlock, value);
    Q_EMIT changed();
}

QString SettingsStore::customDns() const {
    return m_preferences.getString(kCustomDns).value_or(QString());
}

void SettingsStore::setCustomDns(const QString& value) {
    m_preferences.setString(kCustomDns, value.trimmed());
    Q_EMIT changed();
}

bool SettingsStore::killSwitch() const {
    return m_preferences.getBool(kKillSwitch).value_or(false);
}

// Unlike the other switches here, this one is on until a value is stored.
bool SettingsStore::reconnectOnDrop() const {
    return m_preferences.getBool(kReconnectOnDrop).value_or(true);
}

bool SettingsStore::autoConnect() const {
    return m_preferences.getBool(kAutoConnect).value_or(false);
}

void SettingsStore::setAutoConnect(bool value) {
    m_preferences.setBool(kAutoConnect, value);
    Q_EMIT changed();
}

bool SettingsStore::connectIntent() const {
    return m_preferences.getBool(kConnectIntent).value_or(false);
}

void SettingsStore::setConnectIntent(bool value) {
    m_preferences.setBool(kConnectIntent, value);
}

// An empty stored code means the same as no code, which is how setLocaleOverride clears the
// setting.
std::optional<QString> SettingsStore::localeOverride() const {
    const QString code = m_preferences.getString(kLocaleOverride).value_or(QString());
    if (code.isEmpty())
        return std::nullopt;
    return code;
}

bool SettingsStore::setLocaleOverride(const std::optional<QString>& locale) {
    const QString code =
        locale ? canonicalLanguageCode(splitLocaleName(*locale).language) : QString();
    // The result is kept so that listeners are notified after the write and the caller still
    // learns whether it worked. The signal goes out in both cases.
    const bool written = m_preferences.setString(kLocaleOverride, code);
    Q_EMIT changed();
    return written;
}

QStringList SettingsStore::storedExcludedDomains() const {
    return m_preferences.getStringList(kExcludedDomains).value_or(QStringList{});
}

QSet<QString> SettingsStore::excludedDomains() const {
    const QStringList stored = storedExcludedDomains();
    return QSet<QString>(stored.begin(), stored.end());
}

void SettingsStore::setExcludedDomains(const QSet<QString>& domains) {
    QStringList sorted(domains.begin(), domains.end());
    // A set has no stable order, so sorting makes equal sets store equal lists.
    sorted.sort();
    m_preferences.setStringList(kExcludedDomains, sorted);
    Q_EMIT changed();
}

// Adding and removing normalise alike, so any spelling of a site finds its entry. False means only
// that the text holds no domain; removing an absent one still returns true and notifies.
bool SettingsStore::setDomainExcluded(const QString& text, bool exclude) {
    const QString domain = normalizeDomain(text);
    if (domain.isEmpty())
        return false;
    QSet<QString> domains = excludedDomains();
    if (exclude)
        domains.insert(domain);
    else
        domains.remove(domain);
    setExcludedDomains(domains);
    return true;
}

QStringList SettingsStore::activeBypassDomains() const {
    QStringList out = m_ruContext ? m_regionalBypass : QStringList{};
    out += storedExcludedDomains();
    // The first occurrence stays, so a domain in both lists keeps its regional position.
    out.removeDuplicates();
    return out;
}

} // namespace velk
