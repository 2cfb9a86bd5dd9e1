#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace velk::l10n {

// The language of the app for the system's preferred locales (best first, as platforms name
// them: "ru-RU", "en_US.UTF-8"): the first locale placed in Russia or Belarus gives Russian
// (when supported), or the first locale whose language is supported gives that language,
// whichever comes first; English when none does. Codes are compared canonically, so "in-ID"
// finds Indonesian.
QString resolveAppLocale(const QStringList& preferredLocales,
                         const QStringList& supportedLanguages);

// The language the frame shows: the user's choice when there is one, else the system's
// preferred locales resolved as above. A choice outside the supported languages resolves like
// a system locale would, so only a supported code ever comes out.
QString appLanguage(const std::optional<QString>& languageOverride,
                    const QStringList& preferredLocales);

} // namespace velk::l10n
