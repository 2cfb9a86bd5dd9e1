/*
 * Keeps the last configuration body and the placed country in the preferences store between runs.
 * The body goes through protected storage next to a wall-clock stamp, and load uses that stamp to
 * decide whether the short-lived keys are still usable. An old document is still returned, only
 * without those keys.
 */
#include "core/remote_config/remote_config_cache.h"

#include "core/model/config_keys.h"
#include "core/model/preference_keys.h"
#include "core/platform/protected_preference.h"

#include <QJsonDocument>

namespace velk {

RemoteConfigCache::RemoteConfigCache(Deps deps)
    : m_deps(deps) {}

void RemoteConfigCache::save(const QString& body) {
    PreferencesStore* prefs = m_deps.preferences;
    if (!prefs || !m_deps.protection)
        return;
    // The body carries transport passwords: never stored in the clear.
    if (!writeProtectedPreference(*prefs, *m_deps.protection, prefkeys::kRemoteConfigCache, body))
        return;
    // Stamped only after the body was written, so a failed write cannot make an older body look
    // fresh.
    prefs->setInt(prefkeys::kRemoteConfigCacheAt, m_deps.scheduler.wallNow());
}

std::optional<QJsonObject> RemoteConfigCache::load() {
    PreferencesStore* prefs = m_deps.preferences;
    if (!prefs || !m_deps.protection)
        return std::nullopt;
    const std::optional<QString> raw =
        readProtectedPreference(*prefs, *m_deps.protection, prefkeys::kRemoteConfigCache);
    if (!raw || raw->isEmpty())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(raw->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    QJsonObject document = doc.object();

    // A missing stamp reads as 0, which the check below treats as stale.
    const qint64 savedAt = prefs->getInt(prefkeys::kRemoteConfigCacheAt).value_or(0);
    // Either way from now (a clock set back); a time too far off to subtract is stale.
    const std::optional<Millis> age = elapsedSince(savedAt, m_deps.scheduler.wallNow());
    // An age of exactly kFreshFor still counts as fresh, in either direction.
    if (savedAt == 0 || !age || *age > kFreshFor || *age < -kFreshFor) {
        // Short-lived server state: stale after a few hours.
        document.remove(QStringLiteral("live_routes"));
        document.remove(QStringLiteral("entry_pool"));
        document.remove(QStringLiteral("entry_rotate"));
    }
    return document;
}

void RemoteConfigCache::savePlacedCountry(const QString& country) {
    if (m_deps.preferences)
        m_deps.preferences->setString(prefkeys::kRemoteConfigPlacedCc, country);
}

std::optional<QString> RemoteConfigCache::savedPlacedCountry() const {
    if (!m_deps.preferences)
        return std::nullopt;
    const QString saved = m_deps.preferences->getString(prefkeys::kRemoteConfigPlacedCc)
                              .value_or(QString())
                              .trimmed()
                              .toLower();
    // The stored text is checked again on reading, since savePlacedCountry writes whatever it is
    // given: " DE " comes back as "de", while "deu" counts as nothing saved.
    if (!config_keys::isTwoLetterCountry(saved))
        return std::nullopt;
    return saved;
}

} // namespace velk
