// What a failed dial is held against, what is reported, and what of it survives a restart.
#include "core/model/preference_keys.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/port_tier_state.h"
#include "core/state/route_notes.h"
#include "core/state/transport_memory.h"
#include "selection_fixture.h"

#include <limits>

namespace velk::test_support {
namespace {

const QString kServers = QStringLiteral(R"({"servers": [{"id": "hk-1"}, {"id": "mr-1"}],
    "entry_ips": {"hk-1": ["45.10.0.1", "45.10.0.2"], "mr-1": ["45.20.0.1"]},
    "hysteria2": {"server": "45.30.0.1", "password": "hy2-secret-pass"}})");

// Each test sets up state through the fixture, triggers a penalty, usage or restore call on `sel`,
// and then reads the result from `ctx`, `reports`, the log or `store`. Expiries are compared for
// exact equality with now(), which works because the clock moves only when a test advances it,
// jumps it or launches at another time.
struct EndpointPenalties : SelectionFixture {
    // Removes the closing brace of kServers and puts it back after the added members. `flags` must
    // therefore be bare JSON members without outer braces or a trailing comma, and kServers must
    // keep the brace as its very last character.
    QString withFlags(const QString& flags) const {
        QString doc = kServers;
        doc.chop(1);
        return doc + QStringLiteral(", ") + flags + QLatin1Char('}');
    }
    // Looks up the raw entry and returns null if there is none; it does not check the expiry, so
    // an entry whose time has run out would still be returned. The pointer leads into the live
    // map, so fetch it again after anything that may change the map.
    const BenchEntry* benched(const QString& ip) {
        const auto& map = ctx->bench().penalties.penalizedIps;
        const auto it = map.constFind(ip);
        return it == map.cend() ? nullptr : &*it;
    }
    Millis now() const { return scheduler->wallNow(); }
};

// When the dial did not go to a pool address, no single address can be blamed, so the node's whole
// pool is benched locally. The report is narrower: it names only the transport and the server that
// was really dialed.
TEST_F(EndpointPenalties, AChainSelectedTransportBenchesThePoolAndReportsOnlyTheTransport) {
    apply(kServers + QString());
    withCredential();
    // Forcing an escalation with reality and cdn already tried makes the chain land on hysteria2,
    // which the next assertions confirm before anything is penalized.
    ctx->chain().forceChainEscalation = true;
    ctx->chain().current.chainTried = {"reality", "cdn"};
    resolve("hk-1");
    ASSERT_EQ(dial().dialedTransport, "hysteria2");
    ASSERT_TRUE(dial().dialedEntryIp.isEmpty());

    sel->penalties().penalizeLastDialedEndpoint();
    EXPECT_EQ(reports, QStringList{"transport|hysteria2@hk-1|45.30.0.1"});
    // Neither address was dialed, yet both get 300'000 ms (5 minutes), because the failure is
    // charged to the node.
    for (const QString ip : {"45.10.0.1", "45.10.0.2"}) {
        ASSERT_TRUE(benched(ip)) << ip.toStdString();
        EXPECT_EQ(benched(ip)->until, now() + 300'000);
        EXPECT_EQ(benched(ip)->why, "node-failover");
    }
    // The other node's pool stays open, so there is still somewhere to fail over to.
    EXPECT_FALSE(benched("45.20.0.1"));
    EXPECT_TRUE(ctx->chain().current.chainTried.contains("hysteria2"));
    // The transport gets 1'800'000 ms (30 minutes), six times the address term, and is also
    // entered in chainTried.
    EXPECT_EQ(ctx->transportMemory().transportDeadUntil.value("hysteria2"), now() + 1'800'000);
    EXPECT_TRUE(logText().contains("failover: the dial that just failed was (node=hk-1 ip=<none> "
                                   "cdn=<unset>) — what is benched for it is decided below"));
    EXPECT_TRUE(logText().contains("endpoint penalty: benching every entry IP of hk-1 for 5m"));
}

// A pool dial is charged twice: the node's pool for 5 minutes and the dialed address for 2. As a
// running penalty is left as it is, the order of the two decides the result, and the dialed
// address ends up with 300'000 ms rather than 120'000.
TEST_F(EndpointPenalties, ThePoolDialBenchesItsAddressAndReportsIt) {
    apply(kServers);
    // A counter of 1 makes the rotation pick the second address, so the dialed one differs from
    // the one that is given an older penalty below.
    ctx->entryRotator().counters.insert("hk-1", 1);
    resolve("hk-1");
    ASSERT_EQ(dial().dialedEntryIp, "45.10.0.2");
    // An existing penalty is neither shortened nor lengthened.
    ctx->bench().penalties.penalizedIps.insert("45.10.0.1", {"", now() + 10'000, "engine"});
    sel->penalties().penalizeLastDialedEndpoint();
    // Here the address is reported too, after the transport, while the undialed neighbour is not
    // reported although its node is benched.
    EXPECT_EQ(reports, (QStringList{"transport|reality@hk-1|45.10.0.2", "ip|45.10.0.2"}));
    EXPECT_EQ(benched("45.10.0.2")->until, now() + 300'000); // the node's 5 min came first
    EXPECT_EQ(benched("45.10.0.1")->until, now() + 10'000);
    EXPECT_TRUE(logText().contains(
        "endpoint penalty: benching every entry IP of hk-1 for 5m and 45.10.0.2 for 2m"));
    // "reality" is never marked dead.
    EXPECT_FALSE(ctx->transportMemory().transportDeadUntil.contains("reality"));
}

// With these flags the engine group picks the endpoint itself, so the recorded dial may not be the
// one that failed. Instead of charging a guess, the penalty call sets forceChainEscalation, and
// the next resolve moves on by transport.
TEST_F(EndpointPenalties, WhenTheEngineGroupOwnsTheChoiceNothingIsBenchedAndTheChainIsForced) {
    apply(withFlags(R"("ne_failover_transports": true, "ne_health_failover": true)"));
    withCredential();
    resolve("hk-1");
    // A pool address is on record here, so the empty bench below comes from the engine group's
    // ownership and not from a lack of something to charge.
    ASSERT_FALSE(dial().dialedEntryIp.isEmpty());
    sel->penalties().penalizeLastDialedEndpoint();
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_TRUE(ctx->bench().penalties.penalizedIps.isEmpty());
    EXPECT_TRUE(ctx->chain().forceChainEscalation);
    for (const char* line :
         {"transport report skipped: the engine group owns the choice, so the running transport "
          "is not knowable from here",
          "endpoint penalty skipped: the engine group owns the choice, so the endpoint that "
          "failed is not knowable from here"})
        EXPECT_TRUE(logText().contains(line)) << line;

    // The forced escalation is used up by one resolve; if the flag stayed set, each later resolve
    // would escalate again.
    const QString next = resolve("hk-1");
    EXPECT_TRUE(next.contains("chain: forced — the engine group owns the endpoint choice, so the "
                              "pool can never empty; escalating by transport instead"));
    EXPECT_FALSE(ctx->chain().forceChainEscalation);
}

TEST_F(EndpointPenalties, AForeignRouteMakesTheTransportVerdictUntrustworthyFor120s) {
    apply(kServers);
    resolve("hk-1");
    // One minute ago is well inside the 120 s window, so the failure proves nothing about the
    // transport.
    ctx->routeNotes().foreignRouteSeenAt = now() - 60'000;
    // The transport is overwritten because reality is never marked dead: with it, the check below
    // would pass even if the foreign route were ignored.
    dial().dialedTransport = "tuic";
    sel->penalties().penalizeLastDialedEndpoint();
    EXPECT_FALSE(ctx->transportMemory().transportDeadUntil.contains("tuic"));
    EXPECT_TRUE(logText().contains("transport not benched: this device was last seen coming out "
                                   "through something that is not our tunnel, so nothing about "
                                   "tuic was tested here."));
    // The window includes its last millisecond: a sighting exactly 120'000 ms old still blocks the
    // verdict, and one of 120'001 ms does not. With no sighting at all the verdict counts.
    EXPECT_TRUE(sel->penalties().transportVerdictIsTrustworthy(now(), now() - 120'001));
    EXPECT_FALSE(sel->penalties().transportVerdictIsTrustworthy(now(), now() - 120'000));
    EXPECT_TRUE(sel->penalties().transportVerdictIsTrustworthy(now(), std::nullopt));
}

TEST_F(EndpointPenalties, ACdnDialBenchesTheFrontAddressAndReportsTheHost) {
    // One front with one connect address gives exactly one endpoint, so a single failure is enough
    // to bench them all.
    apply(withFlags(QStringLiteral(R"("cdn_fallback_link": "%1",
        "cdn_fronts": [{"hostname": "front.velkvpn-cdn.com", "connect_ips": ["104.16.1.1"]}])")
                        .arg(kCdnLink)));
    // A freshly remembered good transport leads the chain, which is how the test gets resolve to
    // dial cdn without forcing an escalation.
    ctx->transportMemory().lastGoodTransport = "cdn";
    ctx->transportMemory().lastGoodTransportAt = now();
    resolve("hk-1");
    // The bench key joins host and connect address with a bar, so it is one address of the front
    // that is benched, while the report below names only the host.
    ASSERT_EQ(dial().dialedCdnKey, std::optional<QString>("front.velkvpn-cdn.com|104.16.1.1"));
    sel->penalties().penalizeLastDialedEndpoint();
    EXPECT_EQ(
        ctx->bench().penalties.penalizedCdnEndpoints.value("front.velkvpn-cdn.com|104.16.1.1"),
        now() + 300'000);
    EXPECT_TRUE(reports.contains("front|front.velkvpn-cdn.com"));
    // With true, benched fronts are left out and nothing remains; with false, a link is still
    // returned despite the bench.
    EXPECT_TRUE(sel->cdn().pickCdnLink(true).isEmpty()); // the only front is benched
    EXPECT_FALSE(sel->cdn().pickCdnLink(false).isEmpty());
}

// While another front is open, a failure is charged to the front alone and cdn keeps its place.
// Once the last open front fails, the transport itself is marked dead, entered as tried and
// forgotten as last good.
TEST_F(EndpointPenalties, AFrontIsChargedAloneUntilItIsTheLastOneOpen) {
    apply(withFlags(QStringLiteral(R"("cdn_fallback_link": "%1",
        "cdn_fronts": [{"hostname": "a.velkvpn-cdn.com", "connect_ips": ["104.16.1.1"]},
                       {"hostname": "b.velkvpn-cdn.com", "connect_ips": ["104.16.2.1"]}])")
                        .arg(kCdnLink)));
    ctx->transportMemory().lastGoodTransport = "cdn";
    ctx->transportMemory().lastGoodTransportAt = now();
    resolve("hk-1"); // leads with cdn
    // Which front is dialed first is not assumed; the test reads it here and later only requires
    // the second dial to use the other one.
    const QString first = dial().dialedCdnHost.value_or(QString());
    ASSERT_EQ(dial().chainPick, "cdn");
    sel->penalties().penalizeLastDialedEndpoint();
    // These three checks belong together: a dead mark, an entry in chainTried or a lost last good
    // transport could each keep cdn from leading the second resolve.
    EXPECT_FALSE(ctx->transportMemory().transportDeadUntil.contains("cdn"));
    EXPECT_FALSE(ctx->chain().current.chainTried.contains("cdn"));
    EXPECT_EQ(ctx->transportMemory().lastGoodTransport, "cdn");
    EXPECT_TRUE(logText().contains(QStringLiteral("transport not benched: only the front %1 "
                                                  "failed, and other fronts are still open — "
                                                  "cdn stays in the chain")
                                       .arg(first)));
    EXPECT_TRUE(reports.contains("front|" + first));
    // The transport is reported although it is not benched here, so a report does not imply a
    // local penalty. A cdn report ends after the node, with no address part.
    EXPECT_TRUE(reports.contains("transport|cdn@hk-1"));

    resolve("hk-1"); // still the lead, over the other front
    ASSERT_TRUE(dial().dialedCdnHost);
    EXPECT_NE(*dial().dialedCdnHost, first);
    sel->penalties().penalizeLastDialedEndpoint();
    // That was the last open front: now the transport itself failed.
    EXPECT_EQ(ctx->transportMemory().transportDeadUntil.value("cdn"), now() + 1'800'000);
    EXPECT_TRUE(ctx->chain().current.chainTried.contains("cdn"));
    EXPECT_TRUE(ctx->transportMemory().lastGoodTransport.isEmpty());
}

TEST_F(EndpointPenalties, TheTwentyFifthLeadFailureDropsTheOldest) {
    for (int i = 1; i <= 25; ++i) {
        // The penalty call clears leadKey after recording it, so one failed lead is counted once
        // and each round has to set a new key.
        dial().leadKey = QStringLiteral("tuic@45.1.1.%1").arg(i);
        sel->penalties().penalizeLastDialedEndpoint();
        EXPECT_TRUE(dial().leadKey.isEmpty());
    }
    const auto& failures = ctx->bench().leadFailedSincePayload;
    ASSERT_EQ(failures.size(), 24);
    EXPECT_EQ(failures.first().key, "tuic@45.1.1.2");
    EXPECT_EQ(failures.last().key, "tuic@45.1.1.25");
    // No time has passed in this test, so the first lead is forgotten because of the size limit
    // and not because its term ran out.
    EXPECT_FALSE(sel->penalties().failedLeadsNow("tuic@45.1.1.1"));
    EXPECT_TRUE(sel->penalties().failedLeadsNow("tuic@45.1.1.2"));
}

// Stored marks hold the name and the absolute expiry, so time spent between launches counts.
// Reality is given the same call but never gets into the list.
TEST_F(EndpointPenalties, ATransportFailureKeepsItOutFor1800sAcrossARestart) {
    apply(kServers);
    sel->penalties().rememberBadTransport("reality");
    sel->penalties().rememberBadTransport("tuic");
    EXPECT_EQ(
        store.getStringList(prefkeys::kBadTransports),
        std::optional<QStringList>(QStringList{QStringLiteral("tuic|%1").arg(now() + 1'800'000)}));

    // The relaunch comes 1'000'000 ms into the term and leaves 800'000. The jump below lands
    // exactly on the expiry, where the mark no longer holds.
    launch(now() + 1'000'000);
    sel->penalties().loadLastGood();
    EXPECT_TRUE(sel->chain().transportRecentlyDead("tuic"));
    EXPECT_FALSE(sel->chain().transportRecentlyDead("reality"));
    scheduler->jumpWallClock(800'000);
    EXPECT_FALSE(sel->chain().transportRecentlyDead("tuic"));
}

// A wall clock moved back stretches an expiry by as much; read after the jump, every mark
// still ends within its term, and a stretched dead transport is not restored whole.
TEST_F(EndpointPenalties, AClockMovedBackStretchesNoMarkBeyondItsTerm) {
    constexpr Millis kDay = 24 * 3'600'000;
    const QString front = QStringLiteral("front.velkvpn-cdn.com|104.16.1.1");
    ctx->bench().penalties.penalizedIps.insert("45.10.0.1", {"", now() + 300'000, "node-failover"});
    ctx->bench().penalties.penalizedCdnEndpoints.insert(front, now() + 300'000);
    sel->penalties().rememberBadTransport("tuic");
    // This mark stores the moment of failure rather than an expiry, so after the jump back it lies
    // a day in the future.
    ctx->bench().leadFailedSincePayload.append({"tuic@45.1.1.1", now()});
    ctx->portTier().reservedSuppressedUntil = now() + 960'000;
    // All five marks are set before the jump. Compared naively with the new clock, each would last
    // a full day longer than its term.
    scheduler->jumpWallClock(-kDay);

    // Pairs each kind of mark with the query that reads it and the term it may still last, counted
    // from the first read after the jump.
    const struct {
        const char* name;
        std::function<bool()> marked;
        Millis term;
    } marks[] = {
        {"address bench", [&] { return sel->penalties().ipPenalized("45.10.0.1"); }, 300'000},
        {"CDN bench", [&] { return sel->cdn().cdnEndpointPenalized(front); }, 300'000},
        {"lead failure", [&] { return sel->penalties().failedLeadsNow("tuic@45.1.1.1"); }, 600'000},
        {"reserved-tier hold", [&] { return sel->portTier().suppressed(); }, 960'000},
        {"dead transport", [&] { return sel->chain().transportRecentlyDead("tuic"); }, 1'800'000},
    };
    // The checkpoints are totals while advance() takes a step, hence the subtraction. The zero
    // checkpoint reads every mark right after the jump; the rest come in pairs, one millisecond
    // before a term ends and at its end.
    Millis elapsed = 0;
    for (const Millis checkpoint :
         {Millis(0), Millis(299'999), Millis(300'000), Millis(599'999), Millis(600'000),
          Millis(959'999), Millis(960'000), Millis(1'799'999), Millis(1'800'000)}) {
        scheduler->advance(checkpoint - elapsed);
        elapsed = checkpoint;
        // At 599'999 ms, for example, the address and CDN benches are over while the other three
        // marks hold; at 600'000 the lead failure has ended too.
        for (const auto& m : marks)
            EXPECT_EQ(m.marked(), elapsed < m.term) << m.name << " at " << elapsed << " ms";
    }

    // The stored expiry lies a day and 30 minutes ahead, as after a clock set back. Loading cuts
    // it to one full term from now instead of taking it over.
    store.setStringList(prefkeys::kBadTransports,
                        {QStringLiteral("tuic|%1").arg(now() + kDay + 1'800'000)});
    launch(now());
    sel->penalties().loadLastGood();
    EXPECT_EQ(ctx->transportMemory().transportDeadUntil.value("tuic"), now() + 1'800'000);
}

// A transport cannot be both good and dead: each verdict removes the other. Name and time of the
// good one are stored and removed as a pair, so no time is left behind without its transport.
TEST_F(EndpointPenalties, AGoodTransportIsRememberedAndABadOneForgotten) {
    sel->penalties().rememberBadTransport("hysteria2");
    sel->penalties().rememberGoodTransport("hysteria2");
    EXPECT_FALSE(ctx->transportMemory().transportDeadUntil.contains("hysteria2"));
    EXPECT_EQ(store.getString(prefkeys::kLastGoodTransport), std::optional<QString>("hysteria2"));
    EXPECT_EQ(store.getInt(prefkeys::kLastGoodTransportAt), std::optional<qint64>(now()));
    sel->penalties().rememberBadTransport("hysteria2");
    EXPECT_TRUE(ctx->transportMemory().lastGoodTransport.isEmpty());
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
    // An hour either way is accepted, so a small clock correction costs nothing, while 13 hours
    // back or a century ahead is not. The two extreme values also guard the arithmetic: a plain
    // now minus kMin would overflow a signed 64-bit number.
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
        // The store carries over from one case to the next, so both keys are set anew and the time
        // is removed explicitly when the case has none.
        store.setString(prefkeys::kLastGoodTransport, QStringLiteral("tuic"));
        if (c.storedAt)
            store.setInt(prefkeys::kLastGoodTransportAt, *c.storedAt);
        else
            store.remove(prefkeys::kLastGoodTransportAt);
        // Launching at the same moment in every case keeps the ages in the table exact.
        launch(launchedAt);
        sel->penalties().loadLastGood();
        EXPECT_EQ(sel->penalties().deviceRemembersATransport(), c.remembered);
        EXPECT_EQ(sel->penalties().rememberedGoodTransport(), QString(c.remembered ? "tuic" : ""));
    }
}

// --- The bench across restarts ---

TEST_F(EndpointPenalties, TheBenchComesBackOnlyOnTheSameNetworkCappedAt300s) {
    // The first entry exceeds the 300 s cap and the second stays below it, so one shows the cut
    // and the other shows that a shorter rest is left alone.
    ctx->bench().penalties.penalizedIps.insert("45.10.0.1", {"", now() + 20 * 60'000, "engine"});
    ctx->bench().penalties.penalizedIps.insert("45.10.0.2", {"", now() + 100'000, "engine"});
    ctx->bench().penalties.penalizedIps.insert("45.10.0.3",
                                               {"", now() + 100'000, "engine-own-network"});
    sel->penalties().persistEndpointBench();
    const QStringList stored = store.getStringList(prefkeys::kEndpointBench).value();
    ASSERT_EQ(stored.size(), 2); // the engine's own-network verdicts are not kept

    // Ten seconds later the first entry has 1'190 s left and is cut to 300; the second has 90 s
    // left and keeps them.
    launch(now() + 10'000);
    sel->penalties().loadLastGood();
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
    // Both entries would still have time left, about 299 s and 89 s, so only the changed network
    // digest keeps them out.
    launch(now() + 1'000);
    sel->penalties().loadLastGood();
    EXPECT_TRUE(ctx->bench().penalties.penalizedIps.isEmpty());
    EXPECT_TRUE(logText().contains("endpoint bench: 2 address(es) benched before the restart were "
                                   "NOT restored"));
}

TEST_F(EndpointPenalties, NothingIsPersistedWithoutANetworkKey) {
    // An empty digest means there is no key to tie a stored bench to. The penalties still work in
    // memory, but nothing is written that could later be applied on the wrong network.
    networkDigest.clear();
    apply(kServers);
    ctx->entryRotator().counters.insert("hk-1", 0);
    resolve("hk-1");
    sel->penalties().penalizeLastDialedEndpoint();
    // The second failure is there for the log check: the message about the unidentified network
    // must appear once, not once per failure.
    sel->penalties().penalizeLastDialedEndpoint();
    EXPECT_FALSE(ctx->bench().penalties.penalizedIps.isEmpty());
    EXPECT_FALSE(store.contains(prefkeys::kEndpointBench));
    EXPECT_EQ(logText().count("endpoint bench: this network cannot be identified"), 1);
}

// A reset that comes between launch and loadLastGood() must win over the stored bench, otherwise
// loading would bring back what the reset had just cleared.
TEST_F(EndpointPenalties, ABenchVoidedBeforeItWasReadIsNotRestored) {
    ctx->bench().penalties.penalizedIps.insert("45.10.0.1", {"", now() + 60'000, "engine"});
    sel->penalties().persistEndpointBench();
    launch(now());
    ctx->bench().penalties.penalizedIps.insert("45.10.0.9", {"", now() + 60'000, "engine"});
    sel->chain().resetTransportChain(true, true); // a tap before the bench was read back
    // The bench text is written again after the reset, with the current network key and a minute
    // left, so nothing but the earlier reset can be the reason for turning it down.
    store.setStringList(
        prefkeys::kEndpointBench,
        {StoredBenchEntry{"45.10.0.1",
                          {sel->penalties().benchNetworkKey(), now() + 60'000, "engine"}}
             .toText()});
    sel->penalties().loadLastGood();
    EXPECT_TRUE(ctx->bench().penalties.penalizedIps.isEmpty());
    EXPECT_TRUE(logText().contains(
        "endpoint bench: not restored — it was voided before it could be read back"));
}

TEST_F(EndpointPenalties, ASecondLaunchRestoresWhatSurvivesAndSkipsDamagedTexts) {
    apply(kServers);
    withCredential();
    // The tier has to be proven before the resolve, so that the dial uses it and the stored record
    // has something to restore.
    sel->portTier().rememberReservedTierProven();
    resolve("hk-1"); // a reserved-tier dial, persisted
    sel->penalties().rememberGoodTransport("hysteria2");
    sel->penalties().rememberBadTransport("tuic");
    store.setString(prefkeys::kLastGoodNode, "mr-1");
    store.setString(prefkeys::kLastGoodIp, "45.20.0.1");
    ctx->bench().penalties.penalizedIps.insert("45.10.0.1", {"", now() + 60'000, "engine"});
    sel->penalties().persistEndpointBench();
    // Damage next to the good texts.
    QStringList bench = store.getStringList(prefkeys::kEndpointBench).value();
    // These are a text with no separator, one with a word in place of a number and one with five
    // fields. None may come back or stop the good entry beside them from loading.
    bench << "garbage"
          << "45.1.1.1|soon|engine|x"
          << "45.1.1.2|1|2|3|4";
    store.setStringList(prefkeys::kEndpointBench, bench);
    QStringList bad = store.getStringList(prefkeys::kBadTransports).value();
    // An empty name, a time that is not a number and a missing separator: each is skipped on its
    // own, and tuic alone survives.
    bad << "|99999999999999"
        << "xhttp|later"
        << "noseparator";
    store.setStringList(prefkeys::kBadTransports, bad);
    // Held only in memory.
    ctx->bench().leadFailedSincePayload.append({"tuic@45.1.1.9", now()});
    ctx->bench().penalties.penalizedCdnEndpoints.insert("front|dns", now() + 60'000);
    ctx->chain().current.chainTried = {"cdn"};
    // Taken before the relaunch because the restored transport must keep its original time; the
    // launch time, 5 s later, would make the memory look younger than it is.
    const Millis before = now();

    launch(before + 5'000);
    sel->penalties().loadLastGood();
    const TransportMemory& memory = ctx->transportMemory();
    EXPECT_EQ(memory.lastGoodNode, std::optional<QString>("mr-1"));
    EXPECT_EQ(memory.lastGoodIp, std::optional<QString>("45.20.0.1"));
    EXPECT_EQ(memory.lastGoodTransport, "hysteria2");
    EXPECT_EQ(memory.lastGoodTransportAt, std::optional<Millis>(before));
    EXPECT_EQ(memory.transportDeadUntil.keys(), QStringList{"tuic"});
    EXPECT_EQ(ctx->bench().penalties.penalizedIps.keys(), QStringList{"45.10.0.1"});
    EXPECT_TRUE(ctx->dialRecord().dialTier);
    EXPECT_TRUE(ctx->portTier().lastDialedTier);
    EXPECT_EQ(ctx->portTier().provenCredential, kDeviceUuid);
    // Failed leads, front benches and the tried chain start empty after a relaunch, unlike the
    // address bench and dead transports above.
    EXPECT_TRUE(ctx->bench().leadFailedSincePayload.isEmpty());
    EXPECT_TRUE(ctx->bench().penalties.penalizedCdnEndpoints.isEmpty());
    EXPECT_TRUE(ctx->chain().current.chainTried.isEmpty());
}

// --- Usage and the last good server ---

TEST_F(EndpointPenalties, UsageFlushesReportsResetsTheBudgetAndDetectsTheLastGoodServer) {
    apply(withFlags(R"("sticky_last_good": true, "ne_health_failover": true)"));
    withCredential();
    ctx->dialRecord().credentialDialsWithoutTraffic = 2;
    exitIp = "45.20.0.1";
    // Zero bytes must not count as proof, so nothing is flushed.
    sel->penalties().recordUsage(0, 0);
    EXPECT_EQ(flushes, 0);
    sel->penalties().recordUsage(500, 200);
    // Each call with traffic flushes, which gives two, but the second neither adds another exit
    // check nor delays the pending one.
    sel->penalties().recordUsage(500, 200); // scheduled once
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(ctx->dialRecord().credentialDialsWithoutTraffic, 0);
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
    sel->penalties().recordUsage(100, 0);
    scheduler->advance(4'000);
    // The new dial comes 4 s into the 8 s wait. Without the cancel, the old check would run during
    // the next 10 s and credit mr-1 for a dial that has been replaced.
    resolve("hk-1");
    scheduler->advance(10'000);
    EXPECT_FALSE(store.contains(prefkeys::kLastGoodNode));
}

TEST_F(EndpointPenalties, AnExitThroughSomethingElseMarksAForeignRoute) {
    apply(withFlags(R"("sticky_last_good": true, "ne_health_failover": true)"));
    // This exit address is in no node's pool and differs from lineExitIp as well, so the traffic
    // left through something else. The time noted is the one that makes transport verdicts
    // untrustworthy for 120 s, and no server is remembered as good.
    exitIp = "8.8.4.4";
    ctx->routeNotes().lineExitIp = "81.2.3.4";
    sel->penalties().recordUsage(100, 0);
    scheduler->advance(8'000);
    EXPECT_EQ(ctx->routeNotes().foreignRouteSeenAt, std::optional<Millis>(now()));
    EXPECT_FALSE(store.contains(prefkeys::kLastGoodNode));
}

} // namespace
} // namespace velk::test_support
