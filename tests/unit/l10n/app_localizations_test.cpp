/*
 * Checks the app's translations from two sides: the .ts sources, parsed straight from the source
 * folder, and the texts that the running program gets from compiled catalogues. One fixture reads
 * each supported language once and shares the parsed result between its tests, which compare it
 * with the key list in the code, with English and with the compiled texts. The other tests mostly
 * build AppLocalizations objects and look up text while they live. Lookup depends on which objects
 * exist at that moment, so scopes and the order of construction are part of each test.
 */
#include "l10n/app_localizations.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>
#include <map>

// Readable failures: gtest finds these through the argument types' (global) namespace.
static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
static void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[' << list.join(QLatin1String(", ")).toStdString() << ']';
}

namespace velk::l10n {
namespace {

struct Message {
    QString source;
    QString translation;
    QString type; // "unfinished", "vanished", "obsolete" or empty
};

struct Catalogue {
    QString language; // the TS element's language attribute
    std::map<QString, Message> messages;
    // Ids met again; the map keeps the first message of an id, so a repeat would otherwise go
    // unseen.
    QStringList duplicates;
};

// Reads an ID-based .ts source as lrelease sees it.
Catalogue readTs(const QString& path) {
    Catalogue catalogue;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return catalogue;
    }
    QXmlStreamReader xml(&file);
    // These live outside the loop because the start tag, the child elements and the end tag of one
    // message come up in separate passes.
    QString id;
    Message message;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == QLatin1String("TS")) {
                catalogue.language = xml.attributes().value("language").toString();
            } else if (xml.name() == QLatin1String("message")) {
                id = xml.attributes().value("id").toString();
                // Clears what the previous message left, so one without a source or translation
                // isn't given its neighbour's text.
                message = {};
            } else if (xml.name() == QLatin1String("source")) {
                message.source = xml.readElementText();
            } else if (xml.name() == QLatin1String("translation")) {
                // Must be read before the text: readElementText moves on to the end tag, where the
                // attributes are gone.
                message.type = xml.attributes().value("type").toString();
                message.translation = xml.readElementText();
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("message")) {
            if (!catalogue.messages.emplace(id, message).second)
                catalogue.duplicates << id;
        }
    }
    // A parse error also makes atEnd true, so broken XML leaves the loop quietly and has to be
    // asked for here.
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return catalogue;
}

QString tsPath(const QString& language) {
    return QStringLiteral(VELK_L10N_SOURCE_DIR "/app_%1.ts").arg(language);
}

// Argument and plural markers, sorted: a translation must keep exactly those of the English.
QStringList markers(const QString& text) {
    // Matches %1, %L1 and %n with their percent sign.
    static const QRegularExpression marker(QStringLiteral("%(L?\\d+|n)"));
    QStringList found;
    for (auto it = marker.globalMatch(text); it.hasNext();)
        found << it.next().captured(0);
    // Sorting lets a translation change the order: "%2 %1" and "%1 %2" give equal lists. Repeats
    // are kept, so using %1 twice where English uses it once is a mismatch.
    found.sort();
    return found;
}

QStringList sorted(const QSet<QString>& set) {
    QStringList list = set.values();
    list.sort();
    return list;
}

// Keys whose text is a name or a loanword that other languages may keep as in English.
const QSet<QString> kMayEqualEnglish{"appTitle", "navVpn", "navTest", "homePing", "diagJitter"};

class Catalogues : public testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const QString& language : supportedLanguages())
            s_catalogues.emplace(language, readTs(tsPath(language)));
    }
    static const Catalogue& of(const QString& language) { return s_catalogues.at(language); }
    static inline std::map<QString, Catalogue> s_catalogues;
};

TEST_F(Catalogues, EveryLanguageHasExactlyTheKeysOfTheCode) {
    QSet<QString> keys;
    for (const char* key : messageKeys())
        keys.insert(QString::fromLatin1(key));
    EXPECT_EQ(std::size_t(keys.size()), messageKeys().size()) << "a key listed twice";
    // Adding or removing a key means changing this number too; a wrong count ends the test before
    // the languages are compared.
    ASSERT_EQ(keys.size(), 86);

    for (const QString& language : supportedLanguages()) {
        const Catalogue& c = of(language);
        SCOPED_TRACE(language.toStdString());
        EXPECT_EQ(c.language, language);
        EXPECT_TRUE(c.duplicates.isEmpty()) << c.duplicates.join(' ').toStdString();
        QSet<QString> ids;
        for (const auto& [id, message] : c.messages)
            ids.insert(id);
        // An empty difference in both directions proves the sets equal; one alone would let extra
        // or absent keys through.
        EXPECT_EQ(sorted(ids - keys), QStringList{}) << "keys the code does not know";
        EXPECT_EQ(sorted(keys - ids), QStringList{}) << "keys missing from the catalogue";
    }
}

TEST_F(Catalogues, EveryTranslationIsFinishedAndKeepsItsMarkers) {
    const Catalogue& english = of("en");
    // Matches text made only of spaces, punctuation and markers: "%1 – %2" matches and fails the
    // check below, while "%1 ms" has letters and passes.
    static const QRegularExpression nothingButMarkers(
        QStringLiteral("^(\\s|\\p{P}|%(L?\\d+|n))*$"));
    for (const QString& language : supportedLanguages()) {
        for (const auto& [id, message] : of(language).messages) {
            SCOPED_TRACE((language + ":" + id).toStdString());
            // Throws if English lacks the id, so this test leans on the keys being the same in
            // every language, which the test above checks.
            const Message& en = english.messages.at(id);
            // Every language's source is the English text, so translators see the truth.
            EXPECT_EQ(message.source, en.translation);
            EXPECT_TRUE(message.type.isEmpty()) << message.type.toStdString();
            EXPECT_FALSE(message.translation.trimmed().isEmpty());
            // A text equal to its key would look just like a failed lookup, which also shows the
            // key.
            EXPECT_NE(message.translation, id);
            EXPECT_FALSE(nothingButMarkers.match(message.translation).hasMatch())
                << message.translation.toStdString();
            EXPECT_EQ(markers(message.translation), markers(en.translation))
                << message.translation.toStdString();
            EXPECT_EQ(message.translation, message.translation.trimmed());
            // English would always equal itself, so it is left out along with the keys allowed to
            // match.
            if (language != "en" && !kMayEqualEnglish.contains(id)) {
                EXPECT_NE(message.translation, en.translation) << "left in English";
            }
        }
    }
}

TEST_F(Catalogues, CompiledCataloguesCarryTheSourceTexts) {
    for (const QString& language : supportedLanguages()) {
        const AppLocalizations installed(language);
        // Stops here if another catalogue was taken, since every text after it would then be
        // compared with the wrong language.
        ASSERT_EQ(installed.language(), language);
        for (const auto& [id, message] : of(language).messages)
            EXPECT_EQ(text(id.toLatin1().constData()), message.translation)
                << language.toStdString() << ":" << id.toStdString();
    }
}

struct EnglishCase {
    const char* key;
    const char* argument; // fills %1 when set
    const char* english;
};

// Texts whose punctuation is easy to get wrong (ellipses, apostrophes, dashes, the emoji),
// and the ones that take the example addresses.
TEST(Catalogue, EnglishTextsAreExact) {
    const EnglishCase cases[] = {
        {"statusConnecting", nullptr, "Connecting…"},
        {"statusBypassingBlock", nullptr, "Bypassing censorship…"},
        {"errConnectionFailed", nullptr, "Couldn't connect. Please try again."},
        {"errReinstallRequired", nullptr,
         "Velk VPN's tunnel service isn't installed correctly. Please reinstall the app."},
        {"nodeAuto", nullptr, "🌐 Auto (Best)"},
        {"speedTestFailed", nullptr, "Speed test failed — check your connection"},
        {"pingNodeHost", nullptr, "Host (e.g. example.com)"},
        {"settingsCustomDnsHint", "1.1.1.1", "e.g. 1.1.1.1"},
        {"settingsWebsiteHint", kExampleWebsite.data(), "e.g. example.com"},
        {"settingsInvalidDomain", kExampleWebsite.data(),
         "Enter a valid website, e.g. example.com"},
    };
    const AppLocalizations english(QStringLiteral("en"));
    for (const EnglishCase& c : cases) {
        const QString shown = c.argument ? text(c.key, QString::fromUtf8(c.argument)) : text(c.key);
        EXPECT_EQ(shown, QString::fromUtf8(c.english)) << c.key;
    }
}

TEST(Catalogue, WithoutAnInstalledCatalogueTextsReadInEnglish) {
    EXPECT_EQ(text("navNodes"), "Nodes");
    EXPECT_EQ(text("settingsWebsiteHint", QStringLiteral("example.org")), "e.g. example.org");
    EXPECT_EQ(text("noSuchKey"), "noSuchKey");
}

TEST(Catalogue, ReplacingTheLanguageSwitchesEveryLookup) {
    {
        const AppLocalizations russian(QStringLiteral("ru"));
        EXPECT_EQ(text("navNodes"), "Серверы");
        EXPECT_EQ(text("settingsInvalidDomain", kExampleWebsite),
                  "Введите корректный адрес сайта, например example.com");
        EXPECT_EQ(text("noSuchKey"), "noSuchKey");
    }
    // The Russian object ended with its block, so lookups are back to English before Turkish is
    // installed.
    EXPECT_EQ(text("navNodes"), "Nodes");
    const AppLocalizations turkish(QStringLiteral("tr"));
    EXPECT_EQ(text("navNodes"), "Sunucular");
}

// The frame may build the new language's object before it drops the old one.
TEST(Catalogue, TheNewestCatalogueWinsUntilItIsDropped) {
    const AppLocalizations russian(QStringLiteral("ru"));
    {
        const AppLocalizations turkish(QStringLiteral("tr"));
        EXPECT_EQ(text("btnConnect"), "Bağlan");
    }
    // Dropping the newer object hands lookups back to the older one that still lives, not to
    // English.
    EXPECT_EQ(text("btnConnect"), "Подключиться");
}

TEST(Catalogue, LocaleNamesAndDeprecatedCodesFindTheirCatalogue) {
    const AppLocalizations indonesian(QStringLiteral("in"));
    // The language reported is that of the catalogue found, not the code asked for: "in" becomes
    // "id".
    EXPECT_EQ(indonesian.language(), "id");
    EXPECT_EQ(text("navSettings"), "Pengaturan");
}

TEST(Catalogue, FarsiCatalogueIsRightToLeft) {
    // The region is dropped to find the catalogue: "fa_IR" leads to "fa".
    const AppLocalizations persian(QStringLiteral("fa_IR"));
    EXPECT_EQ(persian.language(), "fa");
    EXPECT_EQ(persian.layoutDirection(), Qt::RightToLeft);
}

TEST(Catalogue, AnUnsupportedLanguageReadsInEnglish) {
    const AppLocalizations german(QStringLiteral("de"));
    EXPECT_EQ(german.language(), "en");
    EXPECT_EQ(german.layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(text("btnConnect"), "Connect");
}

// A folder with the real English catalogue and a Russian one that knows a single key.
class PartialCatalogues : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QFile::copy(AppLocalizations::builtInFolder() + "/app_en.qm",
                                m_dir.filePath("app_en.qm")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_L10N_PARTIAL_DIR "/app_ru.qm"),
                                m_dir.filePath("app_ru.qm")));
    }
    // Made anew for each test and deleted with the fixture, after the objects in the test body
    // that use it are gone.
    QTemporaryDir m_dir;
};

TEST_F(PartialCatalogues, AKeyTheLanguageLacksReadsInEnglish) {
    const AppLocalizations russian(QStringLiteral("ru"), m_dir.path());
    EXPECT_EQ(russian.language(), "ru");
    // This text differs from the built-in Russian one, which proves that the given folder is used.
    EXPECT_EQ(text("navNodes"), "Узлы (неполный каталог)");
    EXPECT_EQ(text("navTest"), "Test");
}

TEST_F(PartialCatalogues, AMissingCatalogueLeavesEnglishInForce) {
    // The folder holds no Thai file, so the language, direction and texts all fall back to English
    // together.
    const AppLocalizations thai(QStringLiteral("th"), m_dir.path());
    EXPECT_EQ(thai.language(), "en");
    EXPECT_EQ(thai.layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(text("navNodes"), "Nodes");
}

TEST(Catalogue, NoCatalogueAtAllStillReadsInEnglish) {
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // Here even the English file is absent, so the English text below can't come from this folder.
    const AppLocalizations arabic(QStringLiteral("ar"), empty.path());
    EXPECT_EQ(arabic.language(), "en");
    EXPECT_EQ(text("statusDisconnected"), "Disconnected");
}

} // namespace
} // namespace velk::l10n
