#pragma once

#include <QString>
#include <QStringList>

namespace velk {

// The operating system's locale as the app needs it: the raw name (e.g. "en_US.UTF-8" on
// Linux, "zh-Hant-TW" on Windows) and the user's preferred locales, best first.
class LocaleProvider {
public:
    virtual ~LocaleProvider() = default;
    virtual QString rawLocaleName() const = 0;
    virtual QStringList preferredLocales() const = 0;
};

class SystemLocaleProvider final : public LocaleProvider {
public:
    QString rawLocaleName() const override;
    QStringList preferredLocales() const override;
};

class FixedLocaleProvider final : public LocaleProvider {
public:
    FixedLocaleProvider(QString raw, QStringList preferred)
        : m_raw(std::move(raw))
        , m_preferred(std::move(preferred)) {}
    QString rawLocaleName() const override { return m_raw; }
    QStringList preferredLocales() const override { return m_preferred; }

private:
    QString m_raw;
    QStringList m_preferred;
};

} // namespace velk
