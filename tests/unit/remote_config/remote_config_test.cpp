// Fetch budgets, sources, cache and apply of RemoteConfigService in virtual time.
#include "core/async/tasks.h"
#include "core/model/preference_keys.h"
#include "remote_config_fixture.h"

#include <limits>

namespace velk {
namespace {

using test_support::captureInto;
using test_support::jsonObject;
using Reply = FakeNetwork::Reply;
using Kind = NetError::Kind;

// Adds scripted replies and a view of the attempts to the fixture. A test calls serve() after its
// last apply(), since apply() installs a handler of its own, and then reads attempts() once the
// fetch has ended.
class RemoteConfig : public test_support::RemoteConfigFixture {
protected:
    // Every request to the primary gets `primary`, every mirror `mirror`.
    void serve(Reply primary, Reply mirror = Reply::fails(Kind::ConnectFailed)) {
        network.setHandler([this, primary, mirror](const HttpRequest& request) {
            return request.url.host() == primaryHost() ? primary : mirror;
        });
    }

    // Starts the fetch, then moves virtual time on by advanceBy, whatever the fetch took. That
    // must outlast the fetch, because the task writes into a local of this method; the default
    // minute covers five attempts of 8 s. Tests that compare clock times must allow for the extra
    // time.
    std::optional<bool> runFetch(std::optional<Millis> budget, Millis advanceBy = 60000) {
        std::optional<bool> out;
        captureInto(service->fetch(budget), out);
        scheduler.advance(advanceBy);
        return out;
    }

    // (start time, the attempt's time-out, host) of every request since the last apply().
    QList<std::tuple<Millis, Millis, QString>> attempts() const {
        QList<std::tuple<Millis, Millis, QString>> out;
        // The three time-outs of a request are expected to be equal, so one of them can stand for
        // the attempt in the result.
        for (const auto& r : network.requests().mid(requestsOfApplies)) {
            EXPECT_EQ(r.request.connectTimeout, r.request.headTimeout);
            EXPECT_EQ(r.request.headTimeout, r.request.bodyTimeout);
            out.append({r.startedAt, r.request.headTimeout, r.request.url.host()});
        }
        return out;
    }
};

// Carries an IP placement as well as a block with a password, so applying it would leave a saved
// country and a cached document behind. The destruction test relies on that.
const char* kPlacedDoc = R"({"cc": "DE", "cc_src": "ip", "egress_ip": "203.0.113.9",
    "servers": [{"id": "hk-1"}], "hysteria2": {"server": "h.example", "password": "hy2-secret-pass"}})";

TEST_F(RemoteConfig, BudgetSplitsTheTimeOverPrimaryAndMirrors) {
    serve(Reply::silent(), Reply::silent());
    ASSERT_EQ(service->verifyProxyBaseUrls().size(), 4);
    const auto result = runFetch(12000);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    const auto a = attempts();
    ASSERT_EQ(a.size(), 5);
    // The primary gets half of 12 s; then each mirror the time left over those remaining.
    EXPECT_EQ(std::get<0>(a[0]), 0);
    EXPECT_EQ(std::get<1>(a[0]), 6000);
    EXPECT_EQ(std::get<2>(a[0]), primaryHost());
    EXPECT_EQ(std::get<0>(a[1]), 6000);
    EXPECT_EQ(std::get<1>(a[1]), 1500);
    // A silent host uses up its whole share, which leaves the next share unchanged: 6000/4,
    // 4500/3, 3000/2 and 1500/1 are all 1500. The mirrors start at 6000, 7500, 9000 and 10500, and
    // the last one ends exactly at the budget of 12000.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(std::get<0>(a[i]), 6000 + (i - 1) * 1500);
        EXPECT_EQ(std::get<1>(a[i]), 1500);
    }
}

TEST_F(RemoteConfig, BudgetEndsWhenLessThanTheFloorIsLeft) {
    serve(Reply::silent(), Reply::silent());
    std::optional<bool> result;
    captureInto(service->fetch(3000), result);
    // The attempts take 1500 + 600 + 600 = 2700 ms. The fetch must end at that moment and not wait
    // for the 300 ms still left of its budget, hence the stop one millisecond before.
    scheduler.advance(2699);
    EXPECT_FALSE(result.has_value());
    scheduler.advance(1);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    const auto a = attempts();
    // 1500 (half, floor 600), then 375 and 300 raised to the 600 ms floor; 300 ms left ends it.
    ASSERT_EQ(a.size(), 3);
    EXPECT_EQ(std::get<1>(a[0]), 1500);
    EXPECT_EQ(std::get<1>(a[1]), 600);
    EXPECT_EQ(std::get<1>(a[2]), 600);
}

TEST_F(RemoteConfig, WithoutMirrorsThePrimaryGetsTheWholeBudget) {
    // Entry addresses that are not fit to dial leave no mirror.
    ASSERT_TRUE(apply(jsonObject(R"({"entry_ips": {"hk-1": ["10.0.0.1"]}})")));
    ASSERT_TRUE(service->verifyProxyBaseUrls().isEmpty());
    serve(Reply::silent());
    // With no mirror to keep time for, the primary is not held to half of the budget.
    EXPECT_EQ(runFetch(20000), false);
    const auto a = attempts();
    ASSERT_EQ(a.size(), 1);
    EXPECT_EQ(std::get<1>(a[0]), 20000);
}

TEST_F(RemoteConfig, WithoutBudgetEveryAttemptGetsEightSeconds) {
    serve(Reply::fails(Kind::ConnectFailed), Reply::fails(Kind::ConnectFailed));
    EXPECT_EQ(runFetch(std::nullopt), false);
    const auto a = attempts();
    ASSERT_EQ(a.size(), 5);
    // Without a budget nothing is divided: each of the five attempts is given the full 8000 ms,
    // even though the ones before it failed at once.
    for (const auto& attempt : a)
        EXPECT_EQ(std::get<1>(attempt), 8000);
}

TEST_F(RemoteConfig, ACallerThatStopsWaitingStillSeesTheLateResult) {
    Reply late = Reply::ok(kPlacedDoc);
    late.headDelay = 3000;
    serve(late);
    // The outer optional is set once the waiting ends, the inner one is set if the fetch answered
    // within the wait. A wait that gave up is thus a set outer value around an empty inner one.
    std::optional<std::optional<bool>> waited;
    captureInto(withTimeout(scheduler, service->fetch(8000), 2000), waited);
    scheduler.advance(2000);
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(waited->has_value()); // gave up after 2 s
    EXPECT_EQ(service->placedCountry(), QString());
    // This reaches the 3000 ms at which the reply's head arrives. Giving up the wait did not
    // cancel the fetch, so the document is still applied.
    scheduler.advance(1000);
    EXPECT_EQ(service->placedCountry(), "de");
    EXPECT_EQ(service->fetchSource(), "aws");
    EXPECT_EQ(service->egressIp(), "203.0.113.9");
    EXPECT_EQ(network.openConnections(), 0);
}

// A fetch outlives a service destroyed under it: the late replies and time-outs must not
// reach the dead object (ASan would see it), and the waiting caller still gets an answer.
TEST_F(RemoteConfig, DestroyedMidFetchTheLateRepliesTouchNothing) {
    Reply late = Reply::ok(kPlacedDoc);
    late.headDelay = 3000;
    struct Case {
        const char* name;
        Reply primary;
        Reply mirror;
    };
    // The two cases catch the fetch in its two different waits. In the second the primary fails at
    // once, so at 1000 ms it is the first mirror whose reply is outstanding.
    const std::vector<Case> cases{
        {"primary in flight", late, Reply::silent()},
        {"mirror in flight", Reply::fails(Kind::ConnectFailed), late},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before destroyed the service, so each one needs a new one. The preferences are
        // shared, which is why the checks at the end also hold the earlier round to account.
        relaunch();
        serve(c.primary, c.mirror);
        std::optional<bool> result;
        captureInto(service->fetch(), result);
        scheduler.advance(1000);
        ASSERT_FALSE(result.has_value());
        // The fetch is still suspended here, with the late reply due at 3000 ms. The advance that
        // follows delivers that reply and lets the time-outs run out after the service is gone.
        service.reset();
        scheduler.advance(60000);
        // The caller gets a definite false, not a task that never ends.
        EXPECT_EQ(result, false);
        // Both keys would be written if the document had been applied after all.
        EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigCache));
        EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigPlacedCc));
        EXPECT_EQ(network.openConnections(), 0);
    }
}

TEST_F(RemoteConfig, NonOkPrimaryFallsOverToAMirrorWhichIsUntrusted) {
    // The body of the 503 is a valid JSON object, so it is the status alone that sends the fetch
    // on to a mirror.
    serve(Reply::ok("{}", 503), Reply::ok(R"({"tunnel_mtu": 1400, "servers": [{"id": "x"}]})"));
    EXPECT_EQ(runFetch(std::nullopt), true);
    EXPECT_EQ(service->fetchSource(), "node");
    EXPECT_EQ(service->values().tunnelMtu, 1400);
    EXPECT_TRUE(service->servers().isEmpty()); // a mirror never sets servers
    EXPECT_FALSE(service->configApplied());
    EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigCache)); // nor is it cached
    const auto a = attempts();
    // The first mirror answered, so the other three are not asked.
    ASSERT_EQ(a.size(), 2);
    EXPECT_EQ(network.requests()[1].request.url.port(), 8080);
    EXPECT_EQ(network.requests()[1].request.url.scheme(), "http");
}

TEST_F(RemoteConfig, RejectedBodiesFailTheAttempt) {
    struct Case {
        const char* name;
        Reply reply;
        const char* error;
    };
    // The lead byte 0xC3 ends the first chunk and 0xBC opens the second, 10 ms later. Checking
    // each chunk for UTF-8 by itself would reject this body; the check has to run over the joined
    // bytes.
    Reply split = Reply::ok({});
    // A valid two-byte sequence split over two chunks decodes whole.
    split.chunks = {{0, "{\"city\": \"Z\xc3"}, {10, "\xbcrich\"}"}};
    // This body is cut inside a character and is broken JSON as well. It is expected to report the
    // UTF-8 error, so the encoding is checked before the JSON is parsed.
    Reply truncated = Reply::ok("{\"a\": \"\xc3");
    // Each body breaks one rule, and the error text shows which check stopped it. The body over
    // the cap is all spaces and would fail as JSON too, so the size comes first. The last two
    // bodies are valid objects, refused for their status: even a 204 is not accepted.
    const std::vector<Case> rejected{
        {"array", Reply::ok("[1, 2]"), "config body is not a JSON object"},
        {"not json", Reply::ok("{\"a\":"), "config body is not a JSON object"},
        {"invalid utf-8", Reply::ok("{\"a\": \"\xff\"}"), "config body is not valid UTF-8"},
        {"cut utf-8", truncated, "config body is not valid UTF-8"},
        {"over cap", Reply::ok(QByteArray(RemoteConfigService::kBodyCap + 1, ' ')),
         "config body exceeds cap"},
        {"redirect", Reply::ok("{}", 301), "status 301"},
        {"no content", Reply::ok("{}", 204), "status 204"},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service->lastAttemptError(), QString());
        // The handler ignores the host, so the primary and the mirrors fail alike and the last
        // error is the same whichever attempt came last.
        network.setHandler([&c](const HttpRequest&) { return c.reply; });
        std::optional<bool> ok;
        captureInto(service->fetch(1000), ok);
        scheduler.advance(2000);
        ASSERT_TRUE(ok.has_value());
        EXPECT_FALSE(*ok);
        EXPECT_EQ(service->lastAttemptError(), c.error);
        // A new service starts with an empty error, which the check at the top of the next round
        // depends on.
        relaunch();
    }
    EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigCache));

    network.setHandler([&split](const HttpRequest&) { return split; });
    std::optional<bool> ok;
    captureInto(service->fetch(1000), ok);
    scheduler.advance(2000);
    EXPECT_EQ(ok, true);
    // Exactly the cap is still accepted.
    QByteArray atCap(RemoteConfigService::kBodyCap, ' ');
    // Braces at both ends with spaces between them make a valid empty object of exactly kBodyCap
    // bytes.
    atCap[0] = '{';
    atCap[atCap.size() - 1] = '}';
    network.setHandler([&atCap](const HttpRequest&) { return Reply::ok(atCap); });
    // The earlier result is true as well, so without the reset a fetch that never finished would
    // pass the check below.
    ok.reset();
    captureInto(service->fetch(1000), ok);
    scheduler.advance(2000);
    EXPECT_EQ(ok, true);
    EXPECT_EQ(network.openConnections(), 0);
}

TEST_F(RemoteConfig, QueryCarriesCountryAndBuildOnlyWhenKnown) {
    // An empty country and a build number of 0 both mean unknown and are left out; the platform is
    // sent regardless and comes last.
    EXPECT_EQ(RemoteConfigService::configQuery({}, 0), "?p=windows");
    EXPECT_EQ(RemoteConfigService::configQuery("us", 45), "?cc=us&b=45&p=windows");
    EXPECT_EQ(RemoteConfigService::configQuery("us", 0), "?cc=us&p=windows");

    serve(Reply::ok("{}"));
    // The fixture's locale is plain "en", which names no country, and its build number is 0, so
    // the request carries just the platform.
    EXPECT_EQ(runFetch(std::nullopt), true);
    EXPECT_EQ(network.requests().last().request.url.toString(),
              deployment.backendBase() + "/v1/config?p=windows");
    EXPECT_EQ(service->fetchCountry(), QString());

    // The service is given the address of the locale, so the object is replaced in place;
    // relaunch() then builds a service over the new locale and build number.
    locale = FixedLocaleProvider(QStringLiteral("en_US.UTF-8"), {});
    package.buildNumber = 45;
    relaunch();
    EXPECT_EQ(runFetch(std::nullopt), true);
    EXPECT_EQ(network.requests().last().request.url.query(), "cc=us&b=45&p=windows");
    EXPECT_EQ(service->fetchCountry(), "us");
    EXPECT_EQ(service->appVersionText(), "1.4.0+45");
}

TEST_F(RemoteConfig, DeviceCountryComesFromTheRawLocaleName) {
    // The country is the last part after a dash or underscore, with anything from a dot on cut
    // away, and it must be two letters. "sr-Latn-RS.x" gives rs. "pt_BR@x" gives nothing, as an @
    // does not end the name, and a lone "en" is a language, not a country.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"en_US.UTF-8", "us"},  {"en", ""}, {"zh-Hant-TW", "tw"},
        {"de_DE", "de"},        {"C", ""},  {"pt_BR@x", ""},
        {"sr-Latn-RS.x", "rs"}, {"", ""},   {"en_1A", ""},
        {"fr-ca", "ca"},
    };
    for (const auto& [raw, country] : cases)
        EXPECT_EQ(RemoteConfigService::deviceCountryFrom(raw), country) << raw;
}

TEST_F(RemoteConfig, GuardIgnoredPrimaryIsNotCachedAndEndsTheFetch) {
    ASSERT_TRUE(apply(jsonObject(R"({"cc": "de", "cc_src": "ip", "tunnel_mtu": 1300})")));
    ASSERT_TRUE(service->placedByIp());
    // The apply above cached its document. Removing it lets the absence at the end show that the
    // ignored document was not stored.
    preferences.remove(prefkeys::kRemoteConfigCache);
    serve(Reply::ok(R"({"cc": "nl", "cc_src": "hint", "tunnel_mtu": 1500})"));
    // A document held back by the guard still counts as delivered: the fetch answers true and
    // stops, and the values and placement from before stay in force.
    EXPECT_EQ(runFetch(std::nullopt), true);
    EXPECT_EQ(attempts().size(), 1); // no mirror tried
    EXPECT_EQ(service->fetchSource(), "aws");
    EXPECT_EQ(service->values().tunnelMtu, 1300);
    EXPECT_EQ(service->placedCountry(), "de");
    EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigCache));
    // The exact text matters beyond this test: the fixture's apply() takes a new log line as the
    // sign that the guard held a document back.
    EXPECT_TRUE(log.dump().contains(
        "config: ignored — it is nl's, and the backend could not place this request (it went "
        "out through the tunnel). We were placed in de and keep that until a direct fetch says "
        "otherwise"));
    // A direct placement moves it.
    EXPECT_TRUE(apply(jsonObject(R"({"cc": "nl", "cc_src": "ip"})")));
    EXPECT_EQ(service->placedCountry(), "nl");
}

TEST_F(RemoteConfig, CountryGuardIgnoresOnlyATunnelledDocumentOfAnotherCountry) {
    struct Case {
        const char* newCc;
        bool placedByIp;
        const char* current;
        bool newIsIp;
        bool downgrade;
    };
    // The first row meets all the conditions: we were placed by IP, both countries are known, they
    // differ, and the new one does not come from an IP. Each row after it breaks exactly one of
    // these, and that is enough to let the document through.
    const std::vector<Case> cases{
        {"nl", true, "de", false, true}, {"nl", false, "de", false, false},
        {"nl", true, "de", true, false}, {"", true, "de", false, false},
        {"nl", true, "", false, false},  {"de", true, "de", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoteConfigService::configWouldDowngradeCountry(c.newCc, c.placedByIp, c.current,
                                                                   c.newIsIp),
                  c.downgrade)
            << c.newCc << c.current;
}

TEST_F(RemoteConfig, OnlyTrustedDocumentsPlaceTheClientAndAHintNever) {
    EXPECT_TRUE(apply(jsonObject(R"({"cc": " FR ", "cc_src": "hint"})")));
    EXPECT_EQ(service->placedCountry(), QString()); // a hint never places
    // Without a cc_src the country does place the client, but not as placed by IP, so it is not
    // saved for the next launch. The address is trimmed and otherwise kept as text, leading zero
    // included.
    EXPECT_TRUE(apply(jsonObject(R"({"cc": "FR", "egress_ip": " 010.1.2.3 "})")));
    EXPECT_EQ(service->placedCountry(), "fr");
    EXPECT_FALSE(service->placedByIp());
    EXPECT_EQ(service->egressIp(), "010.1.2.3");
    EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigPlacedCc));
    // Every apply clears the egress address first.
    EXPECT_TRUE(apply(jsonObject(R"({"egress_ip": "1.2.3"})")));
    EXPECT_EQ(service->egressIp(), QString());
    EXPECT_TRUE(apply(jsonObject(R"({"cc": "it", "cc_src": "ip"})")));
    // A placement by IP is the strong kind: it is saved to the preferences and, unlike the one
    // before, arms the country guard.
    EXPECT_TRUE(service->placedByIp());
    EXPECT_EQ(preferences.getString(prefkeys::kRemoteConfigPlacedCc), "it");
    // An untrusted document never places.
    EXPECT_TRUE(apply(jsonObject(R"({"cc": "es", "cc_src": "ip"})"), false));
    // The mirror's document claims an IP placement too, but its source rules that out whatever it
    // claims.
    EXPECT_EQ(service->placedCountry(), "it");
}

TEST_F(RemoteConfig, UntrustedDocumentsMayOnlyNarrow) {
    ASSERT_TRUE(apply(jsonObject(R"({
        "servers": [{"id": "hk-1"}], "cdn_mode": "force", "cdn_fallback_link": "vless://abc@h:443",
        "cdn_fronts": [{"hostname": "a.example.com"}, {"hostname": "b.example.com"}],
        "transport_chain": ["reality", "cdn", "hysteria2", "tuic"]})")));
    // This has to be a copy. The service changes its values in the next apply, and the checks
    // below compare old with new.
    const RemoteConfigValues before = service->values();

    const auto untrusted = jsonObject(R"({
        "tunnel_mtu": 1400, "premium_down_mbps": 50,
        "servers": [], "cdn_mode": "off", "cdn_mux_uuid": "mirror-uuid-value",
        "hysteria2": {"server": "evil.example", "password": "p"},
        "cdn_fronts": [{"hostname": "B.example.com", "weight": 5}, {"hostname": "c.example.com"}],
        "cdn_fallback_link": "vless://evil@e:443",
        "transport_chain": ["tuic", "xhttp", "reality"]})");
    EXPECT_TRUE(apply(untrusted, false));
    const RemoteConfigValues& v = service->values();
    // Plain tuning values are accepted from a mirror; servers, the CDN mode, the mux id and
    // transport credentials are not, as the next checks show.
    EXPECT_EQ(v.tunnelMtu, 1400);
    EXPECT_EQ(v.premiumDownMbps, 50);
    EXPECT_EQ(v.servers, before.servers);
    EXPECT_EQ(v.cdnMode, "force");
    EXPECT_EQ(v.cdnMuxUuid, QString());
    EXPECT_FALSE(v.hysteria2.has_value());
    EXPECT_EQ(v.cdnFallbackLink, "vless://abc@h:443"); // only a blank value clears it
    // The fronts become those that both documents name. The first one is missing from the mirror's
    // list and goes, c.example.com was never trusted and is not added, and B.example.com matches
    // despite its capital.
    ASSERT_EQ(v.cdnFronts.size(), 1);
    EXPECT_EQ(v.cdnFronts[0], before.cdnFronts[1]); // kept unchanged, weight included
    // The chain keeps the mirror's order but just the entries already trusted: xhttp drops out,
    // while cdn and hysteria2 go because the mirror does not list them.
    EXPECT_EQ(v.transportChain, (QStringList{"tuic", "reality"}));

    // Without "reality" the order stays; a blank link clears the CDN link.
    EXPECT_TRUE(
        apply(jsonObject(R"({"transport_chain": ["tuic"], "cdn_fallback_link": "  "})"), false));
    EXPECT_EQ(service->values().transportChain, (QStringList{"tuic", "reality"}));
    EXPECT_EQ(service->values().cdnFallbackLink, QString());
    // The mode was force, yet cdnForced() also needs a link, and that is now gone.
    EXPECT_FALSE(service->cdnForced());
}

TEST_F(RemoteConfig, TrustedApplySetsValuesAndPublishesSecrets) {
    EXPECT_FALSE(service->configApplied());
    ASSERT_TRUE(service->values().webproxy.has_value()); // the built-in block serves
    // The values are deliberately untidy, with blanks, capitals, fractions and an unknown
    // fingerprint name, so that the checks below show the clean-up as well as the assignment.
    EXPECT_TRUE(apply(jsonObject(R"({
        "tunnel_mtu": 1500.4, "utls_fp_pool": ["nope"], "cdn_mode": " FORCE ",
        "cdn_fallback_link": "vless://0000-cdn-link@h:443", "cdn_mux_uuid": " mux-uuid-123456 ",
        "hysteria2": {"server": "h.example", "password": "hy2-password-1", "obfs": "obfs-pass-22"},
        "dead_tunnel_failover": false, "ne_health_interval_s": 90.9, "xhttp_apple": true,
        "node_transports": {"hk-1": {"webproxy": {"sni": "w.example.com"}}}})")));
    const RemoteConfigValues& v = service->values();
    EXPECT_TRUE(v.configApplied);
    // The one webproxy block in this document sits under a single node, and that already counts as
    // published.
    EXPECT_TRUE(v.webproxyPublished);
    EXPECT_EQ(v.tunnelMtu, 1500);
    // The pool holds no known name, so it falls back to chrome instead of becoming empty.
    EXPECT_EQ(v.utlsFpPool, QStringList{"chrome"});
    EXPECT_TRUE(service->cdnForced());
    EXPECT_FALSE(v.deadTunnelFailover);
    // 90.9 is brought down to 60, whereas 1500.4 above is merely rounded.
    EXPECT_EQ(v.neHealthIntervalS, 60);
    EXPECT_TRUE(v.xhttpApple);
    // The block of hk-1 applies to that node alone; mr-1 has none and gets the general one.
    EXPECT_EQ(service->webproxyFor("hk-1")->sni, "w.example.com");
    EXPECT_EQ(service->webproxyFor("mr-1"), v.webproxy);
    for (const char* secret : {"hy2-password-1", "obfs-pass-22", "mux-uuid-123456",
                               "vless://0000-cdn-link@h:443", "VGhpc0lzTm90VGhlS2V5IQ=="}) {
        // The line is added after the apply, so this shows that the log hides a secret wherever it
        // turns up later, not just in lines the service writes.
        log.add(QStringLiteral("leak ") + secret);
        EXPECT_FALSE(log.dump().contains(secret)) << secret;
    }
    // Plain flags fall back when absent; flags read only when present keep their value.
    EXPECT_TRUE(apply(jsonObject("{}")));
    EXPECT_FALSE(service->values().xhttpApple);
    EXPECT_FALSE(service->values().deadTunnelFailover);
    EXPECT_TRUE(service->values().webproxyPublished);
}

TEST_F(RemoteConfig, TrustedDocumentIsCachedProtectedExactlyAsReceived) {
    // The uneven spacing and the line break are deliberate: a document parsed and written out
    // again would differ from these bytes, and the comparison at the end would fail.
    const QByteArray body = R"({"cc":"de", "cc_src":"ip", "hysteria2": {"server": "h",
        "password": "cache-secret-pw"}, "tunnel_mtu": 1333 })";
    serve(Reply::ok(body));
    EXPECT_EQ(runFetch(std::nullopt), true);
    const auto stored = preferences.getString(prefkeys::kRemoteConfigCache);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->startsWith(QString::fromLatin1(SecretProtection::kProtectedMarker.data(),
                                                       SecretProtection::kProtectedMarker.size())));
    EXPECT_FALSE(stored->contains("cache-secret-pw"));
    const QByteArray raw = stored->toUtf8();
    // The view points into raw, which therefore has to stay alive during the call.
    auto clear = protection.unprotect(std::string_view(raw.constData(), std::size_t(raw.size())));
    ASSERT_TRUE(clear);
    EXPECT_EQ(QByteArray::fromStdString(*clear), body);
    // The reply came without delay, and runFetch() then moved the clock on by 60000 ms, so the
    // time stamp lies that far back.
    EXPECT_EQ(preferences.getInt(prefkeys::kRemoteConfigCacheAt), scheduler.wallNow() - 60000);
}

TEST_F(RemoteConfig, StaleCacheIsAppliedWithoutShortLivedState) {
    // The rotation flag, the pool and the live routes are the short-lived part, and a stale cache
    // must lose them. The tunnel MTU is the lasting part and has to survive in each case.
    const char* cached = R"({"tunnel_mtu": 1400, "entry_rotate": true,
        "entry_pool": {"hk-1": ["8.8.4.4", "8.8.8.8"]},
        "live_routes": [{"transport": "reality", "server_id": "hk-1", "ip": "8.8.8.8"}]})";
    constexpr Millis kMax = std::numeric_limits<Millis>::max();
    constexpr Millis kMin = std::numeric_limits<Millis>::min();
    // The LL suffix makes the product 64 bits wide; it is about 3.2e12 and would overflow an int.
    constexpr Millis kCentury = 100LL * 365 * 24 * 3600000;
    // The stored time is tamperable: one that makes no sense counts as stale, never as fresh.
    struct Case {
        const char* name;
        std::optional<Millis> savedAgo; // relative to now
        std::optional<Millis> savedAt;  // absolute, instead
        bool shortLivedKept;
    };
    // A negative savedAgo lies in the future. Six hours is the last age that counts as fresh. With
    // a clock past 1970, subtracting either of the two lowest times from now would overflow, so
    // the age cannot be worked out without a check first.
    const std::vector<Case> cases{{"1 hour", 3600000, {}, true},
                                  {"exactly 6 hours", 21600000, {}, true},
                                  {"7 hours", 7 * 3600000, {}, false},
                                  {"7 hours ahead", -7 * 3600000, {}, false},
                                  {"a century ahead", -kCentury, {}, false},
                                  {"no time stamp", std::nullopt, {}, false},
                                  {"before 1970", {}, -1, false},
                                  {"the lowest time", {}, kMin, false},
                                  {"the lowest time but one", {}, kMin + 1, false},
                                  {"the highest time", {}, kMax, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preferences.remove(prefkeys::kRemoteConfigCacheAt);
        // The time stamp is set or removed after save(), so that anything save() stores there
        // cannot replace the one under test.
        cache.save(cached);
        if (c.savedAgo)
            preferences.setInt(prefkeys::kRemoteConfigCacheAt, scheduler.wallNow() - *c.savedAgo);
        else if (c.savedAt)
            preferences.setInt(prefkeys::kRemoteConfigCacheAt, *c.savedAt);
        else
            preferences.remove(prefkeys::kRemoteConfigCacheAt);
        relaunch();
        service->loadCache();
        // A stale document is still applied and counts as configuration; just its short-lived part
        // is dropped.
        EXPECT_EQ(service->values().tunnelMtu, 1400);
        EXPECT_TRUE(service->configApplied());
        EXPECT_EQ(service->entryAddresses().entryPoolMode(), c.shortLivedKept);
        EXPECT_EQ(service->entryAddresses().entryRotate(), c.shortLivedKept);
        EXPECT_EQ(service->values().liveRoutes.size(), c.shortLivedKept ? 1 : 0);
    }
}

TEST_F(RemoteConfig, LoadCacheRestoresSightingsThatTheCachedDocumentRefreshes) {
    constexpr Millis kMinute = 60 * 1000;
    const Millis now = scheduler.wallNow();
    preferences.setString(prefkeys::kEntrySeen,
                          QString(R"({"hk-1": {"45.1.1.1": %1, "45.1.1.2": %2}})")
                              .arg(now - 30 * kMinute)
                              .arg(now - 40 * kMinute));
    cache.save(R"({"entry_ips": {"hk-1": ["45.1.1.2", "45.1.1.3"]}})");
    relaunch();
    service->loadCache();
    EXPECT_EQ(service->entryAddresses().entrySeen().value("hk-1"),
              (QMap<QString, Millis>{
                  {"45.1.1.1", now - 30 * kMinute}, {"45.1.1.2", now}, {"45.1.1.3", now}}));
}

TEST_F(RemoteConfig, CorruptCacheIsIgnored) {
    preferences.setString(prefkeys::kDeviceId, "device-1");
    // Three different failures: the marker with a payload that cannot be unprotected, JSON that is
    // cut off, and valid JSON that is not an object.
    const std::vector<QString> corrupt{
        QStringLiteral("velk-protected:1:AAAAnotvalid"),
        QStringLiteral("{\"tunnel_mtu\": 1400"), // in the clear, not JSON
        QStringLiteral("[1, 2, 3]"),
    };
    for (const QString& value : corrupt) {
        preferences.setString(prefkeys::kRemoteConfigCache, value);
        preferences.setInt(prefkeys::kRemoteConfigCacheAt, scheduler.wallNow());
        preferences.setString(prefkeys::kRemoteConfigPlacedCc, "de");
        relaunch();
        service->loadCache();
        EXPECT_FALSE(service->configApplied()) << qPrintable(value);
        // 1280 is the value in force when no document has been applied.
        EXPECT_EQ(service->values().tunnelMtu, 1280);
        EXPECT_EQ(service->installKey(), "device-1"); // what ran before the cache stays
    }
    // The device id is read through its protection (a clear one is migrated on the way).
    EXPECT_TRUE(preferences.getString(prefkeys::kDeviceId)->startsWith("velk-protected:"));
    // A cache found in the clear is read as it is and written back protected.
    preferences.setString(prefkeys::kRemoteConfigCache, "{\"tunnel_mtu\": 1400}");
    relaunch();
    service->loadCache();
    // The clear text with the missing brace was refused above, so clear text itself is no reason
    // to refuse a cache; this complete one is applied.
    EXPECT_EQ(service->values().tunnelMtu, 1400);
    EXPECT_TRUE(preferences.getString(prefkeys::kRemoteConfigCache)->startsWith("velk-protected"));
    EXPECT_EQ(service->placedCountry(), "de"); // the saved placement
    // A country is saved only when it came from an IP, so a restored one counts as placed by IP
    // and arms the guard from the start.
    EXPECT_TRUE(service->placedByIp());
}

TEST_F(RemoteConfig, WriteFailuresAreSwallowed) {
    preferences.setFailWrites(true);
    serve(Reply::ok(R"({"cc": "de", "cc_src": "ip", "entry_ips": {"hk-1": ["8.8.8.8"]}})"));
    // Storing the cache, the placement and the sightings is secondary: the fetch still reports
    // success, and the values are in force in memory for this run.
    EXPECT_EQ(runFetch(std::nullopt), true);
    EXPECT_EQ(service->placedCountry(), "de");
    EXPECT_EQ(service->entryAddresses().entryIps().value("hk-1"), QStringList{"8.8.8.8"});
}

TEST_F(RemoteConfig, AdoptInstallKeyNeverReplacesAKey) {
    // An empty key is ignored and does not take the place, so "a" can still be adopted afterwards;
    // "b" then comes too late. A changed key would reorder the endpoints of this install.
    service->adoptInstallKey({});
    EXPECT_EQ(service->installKey(), QString());
    service->adoptInstallKey("a");
    service->adoptInstallKey("b");
    EXPECT_EQ(service->installKey(), "a");
    // assignmentKey() prefers the key it is given and falls back to the adopted one when that is
    // empty.
    EXPECT_EQ(service->assignmentKey({}), "a");
    EXPECT_EQ(service->assignmentKey("k"), "k");
}

} // namespace
} // namespace velk
