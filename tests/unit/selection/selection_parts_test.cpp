// The entry rotator and CDN picks, the transport chain and readiness, best server choice and
// the server list.
#include "core/links/share_link.h"
#include "core/model/server_model.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/endpoint_rotator_state.h"
#include "core/state/engine_evidence.h"
#include "core/state/transport_memory.h"
#include "selection_fixture.h"

namespace velk::test_support {
namespace {

// --- Rotator ---

TEST(EndpointRotator, WalksEachKeyCyclicallyFromARandomStart) {
    // The counters live outside the rotator, so the test can inspect them and plant values between
    // picks.
    EndpointRotatorState state;
    SeededRandom random(7);
    EndpointRotator rotator(state, random);
    EXPECT_EQ(rotator.pick("k", {}), "");
    EXPECT_EQ(rotator.pick("k", {"only"}), "only");
    EXPECT_TRUE(state.counters.isEmpty()); // one candidate never touches the counters

    // The candidates arrive in a different order on later calls, yet the walk follows a, b, c: the
    // counter indexes the sorted list, not the caller's.
    const QString first = rotator.pick("k", {"c", "a", "b"});
    QStringList walk{first};
    for (int i = 0; i < 5; ++i)
        walk << rotator.pick("k", {"b", "c", "a"});
    // If the first pick was "b", at is 1 and the six picks must read b, c, a, b, c, a.
    const qsizetype at = QStringList({"a", "b", "c"}).indexOf(first);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(walk[i], QStringList({"a", "b", "c"})[(at + i) % 3]);
    // A list that shrinks keeps rotating from the stored counter.
    state.counters["k"] = 5;
    // 5 % 2 = 1 selects "y".
    EXPECT_EQ(rotator.pick("k", {"x", "y"}), "y");
    // The counter is stored as the chosen index plus one, 1 + 1 = 2, and not as the old value plus
    // one, which would be 6.
    EXPECT_EQ(state.counters["k"], 2);
    // preserveOrder keeps the caller's order.
    state.counters["p"] = 0;
    // Sorted, counter 0 would give "a".
    EXPECT_EQ(rotator.pick("p", {"z", "a"}, true), "z");
}

// --- CDN ---

struct CdnLinks : SelectionFixture {
    // list is a raw JSON array. extra follows it directly, so it has to begin with a comma.
    void fronts(const QString& list, const QString& extra = {}) {
        // One arg() call with three values substitutes in a single pass. Chained calls would take
        // the "%2" of "%2Fvelk" in the inserted link for a placeholder.
        apply(QStringLiteral(R"({"cdn_fallback_link": "%1", "cdn_fronts": %2%3})")
                  .arg(kCdnLink, list, extra));
    }
};

TEST_F(CdnLinks, WeightsOneAndThreeGiveTwoAndSixOfEight) {
    fronts(R"([{"hostname": "a.velkvpn-cdn.com", "weight": 100},
               {"hostname": "b.velkvpn-cdn.com", "weight": 300}])");
    // The weights 100 and 300 count by their ratio: of eight picks, 8 * 100 / 400 = 2 go to the
    // first front and 6 to the second. The split has to be exact, not approximate.
    QMap<QString, int> count;
    for (int i = 0; i < 8; ++i) {
        const QString link = sel->cdn().pickCdnLink();
        ASSERT_TRUE(parseShareLink(link));
        // pickCdnLink() notes the chosen front in the dial record, which is the way to learn which
        // one it took.
        count[*dial().dialedCdnHost] += 1;
        // The SNI follows the front; the template link carries the origin's name instead.
        EXPECT_EQ(parseShareLink(link)->sni, *dial().dialedCdnHost);
    }
    EXPECT_EQ(count.value("a.velkvpn-cdn.com"), 2);
    EXPECT_EQ(count.value("b.velkvpn-cdn.com"), 6);
}

TEST_F(CdnLinks, AFrontWithoutAddressesIsReachedByName) {
    fronts(R"([{"hostname": "a.velkvpn-cdn.com"}])");
    const QString link = sel->cdn().pickCdnLink();
    // The key is the front's hostname, a bar and the address. With no connect_ips, "dns" stands in
    // the address place and the link keeps the hostname.
    EXPECT_EQ(dial().dialedCdnKey, std::optional<QString>("a.velkvpn-cdn.com|dns"));
    EXPECT_EQ(hostOfShareLink(link), "a.velkvpn-cdn.com");
}

TEST_F(CdnLinks, BenchedFrontsAreLeftOutAndAStrictPickGivesNothingWhenAllAre) {
    fronts(R"([{"hostname": "a.velkvpn-cdn.com", "connect_ips": ["104.16.1.1"]},
               {"hostname": "b.velkvpn-cdn.com", "connect_ips": ["104.16.2.1", "104.16.2.2"]}])");
    auto& cdnBench = ctx->bench().penalties.penalizedCdnEndpoints;
    // Bench entries hold the wall-clock time at which they end, not a duration.
    const Millis until = scheduler->wallNow() + 60'000;
    cdnBench.insert("a.velkvpn-cdn.com|104.16.1.1", until);
    cdnBench.insert("b.velkvpn-cdn.com|104.16.2.1", until);
    for (int i = 0; i < 4; ++i) {
        // One address of three is left, so rotation has nothing else to offer in any of the four
        // rounds. The link dials the address while the record keeps the hostname.
        EXPECT_EQ(hostOfShareLink(sel->cdn().pickCdnLink(true)), "104.16.2.2");
        EXPECT_EQ(dial().dialedCdnHost, std::optional<QString>("b.velkvpn-cdn.com"));
    }
    cdnBench.insert("b.velkvpn-cdn.com|104.16.2.2", until);
    EXPECT_EQ(sel->cdn().pickCdnLink(true), "");
    // Without the strict flag a benched front is still better than no link, so something comes
    // back.
    EXPECT_FALSE(sel->cdn().pickCdnLink(false).isEmpty());
    // Benches expire.
    scheduler->advance(60'000);
    // The clock now stands exactly at the end time, and that already counts as expired.
    EXPECT_FALSE(sel->cdn().pickCdnLink(true).isEmpty());
    // The pick also removes the expired entries it meets, so reading the bench changes it.
    EXPECT_TRUE(cdnBench.isEmpty());
}

TEST_F(CdnLinks, RegionAndTierGoIntoThePath) {
    struct Case {
        QString id;
        bool reserved;
        QString path;
    };
    // The region is the part of the id before the dash, so hk-2 gives hk and a bare mr gives mr. A
    // group, an unknown prefix such as hkx, and auto itself become auto. The tier comes from the
    // dial record, not from the id.
    for (const Case& c : {Case{"hk-2", false, "path=%2Fvelk%2Fstandard%2Fhk"},
                          Case{"ft-1", true, "path=%2Fvelk%2Fpremium%2Fft"},
                          Case{"mr", false, "path=%2Fvelk%2Fstandard%2Fmr"},
                          Case{"grp:asia", false, "path=%2Fvelk%2Fstandard%2Fauto"},
                          Case{"hkx-1", false, "path=%2Fvelk%2Fstandard%2Fauto"},
                          Case{"auto", true, "path=%2Fvelk%2Fpremium%2Fauto"}}) {
        ctx->dialRecord().dialTier = c.reserved;
        const QString out = sel->cdn().regionCdnLink(kCdnLink, c.id);
        // The "#" pins the end of the path: an extra segment after the region would fail the
        // check.
        EXPECT_TRUE(out.contains(c.path + "#")) << c.id.toStdString() << " " << out.toStdString();
    }
    // The path /velkx merely begins with /velk. Such a link must come back unchanged.
    const QString other = QStringLiteral("vless://u@h.example:443?type=ws&path=%2Fvelkx#n");
    EXPECT_EQ(sel->cdn().regionCdnLink(other, "hk-1"), other);
}

TEST_F(CdnLinks, TheGroupMemberPickLeavesTheDialRecordAlone) {
    fronts(R"([{"hostname": "a.velkvpn-cdn.com"}])");
    // Planted values that an ordinary pick would overwrite, as the tests above show. dialedNode is
    // an input here: mr-1 supplies the region mr.
    dial().dialedCdnHost = "x.example";
    dial().dialedCdnKey.reset();
    dial().dialedNode = "mr-1";
    const QString member = sel->cdn().cdnGroupMemberLink();
    EXPECT_TRUE(member.contains("path=%2Fvelk%2Fstandard%2Fmr#"));
    EXPECT_EQ(dial().dialedCdnHost, std::optional<QString>("x.example"));
    EXPECT_FALSE(dial().dialedCdnKey.has_value());
    withCredential();
    EXPECT_TRUE(sel->cdn().cdnGroupMemberLink().startsWith("vless://" + kDeviceUuid + "@"));
    // A suspended credential stays stored but must not appear in the link.
    ctx->dialRecord().credentialSuspended = true;
    EXPECT_FALSE(sel->cdn().cdnGroupMemberLink().contains(kDeviceUuid));
}

TEST(CdnGroup, WhoOwnsTheChoice) {
    struct Case {
        bool member;
        QStringList candidates;
        QString active;
        QSet<QString> trace;
        bool owns;
    };
    // The rows with true are those where cdn membership, a candidate or the trace names a
    // transport other than the active one. Candidate shadowsocks with shadowsocks active leaves no
    // alternative; adding reality to the trace does. The call is qualified with velk:: because the
    // fixture above hides the name CdnLinks.
    for (const Case& c : {
             Case{false, {"shadowsocks"}, "reality", {}, true},
             Case{false, {"shadowsocks"}, "shadowsocks", {}, false},
             Case{false, {"shadowsocks"}, "shadowsocks", {"shadowsocks", "reality"}, true},
             Case{true, {}, "cdn", {"cdn"}, false},
             Case{true, {}, "reality", {}, true},
             Case{false, {}, "reality", {"reality"}, false},
         })
        EXPECT_EQ(velk::CdnLinks::groupOwnsChoice(c.member, c.candidates, c.active, c.trace),
                  c.owns)
            << c.active.toStdString() << " " << c.candidates.join(',').toStdString();
}

// --- Chain and readiness ---

const QString kTransports = QStringLiteral(R"({"servers": [{"id": "hk-1"}],
    "entry_ips": {"hk-1": ["45.10.0.1"]},
    "hysteria2": {"server": "45.30.0.1", "password": "hy2-secret-pass"}})");

// The document used here publishes an entry address for hk-1 and a hysteria2 server, and has no
// section for tuic, xhttp, webproxy or a CDN. The expectations below rest on those gaps.
struct TransportChain : SelectionFixture {};

TEST_F(TransportChain, WithoutACredentialOnlyRealityAndCdnCanBeBuilt) {
    apply(kTransports);
    for (const QString t : {"shadowsocks", "hysteria2", "tuic", "xhttp", "webproxy"})
        EXPECT_FALSE(sel->chain().canBuildTransport(t, "hk-1", true)) << t.toStdString();
    EXPECT_TRUE(sel->chain().canBuildTransport("reality", "hk-1"));
    EXPECT_TRUE(sel->chain().canBuildTransport("cdn", "hk-1"));
    // cdn can be built at this point, yet it does not count as an untried member.
    EXPECT_FALSE(sel->chain().chainHasUntriedMember());
}

TEST_F(TransportChain, ReadinessFollowsTheConfiguration) {
    // The same question gets the opposite answer further down: until a document is applied, an
    // endpoint is presumed ready.
    EXPECT_TRUE(sel->chain().transportEndpointReady("webproxy", "hk-1")); // nothing applied yet
    apply(kTransports);
    withCredential();
    EXPECT_TRUE(sel->chain().transportEndpointReady("reality", "hk-1"));
    // shadowsocks has no section of its own in the document and is ready all the same.
    EXPECT_TRUE(sel->chain().transportEndpointReady("shadowsocks", "hk-1"));
    EXPECT_TRUE(sel->chain().transportEndpointReady("hysteria2", "hk-1"));
    EXPECT_FALSE(sel->chain().transportEndpointReady("tuic", "hk-1"));
    EXPECT_FALSE(sel->chain().transportEndpointReady("cdn", "hk-1"));
    EXPECT_FALSE(sel->chain().transportEndpointReady("webproxy", "hk-1"));
    // An unknown transport name counts as not ready rather than as an error.
    EXPECT_FALSE(sel->chain().transportEndpointReady("carrier-pigeon", "hk-1"));
    // canBuildTransport() also writes the reason to the connect log, with its own wording for
    // webproxy and for xhttp.
    EXPECT_FALSE(sel->chain().canBuildTransport("webproxy", "hk-1"));
    EXPECT_TRUE(logText().contains("chain: webproxy unavailable — the control plane has not "
                                   "published an endpoint; skipping"));
    EXPECT_FALSE(sel->chain().canBuildTransport("xhttp", "hk-1"));
    EXPECT_TRUE(logText().contains("chain: xhttp unavailable — no endpoint published; skipping"));
}

TEST_F(TransportChain, UntriedMembersSkipRealityTheRunningTransportTriedAndDeadOnes) {
    apply(kTransports);
    withCredential();
    // hysteria2 is running, so shadowsocks is the one member left. Each step below removes it in a
    // different way.
    dial().dialedTransport = "hysteria2";
    EXPECT_TRUE(sel->chain().chainHasUntriedMember()); // shadowsocks
    ctx->chain().current.chainTried.insert("shadowsocks");
    EXPECT_FALSE(sel->chain().chainHasUntriedMember());
    ctx->chain().current.chainTried.clear();
    ctx->transportMemory().transportDeadUntil.insert("shadowsocks", scheduler->wallNow() + 1000);
    EXPECT_FALSE(sel->chain().chainHasUntriedMember());
    scheduler->advance(1000); // a passed dead time is dropped and the transport considered
    EXPECT_TRUE(sel->chain().chainHasUntriedMember());
    // Asking for untried members is not a pure query: it erases dead times that have passed.
    EXPECT_FALSE(ctx->transportMemory().transportDeadUntil.contains("shadowsocks"));
}

TEST_F(TransportChain, ACredentialMinted13hAgoIsNoLongerNarrowed) {
    apply(kTransports);
    withCredential();
    ctx->deviceSession().freshUuidReadyTransports = {"shadowsocks"};
    // At eleven hours the narrowing still holds, so hysteria2 is refused because it is not in the
    // ready set. The fourth argument lifts the narrowing for a single question.
    ctx->deviceSession().deviceUuidMintedAt = scheduler->wallNow() - 11 * 3600'000;
    EXPECT_FALSE(sel->chain().canBuildTransport("hysteria2", "hk-1", true));
    EXPECT_TRUE(sel->chain().canBuildTransport("hysteria2", "hk-1", true, true));
    // 11 h + 2 h = 13 h. The age is measured on the wall clock, so jumping that clock is enough.
    scheduler->jumpWallClock(2 * 3600'000);
    EXPECT_TRUE(sel->chain().canBuildTransport("hysteria2", "hk-1", true));
    // The check that finds the credential old enough also empties the ready set.
    EXPECT_TRUE(ctx->deviceSession().freshUuidReadyTransports.isEmpty());
}

TEST_F(TransportChain, ATapVoidsTheEvidenceAVerifiedPayloadKeepsIt) {
    apply(kTransports);
    // Puts evidence into each store a reset may touch. It runs again before each of the three
    // resets, so that what one cleared cannot make the next look right.
    auto fill = [this] {
        ctx->chain().current = {{"cdn", "tuic"}, 2};
        dial().chainPick = "xhttp";
        dial().leadKey = "tuic@45.1.1.1";
        ctx->bench().leadFailedSincePayload = {{"tuic@45.1.1.1", 1}};
        ctx->bench().penalties.penalizedIps.insert("45.10.0.1",
                                                   {"", scheduler->wallNow() + 9000, "engine"});
        ctx->transportMemory().transportDeadUntil.insert("tuic", scheduler->wallNow() + 9000);
        ctx->engineEvidence().engineDeadIps.insert("45.10.0.1", 1);
        ctx->chain().forceChainEscalation = true;
        ctx->dialRecord().configFetchedForDial = true;
    };
    fill();
    // 10'000 is logged as 10 KB/s, so the log divides by 1000.
    ctx->probe().current.lastPayloadRate = 10'000; // below the floor
    ctx->probe().degradedEscalations = 2;
    // The verified payload ends the chain episode and drops the chain pick and lead failures.
    // Penalised addresses, the forced escalation and the fetched flag stay.
    sel->chain().resetTransportChain(false);
    EXPECT_TRUE(logText().contains(
        "chain reset — this path carried payload at 10 KB/s; degraded budget kept spent (below "
        "the floor)"));
    EXPECT_EQ(ctx->probe().degradedEscalations, 2);
    EXPECT_EQ(ctx->chain().current, ChainState::Episode{});
    EXPECT_TRUE(dial().chainPick.isEmpty());
    EXPECT_TRUE(ctx->bench().leadFailedSincePayload.isEmpty());
    EXPECT_FALSE(ctx->bench().penalties.penalizedIps.isEmpty());
    EXPECT_TRUE(ctx->chain().forceChainEscalation);
    EXPECT_TRUE(ctx->dialRecord().configFetchedForDial);

    fill();
    // Between the other two: the configuration may be fetched again and the degraded budget is
    // restored, but penalised addresses stay benched.
    sel->chain().resetTransportChain(true, false); // launch auto-connect
    EXPECT_FALSE(ctx->dialRecord().configFetchedForDial);
    EXPECT_FALSE(ctx->bench().penalties.penalizedIps.isEmpty());
    EXPECT_EQ(ctx->probe().degradedEscalations, 0);

    fill();
    sel->chain().resetTransportChain(true, true); // tap
    EXPECT_TRUE(ctx->bench().penalties.penalizedIps.isEmpty());
    EXPECT_TRUE(ctx->transportMemory().transportDeadUntil.isEmpty());
    EXPECT_TRUE(ctx->engineEvidence().engineDeadIps.isEmpty());
    EXPECT_FALSE(ctx->chain().forceChainEscalation);
    // The count covers all three resets, so the tap alone voided the benches.
    EXPECT_EQ(ctx->bench().benchVoids, 1);
}

TEST_F(TransportChain, ANetworkChangeKeepsTheLastGoodTransportAndTheLeadFailures) {
    ctx->transportMemory().lastGoodTransport = "tuic";
    ctx->bench().leadFailedSincePayload = {{"tuic@45.1.1.1", 1}};
    ctx->transportMemory().transportDeadUntil.insert("xhttp", scheduler->wallNow() + 9000);
    ctx->chain().current.chainTried = {"cdn"};
    // Dead times and tried transports go, as with a tap. The lead failures stay, although even a
    // verified payload clears those.
    sel->chain().onNetworkChanged();
    EXPECT_EQ(ctx->transportMemory().lastGoodTransport, "tuic");
    EXPECT_EQ(ctx->bench().leadFailedSincePayload.size(), 1);
    EXPECT_TRUE(ctx->transportMemory().transportDeadUntil.isEmpty());
    EXPECT_TRUE(ctx->chain().current.chainTried.isEmpty());
}

TEST(ChainOrder, RememberedFirstThenLiveThenDead) {
    const QStringList chain{"reality", "cdn", "hysteria2", "shadowsocks", "tuic"};
    // tuic is remembered and leads. The live ones, reality and shadowsocks, follow in chain order,
    // then the dead ones, cdn and hysteria2, in chain order too.
    EXPECT_EQ(LinkResolution::orderChainForDevice(chain, {"cdn", "hysteria2"}, "tuic"),
              (QStringList{"tuic", "reality", "shadowsocks", "cdn", "hysteria2"}));
    // A remembered transport that is not in the chain is not added to it.
    EXPECT_EQ(LinkResolution::orderChainForDevice(chain, {}, "xhttp"), chain);
    EXPECT_EQ(LinkResolution::leadCandidate(chain, {}, {}, "tuic"), "tuic");
    // The second set withholds the lead although it names cdn and not tuic. The third set does so
    // in the next row by naming tuic itself.
    EXPECT_EQ(LinkResolution::leadCandidate(chain, {"cdn"}, {}, "tuic"), "");
    EXPECT_EQ(LinkResolution::leadCandidate(chain, {}, {"tuic"}, "tuic"), "");
    EXPECT_EQ(LinkResolution::leadCandidate(chain, {}, {}, "xhttp"), "");
    // The base transport is the pool's own path: remembering it leads nothing.
    EXPECT_EQ(LinkResolution::leadCandidate(chain, {}, {}, "reality"), "");
    using S = DialStep;
    // Node mr-1 against hk-1 with a non-empty first set gives pool, and the same input with the
    // flag on gives node. The chain rows have no node, the same node on both sides, or an empty
    // first set; their last set is empty as well.
    EXPECT_EQ(LinkResolution::dialStepFor("mr-1", {"1"}, "hk-1", false, {"2"}), S::pool);
    EXPECT_EQ(LinkResolution::dialStepFor(std::nullopt, {}, "hk-1", false, {}), S::chain);
    EXPECT_EQ(LinkResolution::dialStepFor("mr-1", {"1"}, "hk-1", true, {"2"}), S::node);
    EXPECT_EQ(LinkResolution::dialStepFor("hk-1", {"1"}, "hk-1", false, {}), S::chain);
    EXPECT_EQ(LinkResolution::dialStepFor("mr-1", {}, "hk-1", false, {}), S::chain);
}

// --- Best server ---

struct BestServer : SelectionFixture {
    // Server s-i gets the addresses 45.(i + 1).0.1 and .2, so s-0 is at 45.1 and s-2 at 45.3. The
    // octet wraps after 200 servers, beyond which addresses would repeat. extra has to begin with
    // a comma.
    void servers(int count, const QString& extra = {}) {
        QString s;
        QString e;
        for (int i = 0; i < count; ++i) {
            s += QStringLiteral(R"({"id": "s-%1"},)").arg(i);
            e += QStringLiteral(R"("s-%1": ["45.%2.0.1", "45.%2.0.2"],)").arg(i).arg(i % 200 + 1);
        }
        // Drops the trailing comma, which JSON does not allow.
        s.chop(1);
        e.chop(1);
        apply(QStringLiteral(R"({"servers": [%1], "entry_ips": {%2}%3})").arg(s, e, extra));
    }
    // Scripts the outcome of a TCP connect to port 443 of that address; ms is the delay before the
    // answer or the failure.
    void connectIn(const QString& ip, Millis ms, bool fails = false) {
        FakeNetwork::TcpReply reply{ms, std::nullopt};
        if (fails)
            reply.error = NetError::Kind::ConnectFailed;
        network->addTcpReply({ip, 443}, reply);
    }
    std::optional<QString> pick(std::optional<QString> stay = {}) {
        // Two optionals are nested: the outer one says whether the task finished and throws here
        // if not, the inner one is empty when no server was chosen.
        return run(sel->bestServer().pickBestNodeId(stay)).value();
    }
};

TEST_F(BestServer, ASingleServerIsAnsweredWithoutProbing) {
    servers(1);
    EXPECT_EQ(pick(), std::optional<QString>("s-0"));
    EXPECT_TRUE(network->tcpAttempts().isEmpty());
    EXPECT_EQ(network->tcpRefused(), 0);
}

TEST_F(BestServer, StickyLastGoodAnswersWithoutProbing) {
    servers(3, R"(, "sticky_last_good": true, "ne_health_failover": true)");
    ctx->transportMemory().lastGoodNode = "s-2";
    // A fast answer for s-0 that a race would prefer, so s-2 can come only from memory.
    connectIn("45.1.0.1", 5);
    EXPECT_EQ(pick(), std::optional<QString>("s-2"));
    EXPECT_TRUE(network->tcpAttempts().isEmpty());
}

TEST_F(BestServer, TheFastestConnectWinsAndASecondAddressCanMeasureAServer) {
    servers(3);
    connectIn("45.1.0.1", 80);
    connectIn("45.2.0.1", 0, true); // s-1's first address does not answer
    connectIn("45.2.0.2", 30);
    connectIn("45.3.0.1", 60);
    // s-1 counts with the 30 ms of its second address, against 80 for s-0 and 60 for s-2.
    EXPECT_EQ(pick(), std::optional<QString>("s-1"));
}

// The walk: a server whose direct path was not dialled on this network goes before one that
// was, however fast; among dialled ones the least recently dialled goes first.
TEST_F(BestServer, AServerNotYetDialledHereBeatsAFasterOneThatWas) {
    servers(3);
    connectIn("45.1.0.1", 10);
    connectIn("45.2.0.1", 50);
    connectIn("45.3.0.1", 80);
    // recordDial() takes the server from the dial record, so dialedNode has to be set before the
    // call.
    auto dialled = [this](const QString& server) {
        dial().dialedNode = server;
        sel->chain().recordDial();
    };
    QStringList picks;
    for (int i = 0; i < 4; ++i) {
        picks << pick().value_or("none");
        dialled(picks.last());
    }
    // s-0 wins on speed at first. Then s-1 at 50 ms beats s-2 at 80, the last undialled server
    // follows, and with all three dialled the oldest dial, s-0, comes round again.
    EXPECT_EQ(picks, QStringList({"s-0", "s-1", "s-2", "s-0"}));

    // A path that carried no longer counts as one that failed here.
    dial().dialedNode = "s-1";
    sel->chain().resetTransportChain(false);
    EXPECT_EQ(pick(), std::optional<QString>("s-1"));
    // What was dialled on another network says nothing about this one.
    networkDigest = "eth0 10.0.0.5/24 gw 10.0.0.1";
    // With no dials known under the new digest, speed decides again and the 10 ms server wins.
    EXPECT_EQ(pick(), std::optional<QString>("s-0"));
    dialled("s-0");
    EXPECT_EQ(pick(), std::optional<QString>("s-1"));
    // A tap voids the walk with the rest of the evidence.
    sel->chain().resetTransportChain();
    EXPECT_EQ(pick(), std::optional<QString>("s-0"));
}

TEST_F(BestServer, ARaceNobodyAnsweredMovesOnOnceSomethingWasDialledHere) {
    servers(3);
    for (int i = 1; i <= 3; ++i)
        for (int a = 1; a <= 2; ++a)
            connectIn(QStringLiteral("45.%1.0.%2").arg(i).arg(a), 0, true);
    // Nothing dialled yet: no answer, the dial takes the default server.
    EXPECT_EQ(pick(), std::nullopt);
    QStringList picks;
    for (const char* first : {"s-0", "", "", ""}) {
        // picks.last() needs an earlier pick, so the first round has to name its server itself.
        dial().dialedNode = *first == 0 ? picks.last() : QString::fromLatin1(first);
        sel->chain().recordDial();
        picks << pick().value_or("none");
    }
    // With no times to compare, the walk alone decides: s-1 and s-2 are not dialled yet, then s-0
    // is the oldest dial, then s-1.
    EXPECT_EQ(picks, QStringList({"s-1", "s-2", "s-0", "s-1"}));
}

TEST_F(BestServer, EveryServerPenalisedGivesNone) {
    servers(3);
    // Penalties are held per address, so both addresses of each server need one.
    for (int i = 1; i <= 3; ++i)
        for (int a = 1; a <= 2; ++a)
            ctx->bench().penalties.penalizedIps.insert(
                QStringLiteral("45.%1.0.%2").arg(i).arg(a),
                {"", scheduler->wallNow() + 60'000, "engine"});
    EXPECT_EQ(pick(), std::nullopt);
}

TEST_F(BestServer, TheRaceEndsWithinItsDeadlineWhateverTheCount) {
    for (int count : {5, 40, 200}) {
        // A new context for each count, so scripted replies and recorded attempts do not carry
        // over.
        launch();
        servers(count);
        for (int i = 0; i < count; ++i)
            for (int a = 1; a <= 2; ++a)
                network->addTcpReply({QStringLiteral("45.%1.0.%2").arg(i % 200 + 1).arg(a), 443},
                                     {FakeNetwork::kNever, std::nullopt});
        const Millis start = scheduler->now();
        std::optional<std::optional<QString>> out;
        captureInto(sel->bestServer().pickBestNodeId(), out);
        // One millisecond short of the deadline the race is still open; the next one closes it.
        // The limit is the same 4'000 ms for 5 servers and for 200.
        scheduler->advance(3'999);
        EXPECT_FALSE(out.has_value()) << count;
        scheduler->advance(1);
        ASSERT_TRUE(out.has_value()) << count;
        EXPECT_EQ(scheduler->now() - start, 4'000);
        EXPECT_EQ(*out, std::nullopt);
        // Every server was probed at once.
        int atStart = 0;
        for (const auto& attempt : network->tcpAttempts())
            atStart += attempt.startedAt == start ? 1 : 0;
        // One attempt per server, not two: the second addresses are not tried in the first
        // instant.
        EXPECT_EQ(atStart, count);
    }
}

TEST_F(BestServer, AGroupResolvesToAMemberAndStayStaysChosen) {
    apply(
        R"({"servers": [{"id": "a-1", "region_group": "Asia"}, {"id": "a-2", "region_group": "Asia"},
        {"id": "b-1"}], "entry_ips": {"a-1": ["45.1.0.1"], "a-2": ["45.2.0.1"], "b-1": []}})");
    // The group id is the region_group in lower case behind "grp:". The server to stay on is a
    // member, so it is kept.
    EXPECT_EQ(sel->bestServer().concrete("grp:asia", QString("a-2")), "a-2");
    QSet<QString> seen;
    // Four rounds without a server to stay on have to reach both members, so the choice moves
    // between calls.
    for (int i = 0; i < 4; ++i)
        seen.insert(sel->bestServer().concrete("grp:asia", std::nullopt));
    EXPECT_EQ(seen, (QSet<QString>{"a-1", "a-2"}));
    // An id that is not a group is returned as it is, whatever the second argument says.
    EXPECT_EQ(sel->bestServer().concrete("b-1", QString("a-2")), "b-1");
}

// --- Server list ---

TEST(ServerList, PlaceholdersWhileTheConfigurationHasNoServers) {
    EXPECT_EQ(defaultPing("hk-1"), 250);
    EXPECT_EQ(defaultPing("mr-1"), 70);
    EXPECT_EQ(defaultPing("ft-1"), 100);
    // An unknown region falls back to 100, which is also the value for ft.
    EXPECT_EQ(defaultPing("zz-9"), 100);
}

TEST_F(BestServer, TheServerListFoldsRegionGroups) {
    // Nothing has been applied yet, so these three are the placeholders.
    EXPECT_EQ(serverList(ctx->remoteConfig()).size(), 3);
    apply(R"({"servers": [{"id": "ft-1", "region_group": "EU West", "city": "Frankfurt"},
        {"id": "hk-1", "city": "Hong Kong", "ping": 40},
        {"id": "ams-1", "region_group": "EU West", "ping": 120}]})");
    const QList<ServerNode> list = serverList(ctx->remoteConfig());
    ASSERT_EQ(list.size(), 2);
    // The id is made from the group name: lower case, with the space turned into a hyphen.
    EXPECT_EQ(list[0].id, "grp:eu-west");
    EXPECT_EQ(list[0].city, "EU West");
    // ft-1 publishes no ping and gets its default of 100; the group shows that and not the 120 of
    // ams-1.
    EXPECT_EQ(list[0].ping, 100);
    // The group stands where its first member stood, ahead of hk-1, and ams-1 from further down
    // has been folded into it.
    EXPECT_EQ(list[1].id, "hk-1");
    EXPECT_EQ(list[1].ping, 40);
}

} // namespace
} // namespace velk::test_support

namespace velk::test_support {
namespace {

// Work that outlives the selection wakes up, sees it gone, and touches nothing.
struct SelectionLifetime : SelectionFixture {};

TEST_F(SelectionLifetime, DestroyedWhileADialWaitsForTheConfiguration) {
    // Replaces the fixture's handler with one whose replies do not arrive, so the dial is still
    // waiting for its configuration when the selection goes.
    network->setHandler([](const HttpRequest&) { return FakeNetwork::Reply::silent(); });
    std::optional<QString> out;
    // Started with captureInto() and not run(), because the selection has to be destroyed partway
    // through the wait.
    captureInto(sel->resolution().resolveLink("hk-1"), out);
    scheduler->advance(500);
    sel.reset();
    scheduler->advance(30'000);
    // The caller still gets an answer, an empty link, instead of waiting forever.
    EXPECT_EQ(out, std::optional<QString>(QString()));
}

TEST_F(SelectionLifetime, DestroyedDuringTheConnectRace) {
    apply(R"({"servers": [{"id": "a"}, {"id": "b"}],
        "entry_ips": {"a": ["45.1.0.1"], "b": ["45.2.0.1"]}})");
    network->addTcpReply({"45.1.0.1", 443}, {FakeNetwork::kNever, std::nullopt});
    // Would answer at 3 s, two seconds after the selection is destroyed.
    network->addTcpReply({"45.2.0.1", 443}, {3'000, std::nullopt});
    std::optional<std::optional<QString>> out;
    captureInto(sel->bestServer().pickBestNodeId(), out);
    scheduler->advance(1'000);
    sel.reset();
    scheduler->advance(30'000);
    ASSERT_TRUE(out.has_value());
    // The late answer from b must not be turned into a choice.
    EXPECT_EQ(*out, std::nullopt);
}

TEST_F(SelectionLifetime, DestroyedDuringAPortTierMoveAndItsProof) {
    apply(R"({"servers": [{"id": "hk-1"}], "entry_ips": {"hk-1": ["45.10.0.1"]}})");
    withCredential();
    // With intent true by default, the seams report a tunnel that is both up and wanted, so
    // neither of them speaks against a reconnect.
    connected = true;
    sel->portTier().onControllerNotification();
    scheduler->advance(4'000);
    sel.reset();
    scheduler->advance(120'000);
    EXPECT_TRUE(reconnects.isEmpty());
}

TEST_F(SelectionLifetime, DestroyedBeforeTheLastGoodDetectionFires) {
    apply(R"({"sticky_last_good": true, "ne_health_failover": true,
        "servers": [{"id": "hk-1"}], "entry_ips": {"hk-1": ["45.10.0.1"]}})");
    // Matches the entry address of hk-1, so a detection that did run would have a server to
    // remember.
    exitIp = "45.10.0.1";
    sel->penalties().recordUsage(10, 10);
    sel.reset();
    scheduler->advance(60'000);
    // The preferences outlive the selection, so a write made after its end would show up here.
    EXPECT_FALSE(store.contains("vpn_last_good_node"));
}

} // namespace
} // namespace velk::test_support
