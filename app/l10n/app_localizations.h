#pragma once

#include <QString>
#include <QStringList>
#include <QTranslator>
#include <Qt>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace velk::l10n {

// The catalogue's languages by ISO 639-1 code, in the catalogue's order.
inline constexpr std::array<std::string_view, 9> kLanguages{"ar", "en", "fa", "hi", "id",
                                                            "ms", "ru", "th", "tr"};
QStringList supportedLanguages();
// True for the canonical codes above only ("in" is not; canonicalise first).
bool isSupportedLanguage(const QString& language);

// Arabic and Persian are laid out right to left, every other language left to right.
Qt::LayoutDirection layoutDirectionFor(const QString& language);

// Every key of the catalogue, in the catalogue's order.
const std::vector<const char*>& messageKeys();

// The example site address that the website hints and the invalid-website message show.
inline constexpr QLatin1String kExampleWebsite("example.com");

// The catalogues of one language installed into the application for as long as this object
// lives: English first, then the language's own, so that a key the language lacks reads in
// English. An unsupported language installs English alone. Installing or removing catalogues
// makes Qt send every widget a LanguageChange event; the newest installed object wins.
class AppLocalizations {
public:
    explicit AppLocalizations(const QString& language);
    // Reads the catalogues "app_<code>.qm" from another folder (tests, translators' builds).
    AppLocalizations(const QString& language, const QString& catalogueFolder);
    ~AppLocalizations();
    AppLocalizations(const AppLocalizations&) = delete;
    AppLocalizations& operator=(const AppLocalizations&) = delete;

    // The language in force: the requested one when supported and its catalogue loaded,
    // else "en".
    const QString& language() const { return m_language; }
    Qt::LayoutDirection layoutDirection() const { return layoutDirectionFor(m_language); }
    // The folder the built-in catalogues are embedded under.
    static QString builtInFolder();

private:
    std::unique_ptr<QTranslator> load(const QString& folder, const QString& language);

    QString m_language;
    std::unique_ptr<QTranslator> m_english;
    std::unique_ptr<QTranslator> m_chosen;
};

// The text of a key in the installed language. Falls back to the built-in English catalogue
// when no catalogue is installed or none knows the key, and to the key itself only when even
// the English catalogue lacks it.
QString text(const char* key);

// The text with its markers (%1, %2, ...) filled in order.
template <typename... Args>
QString text(const char* key, const Args&... args) {
    return text(key).arg(args...);
}

} // namespace velk::l10n
