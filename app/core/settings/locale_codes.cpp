/*
 * Turns the locale names that platforms report into parts that can be compared. splitLocaleName
 * cuts a name into language, script and region without checking them against a registry. The two
 * canonical functions then fix the case of a single subtag and look it up in a constant table of
 * deprecated codes. Splitting and canonicalising are separate steps, so a caller that compares a
 * part with a fixed code has to run both, in that order.
 */
#include "core/settings/locale_codes.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <array>
#include <string_view>

namespace velk {

namespace {

// Both views point at string literals in the tables below, so they stay valid for the whole run
// and nothing is allocated.
struct Replacement {
    std::string_view from;
    std::string_view to;
};

// Preferred values of deprecated language subtags (IANA language subtag registry).
constexpr std::array<Replacement, 77> kLanguages{{
    {"aam", "aas"}, {"adp", "dz"},  {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"},
    {"ccq", "rki"}, {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"},
    {"drh", "khk"}, {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"},
    {"guv", "duz"}, {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"in", "id"},   {"iw", "he"},
    {"jeg", "oyb"}, {"ji", "yi"},   {"jw", "jv"},   {"kgc", "tdf"}, {"kgh", "kml"}, {"koj", "kwv"},
    {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"}, {"kxe", "tvd"}, {"kzj", "dtp"},
    {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mo", "ro"},   {"mst", "mry"},
    {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"},
    {"oun", "vaj"}, {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"pry", "prt"},
    {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"}, {"thx", "oyb"},
    {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"}, {"tnf", "prs"},
    {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"}, {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"},
    {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"}, {"yuu", "yug"},
}};

// Preferred values of deprecated region subtags.
constexpr std::array<Replacement, 6> kRegions{{
    {"BU", "MM"},
    {"DD", "DE"},
    {"FX", "FR"},
    {"TP", "TL"},
    {"YD", "YE"},
    {"ZR", "CD"},
}};

// Looks the code up once by exact, case-sensitive match, so callers must bring it to the case of
// the table first. A code that is not listed comes back as given, empty or unknown ones included.
template <std::size_t N>
QString replaced(const std::array<Replacement, N>& table, const QString& code) {
    const QByteArray key = code.toLatin1();
    // The view borrows the bytes of key, so key has to stay a named local until the search is
    // done.
    const std::string_view view(key.constData(), std::size_t(key.size()));
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const Replacement& r) { return r.from == view; });
    if (it == table.end())
        return code;
    return QString::fromLatin1(it->to.data(), qsizetype(it->to.size()));
}

// An empty string passes this test and the digit test below; callers rule it out by size or by
// skipping empty parts.
bool isAsciiLetters(const QString& s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    });
}

bool isAsciiDigits(const QString& s) {
    return std::all_of(s.begin(), s.end(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

} // namespace

QString canonicalLanguageCode(const QString& code) {
    return replaced(kLanguages, code.trimmed().toLower());
}

QString canonicalRegionCode(const QString& code) {
    return replaced(kRegions, code.trimmed().toUpper());
}

// Walks the subtags once from left to right. "zh-Hant-TW" gives zh, Hant and TW, and "es-419"
// gives es and the region 419. A name that is empty or does not start with letters yields three
// empty parts.
LocaleParts splitLocaleName(const QString& name) {
    static const QRegularExpression separators(QStringLiteral("[-_]"));
    QString base = name.trimmed();
    // POSIX names carry a code set and a modifier: "en_US.UTF-8", "sr_RS@latin".
    const qsizetype cut = base.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0)
        base.truncate(cut);
    const QStringList subtags = base.split(separators, Qt::SkipEmptyParts);
    LocaleParts parts;
    if (subtags.isEmpty() || !isAsciiLetters(subtags.first()))
        return parts;
    parts.language = subtags.first();
    for (qsizetype i = 1; i < subtags.size(); ++i) {
        const QString& s = subtags.at(i);
        // A script counts only before a region and only once. Subtags that fit neither branch,
        // such as the 1996 in "de-DE-1996", are passed over, and the first region found wins.
        if (parts.script.isEmpty() && parts.region.isEmpty() && s.size() == 4 && isAsciiLetters(s))
            parts.script = s;
        else if (parts.region.isEmpty() &&
                 ((s.size() == 2 && isAsciiLetters(s)) || (s.size() == 3 && isAsciiDigits(s))))
            parts.region = s;
    }
    return parts;
}

} // namespace velk
