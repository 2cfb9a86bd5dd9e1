/*
 * Checks which interface language is picked from an ordered list of system locale names, and which
 * reading direction goes with a language. A table of cases drives resolveAppLocale: the preferred
 * locales are tried in order, and English is the result when none of them leads to a supported
 * language. The AppLanguage tests put an optional explicit choice in front of that list, and the
 * last test compares layoutDirectionFor with the expected direction for the supported languages.
 */
#include "l10n/app_localizations.h"
#include "l10n/locale_resolver.h"

#include <gtest/gtest.h>
#include <optional>

// Readable failures: gtest finds these through the argument types' (global) namespace.
static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace velk::l10n {
namespace {

// The name becomes part of the gtest test name, so it has to be unique in the table and made of
// letters, digits or underscores.
struct ResolveCase {
    const char* name;
    QStringList preferred;
    QStringList supported;
    QString expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
    *os << c.name;
}

class ResolveAppLocale : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveAppLocale, PicksTheFirstMatchingLocale) {
    const ResolveCase& c = GetParam();
    EXPECT_EQ(resolveAppLocale(c.preferred, c.supported), c.expected);
}

// Filled during static initialisation, before main runs, so supportedLanguages() has to work that
// early.
const QStringList kAll = supportedLanguages();

// A locale's country is tried before its language. In {"de-DE", "uk-BY", "th-TH"} the first gives
// nothing and BY gives "ru", so Thai is not reached. With {"en", "tr"} supported, RU cannot give
// "ru": "en-RU" falls back to its language, while "de-RU" yields nothing and "tr-TR" decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveAppLocale,
    testing::Values(
        ResolveCase{"SecondLocaleSupported", {"de-DE", "ru-RU"}, kAll, "ru"},
        ResolveCase{"NothingSupported", {"de-DE", "fr-FR"}, kAll, "en"},
        ResolveCase{"CountryBeforeLanguage", {"en-BY"}, kAll, "ru"},
        ResolveCase{"RussiaPlacesAnyLanguage", {"tr_RU.UTF-8", "tr-TR"}, kAll, "ru"},
        ResolveCase{"DeprecatedLanguageCode", {"in-ID"}, kAll, "id"},
        ResolveCase{"DeprecatedCodeInSupportedList", {"id-ID"}, {"en", "in"}, "id"},
        ResolveCase{"FirstHitWins", {"fa_IR", "ru-RU"}, kAll, "fa"},
        ResolveCase{"UnsupportedSkippedThenCountry", {"de-DE", "uk-BY", "th-TH"}, kAll, "ru"},
        ResolveCase{"PosixNameWithCodeSetAndModifier", {"th_TH.UTF-8@latin"}, kAll, "th"},
        ResolveCase{"ScriptSubtag", {"ms-Latn-MY"}, kAll, "ms"},
        ResolveCase{"UpperCaseLanguage", {"HI-IN"}, kAll, "hi"},
        ResolveCase{"RussiaWithoutRussianSupported", {"en-RU"}, {"en", "tr"}, "en"},
        ResolveCase{"RussiaWithoutRussianFallsThrough", {"de-RU", "tr-TR"}, {"en", "tr"}, "tr"},
        ResolveCase{"PosixCLocale", {"C", "C.UTF-8"}, kAll, "en"},
        ResolveCase{"NoLocalesAtAll", {}, kAll, "en"},
        ResolveCase{"ChineseTraditional", {"zh-Hant-TW"}, kAll, "en"}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

TEST(AppLanguage, AChosenLanguageOutranksTheSystem) {
    EXPECT_EQ(appLanguage(QStringLiteral("tr"), {"ru-RU"}), "tr");
    EXPECT_EQ(appLanguage(QStringLiteral("en"), {"ru-RU", "fa-IR"}), "en");
    // The system changing its language does not move a chosen one.
    EXPECT_EQ(appLanguage(QStringLiteral("th"), {"ar-EG"}), "th");
}

TEST(AppLanguage, WithoutAChoiceTheSystemDecides) {
    EXPECT_EQ(appLanguage(std::nullopt, {"de-DE", "ar-EG"}), "ar");
    // A null string inside the optional counts as no choice, just like nullopt.
    EXPECT_EQ(appLanguage(QString(), {"de-DE", "ru-RU"}), "ru");
    EXPECT_EQ(appLanguage(std::nullopt, {"de-DE"}), "en");
}

TEST(AppLanguage, AnUnsupportedChoiceNeverYieldsAnotherCode) {
    // The old code "in" is a supported choice once mapped to "id". "de" and "he" end in English,
    // not in the system's language.
    EXPECT_EQ(appLanguage(QStringLiteral("in"), {"ru-RU"}), "id");
    EXPECT_EQ(appLanguage(QStringLiteral("de"), {"ru-RU"}), "en");
    EXPECT_EQ(appLanguage(QStringLiteral("he"), {"fa-IR"}), "en");
}

TEST(LayoutDirection, ArabicAndPersianReadRightToLeft) {
    for (const QString& language : supportedLanguages()) {
        const bool rtl = language == "ar" || language == "fa";
        EXPECT_EQ(layoutDirectionFor(language), rtl ? Qt::RightToLeft : Qt::LeftToRight)
            << language.toStdString();
    }
    EXPECT_EQ(layoutDirectionFor("fa_IR.UTF-8"), Qt::RightToLeft);
    EXPECT_EQ(layoutDirectionFor("AR"), Qt::RightToLeft);
}

} // namespace
} // namespace velk::l10n
