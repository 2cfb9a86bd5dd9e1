#pragma once

#include "base/result.h"
#include "core/platform/locale_provider.h"
#include "core/platform/preferences_store.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace velk {

class Deployment;

// The user's settings over the preferences store. Every getter reads the store at the
// moment of the call, so a value written by any part of the app is seen at once. Notifying
// setters emit changed() after writing; persistence failures are swallowed.
class SettingsStore final : public QObject {
    Q_OBJECT
public:
    // Creates the store and runs the first-start steps. Fails when the preferences store
    // could not be opened (null). The composition root keeps the store (AppContext::initSettings).
    static Result<std::unique_ptr<SettingsStore>, QString>
    init(PreferencesStore* preferences, const LocaleProvider& locale, const Deployment& deployment);

    SettingsStore(PreferencesStore& preferences, bool ruContext, QStringList regionalBypass,
                  QStringList regionalAppIds, QObject* parent = nullptr);

    // True when a preferred locale of the system is Russian or placed in Russia or Belarus.
    static bool detectRuContext(const LocaleProvider& locale);
    // The bare lower-case host name of a website text, or "" when it is none.
    static QString normalizeDomain(const QString& text);
    // What the settings screen shows for a stored protocol: unknown values read as "auto".
    static QString shownProtocol(const QString& stored);

    bool ruContext() const { return m_ruContext; }

    QString protocol() const;
    void setProtocol(const QString& value);
    bool adBlock() const;
    void setAdBlock(bool value);
    QString customDns() const;
    void setCustomDns(const QString& value);
    bool killSwitch() const;
    bool reconnectOnDrop() const;
    bool autoConnect() const;
    void setAutoConnect(bool value);
    bool connectIntent() const;
    // Does not notify: the controller writes it on every toggle.
    void setConnectIntent(bool value);
    // The stored language code, or nothing when none is set.
    std::optional<QString> localeOverride() const;
    // Stores the canonical language code of a locale name ("iw_IL" → "he"), or "" for
    // nothing; notifies once the write has finished. False when the write failed.
    bool setLocaleOverride(const std::optional<QString>& locale);
    QSet<QString> excludedDomains() const;
    void setExcludedDomains(const QSet<QString>& domains);
    bool setDomainExcluded(const QString& text, bool exclude);
    // The regional list (in the regional context), then the user's domains, no duplicates.
    QStringList activeBypassDomains() const;

Q_SIGNALS:
    void changed();

private:
    void runFirstStart();
    QStringList storedExcludedDomains() const;

    PreferencesStore& m_preferences;
    bool m_ruContext;
    QStringList m_regionalBypass;
    QStringList m_regionalAppIds;
};

} // namespace velk
