/*
 * Checks how a city name is shown in a given language. Single cases cover the choice between the
 * name as given, a translation supplied with the city and the built-in one. A loop then walks a
 * list of cities and languages to show that the built-in names are there and that a district in
 * parentheses doesn't get in their way.
 */
#include "l10n/city_names.h"

#include <QStringList>
#include <gtest/gtest.h>

static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace velk::l10n {
namespace {

struct CityCase {
    const char* name;
    QString city;
    QString language;
    // Translations supplied with the city, by language code; they are tried before the built-in
    // table.
    QMap<QString, QString> own;
    QString expected;
};

void PrintTo(const CityCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalizedCity : public testing::TestWithParam<CityCase> {};

TEST_P(LocalizedCity, ShowsTheCityInTheLanguage) {
    const CityCase& c = GetParam();
    EXPECT_EQ(localizedCity(c.city, c.language, c.own), c.expected);
}

// The cases fix the order of choice: English shows the name as given, then comes a non-empty own
// translation, then the table, and last the name unchanged. Only the part before the first " (" is
// looked up, so "Tokyo (Minato) (2)" keeps " (Minato) (2)" as it is. An empty city stays empty
// even with an own translation.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalizedCity,
    testing::Values(
        CityCase{"EnglishAsGiven", "Frankfurt", "en", {}, "Frankfurt"},
        CityCase{
            "EnglishIgnoresOwnTranslation", "Frankfurt", "en", {{"en", "Mainhattan"}}, "Frankfurt"},
        CityCase{"BuiltInExonym", "Frankfurt", "ru", {}, "Франкфурт"},
        CityCase{"OwnTranslationWins",
                 "Frankfurt",
                 "ru",
                 {{"ru", "Франкфурт-на-Майне"}},
                 "Франкфурт-на-Майне"},
        CityCase{
            "OwnTranslationOfAnotherLanguageOnly", "London", "tr", {{"ru", "Лондон"}}, "Londra"},
        CityCase{"EmptyOwnTranslationFallsThrough", "London", "tr", {{"tr", ""}}, "Londra"},
        CityCase{"DistrictKeptAsGiven", "Frankfurt (Main)", "ru", {}, "Франкфурт (Main)"},
        CityCase{"DistrictInArabic", "Singapore (Jurong)", "ar", {}, "سنغافورة (Jurong)"},
        CityCase{
            "OnlyTheFirstParenthesisSplits", "Tokyo (Minato) (2)", "th", {}, "โตเกียว (Minato) (2)"},
        CityCase{
            "ParenthesisWithoutSpaceIsPartOfTheName", "Tokyo(Minato)", "ru", {}, "Tokyo(Minato)"},
        CityCase{"UnknownCityUnchanged", "Reykjavik", "ru", {}, "Reykjavik"},
        CityCase{"UnknownCityWithDistrictUnchanged", "Sofia (Centre)", "ru", {}, "Sofia (Centre)"},
        CityCase{"LanguageTheTableLacksForTheCity", "Hong Kong", "tr", {}, "Hong Kong"},
        CityCase{"LanguageTheTableLacksForMoscow", "Moscow", "ms", {}, "Moscow"},
        CityCase{"LanguageOutsideTheCatalogue", "Paris", "de", {}, "Paris"},
        CityCase{"CaseMatters", "frankfurt", "ru", {}, "frankfurt"},
        CityCase{"EmptyCity", "", "ru", {{"ru", "Москва"}}, ""},
        CityCase{"EmptyCityInEnglish", "", "en", {}, ""}));

// Every city of the built-in table has an exonym in each of its languages, and keeps a
// district part as given.
TEST(LocalizedCityTable, CoversEveryListedLanguage) {
    const QStringList five{"ru", "ar", "hi", "th", "fa"};
    const QStringList six = five + QStringList{"tr"};
    const QList<QPair<QString, QStringList>> table{
        {"Hong Kong", five},
        {"Frankfurt", five},
        {"Amsterdam", five},
        {"Tokyo", five},
        {"New York", five},
        {"Marseille", six},
        {"London", six},
        {"Istanbul", six},
        {"Paris", six},
        {"Singapore", six + QStringList{"id", "ms"}},
        {"Moscow", six + QStringList{"id"}},
    };
    for (const auto& [city, languages] : table) {
        for (const QString& language : languages) {
            const QString shown = localizedCity(city, language);
            // Turkish writes Paris as English does.
            if (!(city == "Paris" && language == "tr")) {
                // A missing entry returns the city unchanged, so a different text proves that the
                // entry exists.
                EXPECT_NE(shown, city) << city.toStdString() << " in " << language.toStdString();
            }
            EXPECT_FALSE(shown.isEmpty());
            // With London in Turkish both sides read "Londra (X)"; the district must not change
            // the lookup.
            EXPECT_EQ(localizedCity(city + " (X)", language), shown + " (X)")
                << city.toStdString() << " in " << language.toStdString();
        }
    }
}

} // namespace
} // namespace velk::l10n
