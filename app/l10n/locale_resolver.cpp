/*
 * Picks the app's language code from an ordered list of locale names, with the user's choice, when
 * set, standing in for the system's list.
 */
#include "l10n/locale_resolver.h"

#include "core/settings/locale_codes.h"
#include "l10n/app_localizations.h"

#include <QSet>

namespace velk::l10n {

QString resolveAppLocale(const QStringList& preferredLocales,
                         const QStringList& supportedLanguages) {
    QSet<QString> supported;
    for (const QString& code : supportedLanguages)
        supported.insert(canonicalLanguageCode(code));
    const QString russian = QStringLiteral("ru");

    for (const QString& name : preferredLocales) {
        const LocaleParts parts = splitLocaleName(name);
        const QString region = canonicalRegionCode(parts.region);
        // Region is tested before language, so "en-BY" gives "ru" although English is supported;
        // but "en-US" ahead of "ru-RU" gives "en", because the first locale that matches ends the
        // search.
        if ((region == QLatin1String("RU") || region == QLatin1String("BY")) &&
            supported.contains(russian))
            return russian;
        const QString language = canonicalLanguageCode(parts.language);
        if (!language.isEmpty() && supported.contains(language))
            return language;
    }
    return QStringLiteral("en");
}

QString appLanguage(const std::optional<QString>& languageOverride,
                    const QStringList& preferredLocales) {
    const QStringList supported = supportedLanguages();
    // A blank choice counts as none. An unsupported one, such as "de", ends in "en" without
    // consulting the system's locales.
    if (languageOverride && !languageOverride->trimmed().isEmpty())
        return resolveAppLocale({*languageOverride}, supported);
    return resolveAppLocale(preferredLocales, supported);
}

} // namespace velk::l10n
