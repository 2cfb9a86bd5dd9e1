/*
 * Checks the settings store, the locale code helpers, the preference keys and the regional app
 * catalogue. Some tests build a store directly on in-memory preferences and pass the regional flag
 * and lists by hand. Others go through makeContext and initSettings, where the flag comes from the
 * preferred locales and the first start writes the split tunnel defaults. Assertions often read
 * the raw preferences beside the getters, so they fix what is stored as well as what is returned.
 */
#include "core/app_context.h"
#include "core/async/fake_scheduler.h"
#include "core/model/preference_keys.h"
#include "core/settings/locale_codes.h"
#include "core/settings/ru_apps.h"
#include "core/settings/settings_store.h"
#include "shared_preferences.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

namespace velk {
namespace {

using namespace prefkeys;

// A context of its own per test: in-memory preferences (or none) and a fixed locale.
std::unique_ptr<AppContext> makeContext(QStringList preferredLocales,
                                        std::unique_ptr<PreferencesStore> preferences) {
    AppContext::Parts parts;
    parts.scheduler = std::make_unique<FakeScheduler>();
    parts.secureRandom = std::make_unique<SeededRandom>(1);
    parts.seededRandom = std::make_unique<SeededRandom>(2);
    parts.preferences = std::move(preferences);
    // Taken before the list is moved in the next call; reading it among the arguments there could
    // see an already emptied list. An empty list gives an empty string here.
    const QString raw = preferredLocales.value(0);
    parts.locale = std::make_unique<FixedLocaleProvider>(raw, std::move(preferredLocales));
    auto deployment = Deployment::compiledIn();
    EXPECT_TRUE(deployment);
    parts.deployment = std::move(*deployment);
    parts.package = PackageInfo::current();
    return std::make_unique<AppContext>(std::move(parts));
}

QStringList catalogueIds() {
    return ruAppPackageIds(*Deployment::compiledIn());
}

// With null preferences initSettings fails and the accessor goes on giving the same error as
// before the call. After a successful start, initSettings and the accessor must hand out the same
// store.
TEST(SettingsStore, AccessorFailsUntilInitAndAfterAFailedOpen) {
    auto context = makeContext({"en-US"}, nullptr);
    ASSERT_FALSE(context->settings());
    EXPECT_EQ(context->settings().error(), "SettingsStore.init() not called");
    EXPECT_EQ(context->settingsOrNull(), nullptr);

    EXPECT_FALSE(context->initSettings());
    ASSERT_FALSE(context->settings());
    EXPECT_EQ(context->settings().error(), "SettingsStore.init() not called");

    auto opened = makeContext({"en-US"}, std::make_unique<MemoryPreferences>());
    auto store = opened->initSettings();
    ASSERT_TRUE(store);
    ASSERT_TRUE(opened->settings());
    EXPECT_EQ(*opened->settings(), *store);
}

TEST(SettingsStore, DefaultsForEveryKeyAndWronglyTypedValues) {
    MemoryPreferences prefs;
    SettingsStore s(prefs, false, {}, {});
    EXPECT_EQ(s.protocol(), "auto");
    EXPECT_FALSE(s.adBlock());
    EXPECT_EQ(s.customDns(), "");
    EXPECT_FALSE(s.killSwitch());
    EXPECT_TRUE(s.reconnectOnDrop());
    EXPECT_FALSE(s.autoConnect());
    EXPECT_FALSE(s.connectIntent());
    EXPECT_FALSE(s.localeOverride());
    EXPECT_TRUE(s.excludedDomains().isEmpty());

    // A value of the wrong type counts as missing and is not converted: the integer 0 does not
    // turn reconnectOnDrop off, its default true wins, and 7 does not become the protocol "7".
    prefs.putRaw(kAdBlock, QStringLiteral("yes"));
    prefs.putRaw(kReconnectOnDrop, 0);
    prefs.putRaw(kProtocol, 7);
    EXPECT_FALSE(s.adBlock());
    EXPECT_TRUE(s.reconnectOnDrop());
    EXPECT_EQ(s.protocol(), "auto");
}

// The values are written behind the store's back after it was built, so a getter that cached its
// value at construction would fail here.
TEST(SettingsStore, GettersReadTheStoreAtEveryCall) {
    MemoryPreferences prefs;
    SettingsStore s(prefs, false, {}, {});
    prefs.setBool(kKillSwitch, true);
    prefs.setBool(kReconnectOnDrop, false);
    prefs.setString(kProtocol, QStringLiteral("udp"));
    EXPECT_TRUE(s.killSwitch());
    EXPECT_FALSE(s.reconnectOnDrop());
    EXPECT_EQ(s.protocol(), "udp");
}

// The getter returns the stored text unchanged, and only shownProtocol maps it to a known choice.
// The match is case-sensitive, so "UDP" is shown as "auto".
TEST(SettingsStore, UnknownProtocolIsPassedOnButShownAsAuto) {
    MemoryPreferences prefs;
    SettingsStore s(prefs, false, {}, {});
    s.setProtocol(QStringLiteral("quic"));
    EXPECT_EQ(s.protocol(), "quic");
    EXPECT_EQ(SettingsStore::shownProtocol(s.protocol()), "auto");
    EXPECT_EQ(SettingsStore::shownProtocol("tcp"), "tcp");
    EXPECT_EQ(SettingsStore::shownProtocol("udp"), "udp");
    EXPECT_EQ(SettingsStore::shownProtocol("UDP"), "auto");
}

TEST(SettingsStore, NotifyingSettersNotifyAndConnectIntentDoesNot) {
    MemoryPreferences prefs;
    SettingsStore s(prefs, false, {}, {});
    int notified = 0;
    QObject::connect(&s, &SettingsStore::changed, [&] { ++notified; });

    // The connection intent is stored without the changed signal, so listeners do not run for it.
    s.setConnectIntent(true);
    EXPECT_TRUE(s.connectIntent());
    EXPECT_EQ(notified, 0);

    s.setProtocol(QStringLiteral("tcp"));
    s.setAdBlock(true);
    // Surrounding blanks and the line break are trimmed before storing, hence the bare address
    // below.
    s.setCustomDns(QStringLiteral("  1.1.1.1 \n"));
    s.setAutoConnect(true);
    // Given as b, a and expected in the preferences as a, b: the setter sorts. The whole list
    // costs one notification, which makes five for the five setters.
    s.setExcludedDomains({QStringLiteral("b.example"), QStringLiteral("a.example")});
    EXPECT_EQ(notified, 5);
    EXPECT_EQ(s.customDns(), "1.1.1.1");
    EXPECT_TRUE(s.adBlock());
    EXPECT_TRUE(s.autoConnect());
    EXPECT_EQ(prefs.getStringList(kExcludedDomains), QStringList({"a.example", "b.example"}));
}

TEST(SettingsStore, LocaleOverrideIsCanonicalAndWrittenBeforeTheNotification) {
    MemoryPreferences prefs;
    SettingsStore s(prefs, false, {}, {});
    QStringList seen;
    // The handler reads the setting back during the signal, so the recorded values show that the
    // write came first. If the signal were sent before the write, each entry would lag one step
    // behind.
    QObject::connect(&s, &SettingsStore::changed,
                     [&] { seen << s.localeOverride().value_or(QStringLiteral("<none>")); });

    EXPECT_TRUE(s.setLocaleOverride(QStringLiteral("iw")));
    EXPECT_EQ(prefs.getString(kLocaleOverride), "he");
    // Only the language survives: "in_ID" loses its region, and the old code "in" becomes "id".
    EXPECT_TRUE(s.setLocaleOverride(QStringLiteral("in_ID")));
    EXPECT_TRUE(s.setLocaleOverride(QStringLiteral("RU-ru")));
    // Clearing stores an empty string, which the getter reports as no override.
    EXPECT_TRUE(s.setLocaleOverride(std::nullopt));
    EXPECT_EQ(prefs.getString(kLocaleOverride), "");
    EXPECT_FALSE(s.localeOverride());
    EXPECT_EQ(seen, QStringList({"he", "id", "ru", "<none>"}));

    // A failed write returns false but still notifies: four entries were recorded before it and
    // five are expected after it.
    prefs.setFailWrites(true);
    EXPECT_FALSE(s.setLocaleOverride(QStringLiteral("fa")));
    EXPECT_EQ(seen.size(), 5);
}

TEST(SettingsStore, NormalizeDomainKeepsTheBareHostAndRefusesWhatIsNoDomain) {
    const std::pair<const char*, const char*> table[] = {
        {"HTTPS://user:pw@WWW.Example.COM:8443/path/x?q=1#frag", "example.com"},
        {"  mail.example.co.uk  ", "mail.example.co.uk"},
        {"example.com?x=/y", "example.com"},
        {"example.com#a/b", "example.com"},
        {"a@b@shop.example.org", "shop.example.org"},
        {"xn--80ak6aa92e.com", "xn--80ak6aa92e.com"},
        {"www.example.ru", "example.ru"},
        {"localhost", ""},
        {"http://localhost:8080", ""},
        {"example.c", ""},
        {"example.c0m", ""},
        {"exa mple.com", ""},
        {"пример.рф", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(SettingsStore::normalizeDomain(QString::fromUtf8(in)), out) << in;
}

TEST(SettingsStore, SetDomainExcludedNormalisesAndKeepsTheListSorted) {
    MemoryPreferences prefs;
    SettingsStore s(prefs, false, {}, {});
    int notified = 0;
    QObject::connect(&s, &SettingsStore::changed, [&] { ++notified; });

    // A refused domain returns false and leaves no trace: no key is created and no signal is sent.
    EXPECT_FALSE(s.setDomainExcluded(QStringLiteral("localhost"), true));
    EXPECT_FALSE(prefs.contains(kExcludedDomains));
    EXPECT_EQ(notified, 0);

    EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("https://www.Zeta.example/x"), true));
    EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("alpha.example"), true));
    // Adding a domain twice still succeeds and still notifies, but the list holds it once. With
    // the removal below that makes four notifications: three adds and one remove.
    EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("alpha.example"), true));
    EXPECT_EQ(prefs.getStringList(kExcludedDomains),
              QStringList({"alpha.example", "zeta.example"}));
    // Removal normalises its input too, so the uppercase spelling finds the stored "zeta.example".
    EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("ZETA.example"), false));
    EXPECT_EQ(prefs.getStringList(kExcludedDomains), QStringList({"alpha.example"}));
    EXPECT_EQ(notified, 4);
}

TEST(SettingsStore, ActiveBypassDomainsPutTheRegionalListFirstWithoutDuplicates) {
    MemoryPreferences prefs;
    const QStringList regional{"yandex.ru", "gosuslugi.ru", "ozon.ru"};
    // Written straight to the preferences and left unsorted, to show that the user's entries keep
    // their stored order. "ozon.ru" is in both lists and stays at its regional place, so three and
    // three entries give five.
    prefs.setStringList(kExcludedDomains, {"example.org", "ozon.ru", "a.example"});

    SettingsStore inRegion(prefs, true, regional, {});
    EXPECT_EQ(inRegion.activeBypassDomains(),
              QStringList({"yandex.ru", "gosuslugi.ru", "ozon.ru", "example.org", "a.example"}));

    // Without the regional flag the regional list is ignored, even though it was passed in, and
    // "ozon.ru" counts as an ordinary user entry.
    SettingsStore outside(prefs, false, regional, {});
    EXPECT_EQ(outside.activeBypassDomains(), QStringList({"example.org", "ozon.ru", "a.example"}));
}

TEST(SettingsStore, DetectsTheRegionalContextFromPreferredLocales) {
    // One matching locale anywhere in the list is enough, so "en-US" followed by "ru-RU" is true.
    // The language "ru" counts with another region, as in "RU_ua.UTF-8", and the region RU counts
    // with another language, as in "en-RU", also behind a script part. "be-BY" counts as well; an
    // empty list does not.
    struct Case {
        QStringList locales;
        bool expected;
    } cases[] = {
        {{}, false},        {{"en-US", "de-DE"}, false}, {{"en-US", "ru-RU"}, true},
        {{"ru"}, true},     {{"RU_ua.UTF-8"}, true},     {{"be-BY"}, true},
        {{"en-RU"}, true},  {{"tt-Cyrl-RU"}, true},      {{"uk-UA", "kk-KZ"}, false},
        {{"de-DD"}, false}, {{"sr_RS@latin"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            SettingsStore::detectRuContext(FixedLocaleProvider(c.locales.value(0), c.locales)),
            c.expected)
            << c.locales.join(',').toStdString();
}

// Outside the region the app list key stays absent instead of being written as an empty list. The
// fill-all mark is set all the same, so this start already counts as having had its merge.
TEST(SettingsStore, FirstStartOutsideTheRegionTurnsSplitTunnelOnWithEmptyLists) {
    auto context = makeContext({"en-US"}, std::make_unique<MemoryPreferences>());
    auto store = context->initSettings();
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->ruContext());
    PreferencesStore& prefs = *context->preferences();
    EXPECT_EQ(prefs.getBool(kSplitTunnelEnabled), true);
    EXPECT_EQ(prefs.getBool(kSplitTunnelInitialized), true);
    EXPECT_EQ(prefs.getBool(kSplitTunnelFillAll), true);
    EXPECT_FALSE(prefs.contains(kSplitTunnelExcludedApps));
    EXPECT_TRUE((*store)->activeBypassDomains().isEmpty());
}

TEST(SettingsStore, FirstStartInTheRegionFillsTheAppsAndTheBypassList) {
    auto context = makeContext({"ru-RU"}, std::make_unique<MemoryPreferences>());
    auto store = context->initSettings();
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->ruContext());
    PreferencesStore& prefs = *context->preferences();
    EXPECT_EQ(prefs.getStringList(kSplitTunnelExcludedApps), catalogueIds());
    EXPECT_EQ(prefs.getBool(kSplitTunnelFillAll), true);
    // No user domains exist yet, so the active list is exactly the regional one, in the same
    // order.
    EXPECT_EQ((*store)->activeBypassDomains(), ruBypassDomains(context->deployment()));
}

TEST(SettingsStore, LaterRegionalStartMergesTheCatalogueOnce) {
    // Stands for the storage that survives restarts: each context below works on it through its
    // own wrapper. It is declared first so that it outlives them.
    MemoryPreferences disk;
    auto first = makeContext({"en-US"}, std::make_unique<test_support::SharedPreferences>(disk));
    ASSERT_TRUE(first->initSettings());
    EXPECT_EQ(disk.getBool(kSplitTunnelFillAll), true);
    // A first start of an older build that did not mark the merge; the user's own choice.
    disk.remove(kSplitTunnelFillAll);
    // The initialised mark from the first start is still there, so the second context takes the
    // path of a later start, where a missing fill-all mark allows the merge.
    disk.setStringList(kSplitTunnelExcludedApps, {"org.user.app"});

    auto second = makeContext({"ru-RU"}, std::make_unique<test_support::SharedPreferences>(disk));
    ASSERT_TRUE(second->initSettings());
    // The merge keeps the user's own app and stores the union sorted, so the expected list is
    // sorted as well.
    QStringList expected = catalogueIds() << "org.user.app";
    expected.sort();
    EXPECT_EQ(disk.getStringList(kSplitTunnelExcludedApps), expected);
    EXPECT_EQ(disk.getBool(kSplitTunnelFillAll), true);

    // The user trims the list; a third start does not merge again.
    disk.setStringList(kSplitTunnelExcludedApps, {"org.user.app"});
    auto third = makeContext({"ru-RU"}, std::make_unique<test_support::SharedPreferences>(disk));
    // The fill-all mark written by the second start holds back another merge, so the apps the user
    // removed do not return.
    ASSERT_TRUE(third->initSettings());
    EXPECT_EQ(disk.getStringList(kSplitTunnelExcludedApps), QStringList({"org.user.app"}));
}

TEST(SettingsStore, LaterStartOutsideTheRegionChangesNothing) {
    auto ctx = makeContext({"en-GB"}, std::make_unique<MemoryPreferences>());
    // The cast is valid because the line above gave this context a MemoryPreferences.
    auto& prefs = static_cast<MemoryPreferences&>(*ctx->preferences());
    // Must be set before initSettings, or the call would count as a first start and write the
    // defaults.
    prefs.setBool(kSplitTunnelInitialized, true);
    prefs.setStringList(kSplitTunnelExcludedApps, {"org.user.app"});
    ASSERT_TRUE(ctx->initSettings());
    EXPECT_EQ(prefs.getStringList(kSplitTunnelExcludedApps), QStringList({"org.user.app"}));
    // The mark stays unset outside the region, so a later start inside it can still do its one
    // merge.
    EXPECT_FALSE(prefs.contains(kSplitTunnelFillAll));
    EXPECT_FALSE(prefs.contains(kSplitTunnelEnabled));
}

TEST(LocaleCodes, CanonicalisesDeprecatedCodes) {
    // Input case is ignored and the result is lowercase: "IW" gives "he". Current codes pass
    // through, and empty stays empty.
    const std::pair<const char*, const char*> languages[] = {
        {"in", "id"}, {"IW", "he"}, {"ji", "yi"}, {"jw", "jv"},
        {"mo", "ro"}, {"ru", "ru"}, {"En", "en"}, {"", ""},
    };
    for (const auto& [in, out] : languages)
        EXPECT_EQ(canonicalLanguageCode(in), out) << in;
    // Regions come out in uppercase, and the numeric area "419" is left as it is.
    const std::pair<const char*, const char*> regions[] = {
        {"BU", "MM"}, {"dd", "DE"}, {"FX", "FR"}, {"TP", "TL"},
        {"YD", "YE"}, {"ZR", "CD"}, {"ru", "RU"}, {"419", "419"},
    };
    for (const auto& [in, out] : regions)
        EXPECT_EQ(canonicalRegionCode(in), out) << in;
}

TEST(LocaleCodes, SplitsPlatformLocaleNames) {
    // Both the hyphen and the underscore separate parts. An encoding after the dot and a modifier
    // after the at sign are dropped, so "sr_RS@latin" has no script. Parts that are not there come
    // back empty, and "C" is kept as a language in its own case.
    struct Case {
        const char* name;
        const char* language;
        const char* script;
        const char* region;
    } cases[] = {
        {"ru-RU", "ru", "", "RU"},
        {"en_US.UTF-8", "en", "", "US"},
        {"zh-Hant-TW", "zh", "Hant", "TW"},
        {"sr_RS@latin", "sr", "", "RS"},
        {"es-419", "es", "", "419"},
        {"fa", "fa", "", ""},
        {"C", "C", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        const LocaleParts p = splitLocaleName(c.name);
        EXPECT_EQ(p.language, c.language) << c.name;
        EXPECT_EQ(p.script, c.script) << c.name;
        EXPECT_EQ(p.region, c.region) << c.name;
    }
}

TEST(PreferenceKeys, AreUniqueLowerSnakeCaseAndTyped) {
    // Allows single underscores between non-empty parts only, so a leading, trailing or doubled
    // underscore fails.
    static const QRegularExpression snake(QStringLiteral("^[a-z][a-z0-9]*(?:_[a-z0-9]+)*$"));
    QSet<QString> seen;
    for (const KeyInfo& k : allKeys()) {
        const QString key = k.key;
        EXPECT_TRUE(snake.match(key).hasMatch()) << key.toStdString();
        // Asked before the insert, because the set would silently swallow a duplicate.
        EXPECT_FALSE(seen.contains(key)) << key.toStdString();
        seen.insert(key);
    }
    EXPECT_TRUE(seen.contains("connect_intent_v1"));
    EXPECT_TRUE(seen.contains("win_clash_secret"));
    // Adding or removing a key means changing this count too.
    EXPECT_EQ(seen.size(), 34);
}

TEST(RuApps, DeploymentCarriesTheCatalogueAndTheBypassList) {
    auto d = Deployment::compiledIn();
    ASSERT_TRUE(d);
    const QStringList domains = ruBypassDomains(*d);
    EXPECT_EQ(domains.size(), 104);
    // The set has as many entries as the list, so no domain appears twice.
    EXPECT_EQ(QSet<QString>(domains.begin(), domains.end()).size(), 104);
    // Each entry must already be in the form normalizeDomain gives. User entries are stored in
    // that form, so the same domain compares equal in both lists.
    for (const QString& domain : domains)
        EXPECT_EQ(SettingsStore::normalizeDomain(domain), domain);

    const QList<RuAppCategory> catalogue = ruAppCatalogue(*d);
    EXPECT_EQ(catalogue.size(), 14);
    int apps = 0;
    for (const RuAppCategory& category : catalogue) {
        EXPECT_FALSE(category.name.isEmpty());
        EXPECT_FALSE(category.apps.isEmpty()) << category.name.toStdString();
        for (const RuApp& app : category.apps) {
            EXPECT_FALSE(app.name.isEmpty());
            EXPECT_TRUE(app.packageId.contains('.'));
            ++apps;
        }
    }
    // The flat id list must have one entry for each app counted across the categories, so an app
    // dropped on the way would show here.
    EXPECT_EQ(ruAppPackageIds(*d).size(), apps);
}

} // namespace
} // namespace velk
