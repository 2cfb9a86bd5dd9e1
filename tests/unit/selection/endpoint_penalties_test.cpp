// What a failed dial is held against, what is reported, and what of it survives a restart.
#include "core/model/preference_keys.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/port_tier_state.h"
#include "core/state/route_notes.h"
#include "core/state/transport_memory.h"
#include "selection_fixture.h"

#include <limits>

namespace velk::testing {
namespace {

const QString kServers = QStringLiteral(R"({"servers": [{"id": "hk-1"}, {"id": "mr-1"}],
    "entry_ips": {"hk-1": ["45.10.0.1", "45.10.0.2"], "mr-1": ["45.20.0.1"]},
    "hysteria2": {"server": "45.30.0.1", "password": "hy2-secret-pass"}})");

struct EndpointPenalties : SelectionFixture {
    QString withFlags(const QString& flags) const {
        QString doc = kServers;
        doc.chop(1);
        return doc + QStringLiteral(", ") + flags + QLatin1Char('}');
    }
    const BenchEntry* benched(const QString& ip) {
        const auto& map = ctx->bench().penalties._penalizedIps;
        const auto it = map.constFind(ip);
        return it == map.cend() ? nullptr : &*it;
    }
    Millis now() const { return scheduler->wallNow(); }
};

TEST_F(EndpointPenalties, AChainSelectedTransportBenchesThePoolAndReportsOnlyTheTransport) {
    apply(kServers + QString());
    withCredential();
    ctx->chain()._forceChainEscalation = true;
    ctx->chain().current._chainTried = {"reality", "cdn"};
    resolve("hk-1");
    ASSERT_EQ(dial()._dialedTransport, "hysteria2");
    ASSERT_TRUE(dial()._dialedEntryIp.isEmpty());

    sel->penalties()._penalizeLastDialedEndpoint();
    EXPECT_EQ(reports, QStringList{"transport|hysteria2@hk-1|45.30.0.1"});
    for (const QString ip : {"45.10.0.1", "45.10.0.2"}) {
        ASSERT_TRUE(benched(ip)) << ip.toStdString();
        EXPECT_EQ(benched(ip)->until, now() + 300'000);
        EXPECT_EQ(benched(ip)->why, "node-failover");
    }
    EXPECT_FALSE(benched("45.20.0.1"));
    EXPECT_TRUE(ctx->chain().current._chainTried.contains("hysteria2"));
    EXPECT_EQ(ctx->transportMemory()._transportDeadUntil.value("hysteria2"), now() + 1'800'000);
    EXPECT_TRUE(logText().contains("failover: the dial that just failed was (node=hk-1 ip=<none> "
                                   "cdn=<unset>) — what is benched for it is decided below"));
    EXPECT_TRUE(logText().contains("endpoint penalty: benching every entry IP of hk-1 for 5m"));
}

TEST_F(EndpointPenalties, ThePoolDialBenchesItsAddressAndReportsIt) {
    apply(kServers);
    ctx->entryRotator().counters.insert("hk-1", 1);
    resolve("hk-1");
    ASSERT_EQ(dial()._dialedEntryIp, "45.10.0.2");
    // An existing penalty is neither shortened nor lengthened.
    ctx->bench().penalties._penalizedIps.insert("45.10.0.1", {"", now() + 10'000, "engine"});
    sel->penalties()._penalizeLastDialedEndpoint();
    EXPECT_EQ(reports, (QStringList{"transport|reality@hk-1|45.10.0.2", "ip|45.10.0.2"}));
    EXPECT_EQ(benched("45.10.0.2")->until, now() + 300'000); // the node's 5 min came first
    EXPECT_EQ(benched("45.10.0.1")->until, now() + 10'000);
    EXPECT_TRUE(logText().contains(
        "endpoint penalty: benching every entry IP of hk-1 for 5m and 45.10.0.2 for 2m"));
    // "reality" is never marked dead.
    EXPECT_FALSE(ctx->transportMemory()._transportDeadUntil.contains("reality"));
}

TEST_F(EndpointPenalties, WhenTheEngineGroupOwnsTheChoiceNothingIsBenchedAndTheChainIsForced) {
    apply(withFlags(R"("ne_failover_transports": true, "ne_health_failover": true)"));
    withCredential();
    resolve("hk-1");
    ASSERT_FALSE(dial()._dialedEntryIp.isEmpty());
    sel->penalties()._penalizeLastDialedEndpoint();
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_TRUE(ctx->bench().penalties._penalizedIps.isEmpty());
    EXPECT_TRUE(ctx->chain()._forceChainEscalation);
    for (const char* line :
         {"transport report skipped: the engine group owns the choice, so the running transport "
          "is not knowable from here",
          "endpoint penalty skipped: the engine group owns the choice, so the endpoint that "
          "failed is not knowable from here"})
        EXPECT_TRUE(logText().contains(line)) << line;

    const QString next = resolve("hk-1");
    EXPECT_TRUE(next.contains("chain: forced — the engine group owns the endpoint choice, so the "
                              "pool can never empty; escalating by transport instead"));
    EXPECT_FALSE(ctx->chain()._forceChainEscalation);
}

TEST_F(EndpointPenalties, AForeignRouteMakesTheTransportVerdictUntrustworthyFor120s) {
    apply(kServers);
    resolve("hk-1");
    ctx->routeNotes().foreignRouteSeenAt = now() - 60'000;
    dial()._dialedTransport = "tuic";
    sel->penalties()._penalizeLastDialedEndpoint();
    EXPECT_FALSE(ctx->transportMemory()._transportDeadUntil.contains("tuic"));
    EXPECT_TRUE(logText().contains("transport not benched: this device was last seen coming out "
                                   "through something that is not our tunnel, so nothing about "
                                   "tuic was tested here."));
    EXPECT_TRUE(sel->penalties().transportVerdictIsTrustworthy(now(), now() - 120'001));
    EXPECT_FALSE(sel->penalties().transportVerdictIsTrustworthy(now(), now() - 120'000));
    EXPECT_TRUE(sel->penalties().transportVerdictIsTrustworthy(now(), std::nullopt));
}

TEST_F(EndpointPenalties, ACdnDialBenchesTheFrontAddressAndReportsTheHost) {
    apply(withFlags(QStringLiteral(R"("cdn_fallback_link": "%1",
        "cdn_fronts": [{"hostname": "front.velkvpn-cdn.com", "connect_ips": ["104.16.1.1"]}])")
                        .arg(kCdnLink)));
    ctx->transportMemory()._lastGoodTransport = "cdn";
    ctx->transportMemory()._lastGoodTransportAt = now();
    resolve("hk-1");
    ASSERT_EQ(dial()._dialedCdnKey, std::optional<QString>("front.velkvpn-cdn.com|104.16.1.1"));
    sel->penalties()._penalizeLastDialedEndpoint();
    EXPECT_EQ(
        ctx->bench().penalties._penalizedCdnEndpoints.value("front.velkvpn-cdn.com|104.16.1.1"),
        now() + 300'000);
    EXPECT_TRUE(reports.contains("front|front.velkvpn-cdn.com"));
    EXPECT_TRUE(sel->cdn()._pickCdnLink(true).isEmpty()); // the only front is benched
    EXPECT_FALSE(sel->cdn()._pickCdnLink(false).isEmpty());
}

TEST_F(EndpointPenalties, TheTwentyFifthLeadFailureDropsTheOldest) {
    for (int i = 1; i <= 25; ++i) {
        dial()._leadKey = QStringLiteral("tuic@45.1.1.%1").arg(i);
        sel->penalties()._penalizeLastDialedEndpoint();
        EXPECT_TRUE(dial()._leadKey.isEmpty());
    }
    const auto& failures = ctx->bench()._leadFailedSincePayload;
    ASSERT_EQ(failures.size(), 24);
    EXPECT_EQ(failures.first().key, "tuic@45.1.1.2");
    EXPECT_EQ(failures.last().key, "tuic@45.1.1.25");
    EXPECT_FALSE(sel->penalties()._failedLeadsNow("tuic@45.1.1.1"));
    EXPECT_TRUE(sel->penalties()._failedLeadsNow("tuic@45.1.1.2"));
}

TEST_F(EndpointPenalties, ATransportFailureKeepsItOutFor1800sAcrossARestart) {
    apply(kServers);
    sel->penalties()._rememberBadTransport("reality");
    sel->penalties()._rememberBadTransport("tuic");
    EXPECT_EQ(
        store.getStringList(prefkeys::kBadTransports),
        std::optional<QStringList>(QStringList{QStringLiteral("tuic|%1").arg(now() + 1'800'000)}));

    launch(now() + 1'000'000);
    sel->penalties()._loadLastGood();
    EXPECT_TRUE(sel->chain()._transportRecentlyDead("tuic"));
    EXPECT_FALSE(sel->chain()._transportRecentlyDead("reality"));
    scheduler->jumpWallClock(800'000);
    EXPECT_FALSE(sel->chain()._transportRecentlyDead("tuic"));
}

TEST_F(EndpointPenalties, AGoodTransportIsRememberedAndABadOneForgotten) {
    sel->penalties()._rememberBadTransport("hysteria2");
    sel->penalties()._rememberGoodTransport("hysteria2");
    EXPECT_FALSE(ctx->transportMemory()._transportDeadUntil.contains("hysteria2"));
    EXPECT_EQ(store.getString(prefkeys::kLastGoodTransport), std::optional<QString>("hysteria2"));
    EXPECT_EQ(store.getInt(prefkeys::kLastGoodTransportAt), std::optional<qint64>(now()));
    sel->penalties()._rememberBadTransport("hysteria2");
    EXPECT_TRUE(ctx->transportMemory()._lastGoodTransport.isEmpty());
    EXPECT_FALSE(store.contains(prefkeys::kLastGoodTransport));
    EXPECT_FALSE(store.contains(prefkeys::kLastGoodTransportAt));
}

// The stored time of the remembered transport is tamperable: one that makes no sense
// forgets the transport instead of keeping it for ever; a legacy memory without a time counts.
TEST_F(EndpointPenalties, ARememberedTransportOutlivesNeitherItsTimeNorANonsenseTime) {
    constexpr Millis kHour = 3'600'000;
    constexpr Millis kMax = std::numeric_limits<Millis>::max();
    constexpr Millis kMin = std::numeric_limits<Millis>::min();
    struct Case {
        const char* name;
        std::optional<Millis> storedAt;
        bool remembered;
    };
    const Millis launchedAt = now();
    const std::vector<Case> cases{{"an hour ago", launchedAt - kHour, true},
                                  {"13 hours ago", launchedAt - 13 * kHour, false},
                                  {"an hour ahead (clock set back)", launchedAt + kHour, true},
                                  {"a century ahead", launchedAt + 876'000 * kHour, false},
                                  {"no time", std::nullopt, true},
                                  {"before 1970", -1, false},
                                  {"the lowest time", kMin, false},
                                  {"the highest time", kMax, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.setString(prefkeys::kLastGoodTransport, QStringLiteral("tuic"));
        if (c.storedAt)
            store.setInt(prefkeys::kLastGoodTransportAt, *c.storedAt);
        else
            store.remove(prefkeys::kLastGoodTransportAt);
        launch(launchedAt);
        sel->penalties()._loadLastGood();
        EXPECT_EQ(sel->penalties().deviceRemembersATransport(), c.remembered);
        EXPECT_EQ(sel->penalties().rememberedGoodTransport(), QString(c.remembered ? "tuic" : ""));
    }
}

// --- The bench across restarts ---

TEST_F(EndpointPenalties, TheBenchComesBackOnlyOnTheSameNetworkCappedAt300s) {
    ctx->bench().penalties._penalizedIps.insert("45.10.0.1", {"", now() + 20 * 60'000, "engine"});
    ctx->bench().penalties._penalizedIps.insert("45.10.0.2", {"", now() + 100'000, "engine"});
    ctx->bench().penalties._penalizedIps.insert("45.10.0.3",
                                                {"", now() + 100'000, "engine-own-network"});
    sel->penalties()._persistEndpointBench();
    const QStringList stored = store.getStringList(prefkeys::kEndpointBench).value();
    ASSERT_EQ(stored.size(), 2); // the engine's own-network verdicts are not kept

    launch(now() + 10'000);
    sel->penalties()._loadLastGood();
    EXPECT_EQ(benched("45.10.0.1")->until, now() + 300'000);
    EXPECT_EQ(benched("45.10.0.2")->until, now() + 90'000);
    EXPECT_FALSE(benched("45.10.0.3"));
    EXPECT_TRUE(logText().contains("endpoint bench: restored 45.10.0.1 (engine, 300s left), "
                                   "45.10.0.2 (engine, 90s left) — benched before the restart, "
                                   "on this same network; kept on this device only, reported to "
                                   "no one"));
    // The capped time is written back; the other text stays as it was.
    const QStringList rewritten = store.getStringList(prefkeys::kEndpointBench).value();
    EXPECT_EQ(rewritten.size(), 2);
    EXPECT_TRUE(rewritten.contains(stored.filter("45.10.0.2").first()));
    EXPECT_TRUE(rewritten.filter("45.10.0.1").first().contains(QString::number(now() + 300'000)));

    // Another network: nothing comes back.
    networkDigest = "eth0 10.1.2.3/24";
    launch(now() + 1'000);
    sel->penalties()._loadLastGood();
    EXPECT_TRUE(ctx->bench().penalties._penalizedIps.isEmpty());
    EXPECT_TRUE(logText().contains("endpoint bench: 2 address(es) benched before the restart were "
                                   "NOT restored"));
}

TEST_F(EndpointPenalties, NothingIsPersistedWithoutANetworkKey) {
    networkDigest.clear();
    apply(kServers);
    ctx->entryRotator().counters.insert("hk-1", 0);
    resolve("hk-1");
    sel->penalties()._penalizeLastDialedEndpoint();
    sel->penalties()._penalizeLastDialedEndpoint();
    EXPECT_FALSE(ctx->bench().penalties._penalizedIps.isEmpty());
    EXPECT_FALSE(store.contains(prefkeys::kEndpointBench));
    EXPECT_EQ(logText().count("endpoint bench: this network cannot be identified"), 1);
}

TEST_F(EndpointPenalties, ABenchVoidedBeforeItWasReadIsNotRestored) {
    ctx->bench().penalties._penalizedIps.insert("45.10.0.1", {"", now() + 60'000, "engine"});
    sel->penalties()._persistEndpointBench();
    launch(now());
    ctx->bench().penalties._penalizedIps.insert("45.10.0.9", {"", now() + 60'000, "engine"});
    sel->chain()._resetTransportChain(true, true); // a tap before the bench was read back
    store.setStringList(
        prefkeys::kEndpointBench,
        {StoredBenchEntry{"45.10.0.1",
                          {sel->penalties()._benchNetworkKey(), now() + 60'000, "engine"}}
             .toText()});
    sel->penalties()._loadLastGood();
    EXPECT_TRUE(ctx->bench().penalties._penalizedIps.isEmpty());
    EXPECT_TRUE(logText().contains(
        "endpoint bench: not restored — it was voided before it could be read back"));
}

TEST_F(EndpointPenalties, ASecondLaunchRestoresWhatSurvivesAndSkipsDamagedTexts) {
    apply(kServers);
    withCredential();
    sel->portTier()._rememberReservedTierProven();
    resolve("hk-1"); // a reserved-tier dial, persisted
    sel->penalties()._rememberGoodTransport("hysteria2");
    sel->penalties()._rememberBadTransport("tuic");
    store.setString(prefkeys::kLastGoodNode, "mr-1");
    store.setString(prefkeys::kLastGoodIp, "45.20.0.1");
    ctx->bench().penalties._penalizedIps.insert("45.10.0.1", {"", now() + 60'000, "engine"});
    sel->penalties()._persistEndpointBench();
    // Damage next to the good texts.
    QStringList bench = store.getStringList(prefkeys::kEndpointBench).value();
    bench << "garbage"
          << "45.1.1.1|soon|engine|x"
          << "45.1.1.2|1|2|3|4";
    store.setStringList(prefkeys::kEndpointBench, bench);
    QStringList bad = store.getStringList(prefkeys::kBadTransports).value();
    bad << "|99999999999999"
        << "xhttp|later"
        << "noseparator";
    store.setStringList(prefkeys::kBadTransports, bad);
    // Held only in memory.
    ctx->bench()._leadFailedSincePayload.append({"tuic@45.1.1.9", now()});
    ctx->bench().penalties._penalizedCdnEndpoints.insert("front|dns", now() + 60'000);
    ctx->chain().current._chainTried = {"cdn"};
    const Millis before = now();

    launch(before + 5'000);
    sel->penalties()._loadLastGood();
    const TransportMemory& memory = ctx->transportMemory();
    EXPECT_EQ(memory._lastGoodNode, std::optional<QString>("mr-1"));
    EXPECT_EQ(memory._lastGoodIp, std::optional<QString>("45.20.0.1"));
    EXPECT_EQ(memory._lastGoodTransport, "hysteria2");
    EXPECT_EQ(memory._lastGoodTransportAt, std::optional<Millis>(before));
    EXPECT_EQ(memory._transportDeadUntil.keys(), QStringList{"tuic"});
    EXPECT_EQ(ctx->bench().penalties._penalizedIps.keys(), QStringList{"45.10.0.1"});
    EXPECT_TRUE(ctx->dialRecord()._dialTier);
    EXPECT_TRUE(ctx->portTier()._lastDialedTier);
    EXPECT_EQ(ctx->portTier()._provenCredential, kDeviceUuid);
    EXPECT_TRUE(ctx->bench()._leadFailedSincePayload.isEmpty());
    EXPECT_TRUE(ctx->bench().penalties._penalizedCdnEndpoints.isEmpty());
    EXPECT_TRUE(ctx->chain().current._chainTried.isEmpty());
}

// --- Usage and the last good server ---

TEST_F(EndpointPenalties, UsageFlushesReportsResetsTheBudgetAndDetectsTheLastGoodServer) {
    apply(withFlags(R"("sticky_last_good": true, "ne_health_failover": true)"));
    withCredential();
    ctx->dialRecord()._credentialDialsWithoutTraffic = 2;
    exitIp = "45.20.0.1";
    sel->penalties()._recordUsage(0, 0);
    EXPECT_EQ(flushes, 0);
    sel->penalties()._recordUsage(500, 200);
    sel->penalties()._recordUsage(500, 200); // scheduled once
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(ctx->dialRecord()._credentialDialsWithoutTraffic, 0);
    EXPECT_EQ(store.getBool(prefkeys::kDeviceUuidConfirmed), std::optional<bool>(true));
    scheduler->advance(7'999);
    EXPECT_FALSE(store.contains(prefkeys::kLastGoodNode));
    scheduler->advance(1);
    EXPECT_EQ(store.getString(prefkeys::kLastGoodNode), std::optional<QString>("mr-1"));
    EXPECT_EQ(store.getString(prefkeys::kLastGoodIp), std::optional<QString>("45.20.0.1"));
}

TEST_F(EndpointPenalties, ANewDialCancelsThePendingDetection) {
    apply(withFlags(R"("sticky_last_good": true, "dead_tunnel_failover": true)"));
    exitIp = "45.20.0.1";
    sel->penalties()._recordUsage(100, 0);
    scheduler->advance(4'000);
    resolve("hk-1");
    scheduler->advance(10'000);
    EXPECT_FALSE(store.contains(prefkeys::kLastGoodNode));
}

TEST_F(EndpointPenalties, AnExitThroughSomethingElseMarksAForeignRoute) {
    apply(withFlags(R"("sticky_last_good": true, "ne_health_failover": true)"));
    exitIp = "8.8.4.4";
    ctx->routeNotes().lineExitIp = "81.2.3.4";
    sel->penalties()._recordUsage(100, 0);
    scheduler->advance(8'000);
    EXPECT_EQ(ctx->routeNotes().foreignRouteSeenAt, std::optional<Millis>(now()));
    EXPECT_FALSE(store.contains(prefkeys::kLastGoodNode));
}

} // namespace
} // namespace velk::testing
