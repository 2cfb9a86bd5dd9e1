// Link resolution: one table row per rule of the resolution order, each with the smallest
// configuration that makes that rule answer; then the bridge's other questions.
#include "core/links/share_link.h"
#include "core/model/preference_keys.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/transport_memory.h"
#include "selection_fixture.h"

#include <functional>

namespace velk::test_support {
namespace {

// Drives link resolution through the selection fixture and checks three outputs of a dial: the
// link left in lastLink, the dial record read through dial(), and the log lines. A test applies a
// JSON configuration, puts state such as benched addresses, rotator counters or remembered
// transports straight into ctx, and then calls resolve(). State outlives a call, so several tests
// resolve repeatedly and check how one dial changes the next. Tunnel options are read after a
// dial, because they report what that dial chose. Failover links are asked for directly, without a
// dial before them.
const QString kHk1Host = QStringLiteral("45.10.0.9");

// Two servers with published links and two entry addresses each.
QString twoServers(const QString& extra = {}) {
    // The published hosts end in .9 and the entry addresses in .1 and .2, so the host of a
    // resolved link shows which source supplied it. Whatever is passed as extra must be bare JSON
    // members without outer braces, since it is spliced in after a comma. The three values go
    // through one arg() call, which substitutes in a single pass, so a percent sequence inside a
    // link is not mistaken for a placeholder.
    return QStringLiteral(R"({"servers": [
        {"id": "hk-1", "link": "%1"}, {"id": "mr-1", "link": "%2"}],
      "entry_ips": {"hk-1": ["45.10.0.1", "45.10.0.2"], "mr-1": ["45.20.0.1", "45.20.0.2"]}%3})")
        .arg(realityLink(kHk1Host, "hk"), realityLink("45.20.0.9", "mr"),
             extra.isEmpty() ? QString() : QStringLiteral(", ") + extra);
}

// A bare JSON member, to be spliced into a larger object. Adding it gives hysteria2 an endpoint;
// without it, the rows below log endpoint=false or hy2=false.
const QString kHysteria2 =
    QStringLiteral(R"("hysteria2": {"server": "45.30.0.1", "password": "hy2-secret-pass"})");

// One row of the rule table. The string fields are compared for equality, so an empty one is a
// check too: the dial must have left that part of the record empty.
struct RuleCase {
    const char* name;
    QString config;
    std::function<void(SelectionFixture&)> setup;
    QString id;
    QString host;      // the link's host
    QString node;      // dialedNode
    QString entryIp;   // dialedEntryIp
    QString entryNode; // dialedEntryNode
    QString transport; // dialedTransport
    QString chainPick; // chainPick
    // Matched as substrings in no particular order, which lets a row stop before a varying part,
    // as "config: ok in " does before the elapsed time. An empty list checks no lines.
    QStringList lines; // written by this dial
};

// The case's name, so that the CTest name carries no byte dump of the parameter.
void PrintTo(const RuleCase& c, std::ostream* out) {
    *out << c.name;
}

// Adds nothing to the fixture; it gives the plain tests a suite name apart from the parameterised
// one, as GoogleTest does not let TEST_F and TEST_P share a suite.
struct Resolution : SelectionFixture {};

class ResolutionRule : public SelectionFixture, public ::testing::WithParamInterface<RuleCase> {};

// Writes the bench entries directly instead of failing a dial, so no lead or chain member is
// charged along the way. An entry lasts 600,000 ms, ten minutes of wall time, and replaces an
// earlier entry for the same address.
void benchAll(SelectionFixture& f, const QStringList& addresses) {
    for (const QString& ip : addresses)
        f.ctx->bench().penalties.penalizedIps.insert(
            ip, {QString(), f.scheduler->wallNow() + 600'000, QStringLiteral("engine")});
}

TEST_P(ResolutionRule, AnswersWithItsLinkRecordAndLines) {
    const RuleCase& c = GetParam();
    apply(c.config);
    // A row may pass nullptr, as LiveRouteLeads does, and calling an empty std::function would
    // throw.
    if (c.setup)
        c.setup(*this);
    const QString lines = resolve(c.id);
    // Fatal on purpose: a link that does not parse ends the case here, with the link in the
    // message, instead of producing a string of misleading mismatches below.
    ASSERT_TRUE(parseShareLink(lastLink)) << lastLink.toStdString();
    EXPECT_EQ(hostOfShareLink(lastLink), c.host) << lines.toStdString();
    EXPECT_EQ(dial().dialedNode, c.node);
    EXPECT_EQ(dial().dialedEntryIp, c.entryIp);
    EXPECT_EQ(dial().dialedEntryNode, c.entryNode);
    EXPECT_EQ(dial().dialedTransport, c.transport);
    EXPECT_EQ(dial().chainPick, c.chainPick);
    for (const QString& line : c.lines)
        EXPECT_TRUE(lines.contains(line)) << "missing: " << line.toStdString() << "\nin:\n"
                                          << lines.toStdString();
}

// Names must be unique and made of letters, digits or underscores, because they become part of the
// test names. In LiveRouteLeads the first route pairs hk-1's address with mr-1, so it is passed
// over, and the second route's age of 180 s is logged as "3m ago".
INSTANTIATE_TEST_SUITE_P(
    LinkResolution, ResolutionRule,
    ::testing::Values(
        RuleCase{"OperatorPin",
                 twoServers(R"("force_transport_devices": {"device-1": "shadowsocks"})"),
                 [](SelectionFixture& f) { f.withCredential(); },
                 "auto",
                 kHk1Host,
                 "hk-1",
                 "",
                 "",
                 "shadowsocks",
                 "",
                 {"pin: shadowsocks — ops pinned this device to one transport, so this dial has "
                  "NO group and NO failover"}},
        RuleCase{"PinWithoutItsConfigurationContinues",
                 twoServers(R"("force_transport_devices": {"device-1": "hysteria2"})"),
                 [](SelectionFixture& f) {
                     // With the credential in place, the missing endpoint is what makes the pin
                     // unusable, which the expected line shows as cred=true endpoint=false.
                     f.withCredential();
                     f.ctx->entryRotator().counters.insert("hk-1", 0);
                 },
                 "hk-1",
                 "45.10.0.1",
                 "hk-1",
                 "45.10.0.1",
                 "hk-1",
                 "",
                 "",
                 {"pin: hysteria2 NOT usable here (cred=true endpoint=false platform=true) — "
                  "ignoring the pin"}},
        RuleCase{"EntryPool",
                 twoServers(),
                 [](SelectionFixture& f) { f.ctx->entryRotator().counters.insert("mr-1", 1); },
                 "mr-1",
                 "45.20.0.2",
                 "mr-1",
                 "45.20.0.2",
                 "mr-1",
                 "",
                 "",
                 {"config: ok in "}},
        RuleCase{"RememberedTransportLeads",
                 twoServers(kHysteria2),
                 [](SelectionFixture& f) {
                     f.withCredential();
                     // A hysteria2 lead goes to the published host, not to an entry address, so
                     // the row expects an empty entry address and entry node with the transport
                     // recorded in their place.
                     f.ctx->transportMemory().lastGoodTransport = "hysteria2";
                     // Stamped with the present wall time so that the memory counts as recent.
                     f.ctx->transportMemory().lastGoodTransportAt = f.scheduler->wallNow();
                 },
                 "hk-1",
                 kHk1Host,
                 "hk-1",
                 "",
                 "",
                 "hysteria2",
                 "hysteria2",
                 {"lead: hysteria2 — it carried real bulk here recently"}},
        RuleCase{"LiveRouteLeads",
                 twoServers(R"("live_routes": [{"transport": "reality", "server_id": "mr-1",
                    "ip": "45.10.0.1"}, {"transport": "reality", "server_id": "hk-1",
                    "ip": "45.10.0.2", "kbps": 900, "age_s": 180}])"),
                 nullptr,
                 "hk-1",
                 "45.10.0.2",
                 "hk-1",
                 "45.10.0.2",
                 "hk-1",
                 "",
                 "reality",
                 {"lead skipped reality@45.10.0.1: not dialable here — wrong node, the address "
                  "is penalised, or this build cannot emit that transport",
                  "lead: reality on 45.10.0.2 — 900 kbit/s for other devices here 3m ago"}},
        RuleCase{"AnotherServerWhenThePoolIsBenched",
                 twoServers(),
                 [](SelectionFixture& f) {
                     // Benches hk-1's whole pool but leaves mr-1 alone. The record then names mr-1
                     // as the dialed node and the entry node, although hk-1 was requested.
                     benchAll(f, {"45.10.0.1", "45.10.0.2"});
                 },
                 "hk-1",
                 "45.20.0.1",
                 "mr-1",
                 "45.20.0.1",
                 "mr-1",
                 "",
                 "",
                 {}},
        RuleCase{"ChainWhenEveryServerIsBenched",
                 twoServers(kHysteria2),
                 [](SelectionFixture& f) {
                     f.withCredential();
                     // With all four entry addresses benched, neither server's pool has anything
                     // to offer and the chain is asked. Unlike a remembered lead, a chain pick
                     // keeps hk-1 as the entry node while the entry address stays empty.
                     benchAll(f, {"45.10.0.1", "45.10.0.2", "45.20.0.1", "45.20.0.2"});
                 },
                 "hk-1",
                 kHk1Host,
                 "hk-1",
                 "",
                 "hk-1",
                 "hysteria2",
                 "hysteria2",
                 {"chain: hysteria2 selected"}},
        RuleCase{"NarrowedProbeWhenEverythingElseIsSpent",
                 twoServers(kHysteria2),
                 [](SelectionFixture& f) {
                     f.withCredential();
                     // Listing just tuic as ready leaves hysteria2 withheld at first, which is
                     // what brings the dial to the last-resort probe.
                     f.ctx->deviceSession().freshUuidReadyTransports = {"tuic"};
                     // 3,600,000 ms is one hour, well inside the 12 h window named in the expected
                     // line, so the credential still counts as fresh.
                     f.ctx->deviceSession().deviceUuidMintedAt = f.scheduler->wallNow() - 3600'000;
                     benchAll(f, {"45.10.0.1", "45.10.0.2", "45.20.0.1", "45.20.0.2"});
                 },
                 "hk-1",
                 kHk1Host,
                 "hk-1",
                 "",
                 "hk-1",
                 "hysteria2",
                 "hysteria2",
                 {"chain: hysteria2 not ready yet — this credential has not reached that inbound. "
                  "Withheld for up to 12h from mint; relaunching does NOT shorten it",
                  "chain: probing hysteria2 even though the propagation window has not elapsed"}},
        RuleCase{"RawPoolWhenTheChainYieldsNothing",
                 twoServers(),
                 [](SelectionFixture& f) {
                     // Nothing in the chain can be used either: there is no hysteria2 endpoint,
                     // and shadowsocks is skipped for want of a credential. The dial falls back to
                     // a benched address, and the chain re-arms for the next escalation.
                     benchAll(f, {"45.10.0.1", "45.10.0.2", "45.20.0.1", "45.20.0.2"});
                     f.ctx->entryRotator().counters.insert("hk-1", 0);
                 },
                 "hk-1",
                 "45.10.0.1",
                 "hk-1",
                 "45.10.0.1",
                 "hk-1",
                 "",
                 "",
                 {"chain: shadowsocks unavailable — no device credential yet (first launch); "
                  "skipping",
                  "chain: EXHAUSTED — no transport available, dialing the raw (penalised) pool; "
                  "ss=true hy2=false cdn=false",
                  "chain: re-armed after a full cycle (n=1) — every member is offered again on "
                  "the next escalation",
                  "entry: 45.10.0.1 is benched and is being dialed anyway — nothing in this pool "
                  "is unbenched, and a dial to a suspect endpoint beats no dial at all"}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The empty server list dials one of hk-1's built-in entry addresses.
TEST_F(Resolution, AutoWithAnEmptyListDialsABuiltInAddressOfHk1) {
    resolve("auto");
    // Which built-in address gets picked is left open, so the test checks membership and then that
    // the record names the address really dialed.
    const QStringList builtin = ctx->deployment().builtinEntryIps().value("hk-1");
    EXPECT_TRUE(builtin.contains(hostOfShareLink(lastLink))) << lastLink.toStdString();
    EXPECT_EQ(dial().dialedEntryIp, hostOfShareLink(lastLink));
}

// The probe measures the cold-start grace and the proven age on the monotonic clock; a dial
// stamped on the wall clock would sit in the grace for ever (or never enter it).
TEST_F(Resolution, TheDialIsStampedOnTheProbesClock) {
    scheduler->advance(5'000);
    const Millis before = scheduler->now();
    resolve("auto");
    ASSERT_TRUE(ctx->probe().dialedAt.has_value());
    // The two readings bracket the dial, so a stamp taken from a clock with another origin falls
    // outside them.
    EXPECT_GE(*ctx->probe().dialedAt, before);
    EXPECT_LE(*ctx->probe().dialedAt, scheduler->now());
}

TEST_F(Resolution, ForcedCdnCarriesTheRequestedRegion) {
    apply(twoServers(
        QStringLiteral(R"("cdn_mode": "force", "cdn_fallback_link": "%1")").arg(kCdnLink)));
    // The region is the part of the id before the dash, even for hk-2, which this configuration
    // does not list. "auto" and a group id both ask for the region "auto".
    for (const auto& [id, region] : {std::pair<QString, QString>{"mr-1", "mr"},
                                     {"hk-2", "hk"},
                                     {"auto", "auto"},
                                     {"grp:europe", "auto"}}) {
        resolve(id);
        // %2F is an encoded slash. Ending the match with "#" makes sure the region is complete and
        // that the path closes the query.
        EXPECT_TRUE(lastLink.contains("path=%2Fvelk%2Fstandard%2F" + region + "#"))
            << id.toStdString() << " " << lastLink.toStdString();
        // Just "auto" is replaced by a concrete server in the record; a group id is kept as it was
        // requested.
        EXPECT_EQ(dial().dialedNode, id == "auto" ? QString("hk-1") : id);
        EXPECT_TRUE(dial().dialedEntryIp.isEmpty());
        EXPECT_EQ(dial().dialedCdnHost, std::optional<QString>("origin.velkvpn-cdn.com"));
    }
}

TEST_F(Resolution, AFailedLeadIsSkippedFor600sAcrossANetworkFlap) {
    apply(twoServers(R"("live_routes": [{"transport": "reality", "server_id": "hk-1",
        "ip": "45.10.0.2", "src": "admin"}])"));
    EXPECT_TRUE(resolve("hk-1").contains(
        "lead: reality on 45.10.0.2 — (operator-set for this country, not a measurement)"));
    // The key joins transport and address, so a failure is held against this pairing and not
    // against reality as a whole.
    EXPECT_EQ(dial().leadKey, "reality@45.10.0.2");
    // Stands in for a dial that failed; it charges the lead recorded by the resolve above.
    sel->penalties().penalizeLastDialedEndpoint();
    EXPECT_TRUE(logText().contains("lead reality@45.10.0.2 did not carry"));
    sel->chain().onNetworkChanged(); // clears the bench and the tried set, not the lead

    // The network change has already cleared the bench, so the skip seen here must come from the
    // separate record of failed leads.
    const QString second = resolve("hk-1");
    EXPECT_TRUE(second.contains("lead skipped reality@45.10.0.2: it was led with and failed since "
                                "the last verified payload"))
        << second.toStdString();
    EXPECT_TRUE(dial().leadKey.isEmpty());

    // 600,000 ms after the second dial, at least 600 s have passed since the charge, and the same
    // route may lead again.
    scheduler->advance(600'000);
    EXPECT_TRUE(resolve("hk-1").contains("lead: reality on 45.10.0.2"));
}

TEST_F(Resolution, AChainThatYieldsNothingReArmsItself) {
    apply(twoServers());
    // Starts in the middle of an episode, so the test can see that a chain with nothing to offer
    // empties the tried set and counts a cycle, beyond merely logging it.
    ctx->chain().current.chainTried = {"cdn", "shadowsocks"};
    benchAll(*this, {"45.10.0.1", "45.10.0.2", "45.20.0.1", "45.20.0.2"});
    resolve("hk-1");
    EXPECT_EQ(ctx->chain().current.chainCycles, 1);
    EXPECT_TRUE(ctx->chain().current.chainTried.isEmpty());
}

TEST_F(Resolution, ABenchedPublishedHostIsSwappedForAnUnbenchedEntry) {
    apply(QStringLiteral(R"({"servers": [{"id": "hk-1", "link": "%1"}],
        "entry_ips": {"hk-1": ["45.10.0.1", "45.10.0.2"]}})")
              .arg(realityLink("45.10.0.1")));
    withCredential();
    benchAll(*this, {"45.10.0.1"});
    // Asks for the base link without dialing, which shows that the host swap and the device
    // credential are both applied at this stage.
    const QString link = sel->resolution().baseLinkFor("hk-1");
    EXPECT_EQ(hostOfShareLink(link), "45.10.0.2");
    EXPECT_TRUE(link.startsWith("vless://" + kDeviceUuid + "@"));
    EXPECT_TRUE(logText().contains("entry: the published endpoint for hk-1 is benched right now — "
                                   "dialing 45.10.0.2 instead, which this device has not "
                                   "condemned"));
}

TEST_F(Resolution, TheTierDecidesThePort) {
    apply(twoServers());
    withCredential();
    resolve("hk-1");
    // Holding a credential is not enough for the reserved tier: until it is proven, the dial stays
    // on the open port, 8443.
    EXPECT_EQ(parseShareLink(lastLink)->port, 8443);
    // The proof is tied to a particular credential, so it has to equal the device's own. The next
    // dial then uses 443 and saves the tier as a preference.
    ctx->portTier().provenCredential = kDeviceUuid;
    resolve("hk-1");
    EXPECT_EQ(parseShareLink(lastLink)->port, 443);
    EXPECT_EQ(store.getBool(prefkeys::kPortTierReserved), std::optional<bool>(true));
}

TEST_F(Resolution, FingerprintRotationNeedsTwoEntries) {
    apply(twoServers(R"("utls_fp_pool": ["chrome"])"));
    const QString link = realityLink("45.10.0.1");
    // One entry leaves nothing to rotate between, so the link must come back untouched, even its
    // fingerprint.
    EXPECT_EQ(sel->resolution().rotateFingerprint(link), link);
    apply(twoServers(R"("utls_fp_pool": ["firefox", "safari"])"));
    QSet<QString> seen;
    // Forty draws give both entries ample chance to appear: with even, independent picks, missing
    // one would have odds of 2 in 2^40. Comparing whole sets also rejects a value from outside the
    // pool.
    for (int i = 0; i < 40; ++i)
        seen.insert(parseShareLink(sel->resolution().rotateFingerprint(link))->fingerprint);
    EXPECT_EQ(seen, (QSet<QString>{"firefox", "safari"}));
}

TEST_F(Resolution, AnUnreachableConfigurationCostsTwoSecondsThenThreeHundredMillis) {
    configReachable = false;
    // The server never answers, so the time measured below is purely the resolver's own limit.
    network->setHandler([](const HttpRequest&) { return FakeNetwork::Reply::silent(); });
    for (int dial = 0; dial < 3; ++dial) {
        // Cleared so that the next pass fetches the configuration again, as a new dial would. The
        // loop variable hides the fixture's dial(), hence the access through ctx.
        ctx->dialRecord().configFetchedForDial = false;
        const Millis start = scheduler->now();
        std::optional<QString> out;
        captureInto(sel->resolution().resolveLink("hk-1"), out);
        scheduler->advance(1);
        // Steps of one millisecond let the elapsed time be compared exactly.
        while (!out)
            scheduler->advance(1);
        // Passes 0 and 1 wait the full 2000 ms; by pass 2 there are two failures in a row and the
        // wait drops to 300 ms. That pass fails as well, which brings the streak to 3.
        const Millis expected = dial < 2 ? 2000 : 300;
        EXPECT_EQ(scheduler->now() - start, expected) << "dial " << dial;
    }
    EXPECT_EQ(ctx->dialRecord().configFailStreak, 3);
    EXPECT_TRUE(logText().contains("config: UNREACHABLE (using cached/baked values) after 300ms "
                                   "(cc=us chain=reality>cdn>hysteria2>shadowsocks>tuic>xhttp>"
                                   "webproxy)"))
        << logText().toStdString();
}

TEST_F(Resolution, CredentialIsSetAsideAfterThreeDialsWithoutTraffic) {
    apply(twoServers());
    withCredential();
    // No payload is reported between these dials. The first three still carry the credential, and
    // the fourth finds three fruitless dials behind it and leaves the credential out of the link.
    for (int i = 0; i < 3; ++i) {
        resolve("hk-1");
        EXPECT_TRUE(lastLink.contains(kDeviceUuid));
    }
    resolve("hk-1");
    EXPECT_TRUE(ctx->dialRecord().credentialSuspended);
    EXPECT_FALSE(lastLink.contains(kDeviceUuid));
}

// --- Failover links ---

QString fiveServers() {
    QString servers;
    QString entries;
    const QStringList ids{"hk-1", "mr-1", "ft-1", "sg-1", "ny-1"};
    // The index sets the second octet: hk-1 at s = 0 gets 45.10.0.x and ny-1 at s = 4 gets
    // 45.14.0.x. Published hosts end in .99, clear of the entry addresses.
    for (int s = 0; s < ids.size(); ++s) {
        servers += QStringLiteral(R"({"id": "%1", "link": "%2"},)")
                       .arg(ids[s], realityLink(QStringLiteral("45.%1.0.99").arg(s + 10)));
        QStringList ips;
        // Eight addresses per server exceed the six that a failover list takes from the requested
        // one, so the cap becomes visible.
        for (int i = 1; i <= 8; ++i)
            ips << QStringLiteral("\"45.%1.0.%2\"").arg(s + 10).arg(i);
        entries += QStringLiteral(R"("%1": [%2],)").arg(ids[s], ips.join(','));
    }
    // Drops the trailing commas, which JSON does not allow.
    servers.chop(1);
    entries.chop(1);
    return QStringLiteral(R"({"ne_health_failover": true, "servers": [%1], "entry_ips": {%2}})")
        .arg(servers, entries);
}

TEST_F(Resolution, FailoverLinksForAPlainIdTakeSixThenOnePerOtherServer) {
    apply(fiveServers());
    const QStringList links = run(sel->resolution().resolveFailoverLinks("mr-1")).value();
    QStringList hosts;
    for (const QString& link : links)
        hosts << hostOfShareLink(link);
    // mr-1 gives .1 to .6 of its eight addresses, then the other four servers give their first
    // address in configuration order, ten links in total.
    EXPECT_EQ(hosts,
              (QStringList{"45.11.0.1", "45.11.0.2", "45.11.0.3", "45.11.0.4", "45.11.0.5",
                           "45.11.0.6", "45.10.0.1", "45.12.0.1", "45.13.0.1", "45.14.0.1"}));
    for (const QString& link : links)
        EXPECT_EQ(parseShareLink(link)->port, 8443);
}

TEST_F(Resolution, FailoverLinksReServeBenchedAddressesBelowTheGroupMinimum) {
    apply(QStringLiteral(R"({"ne_health_failover": true, "servers": [{"id": "hk-1"}],
        "entry_ips": {"hk-1": ["45.10.0.1", "45.10.0.2", "45.10.0.3"]}})"));
    // Benching two of three leaves a single usable address. That is below the group minimum, so
    // the benched ones are put back and three links are returned.
    benchAll(*this, {"45.10.0.1", "45.10.0.2"});
    const QStringList links = run(sel->resolution().resolveFailoverLinks("hk-1")).value();
    EXPECT_EQ(links.size(), 3);
    EXPECT_TRUE(logText().contains("entry pool: 2 benched IP(s) re-served — filtering them would "
                                   "leave 1 member(s), below the group minimum"));
}

TEST_F(Resolution, FailoverLinksAreNoneWithoutHealthFailoverOrWithForcedCdn) {
    apply(twoServers());
    EXPECT_TRUE(run(sel->resolution().resolveFailoverLinks("hk-1")).value().isEmpty());
    // Health failover is switched on here, so the forced CDN mode alone accounts for the empty
    // list.
    apply(twoServers(QStringLiteral(R"("ne_health_failover": true, "cdn_mode": "force",
        "cdn_fallback_link": "%1")")
                         .arg(kCdnLink)));
    EXPECT_TRUE(run(sel->resolution().resolveFailoverLinks("hk-1")).value().isEmpty());
}

// --- Tunnel options ---

TEST_F(Resolution, TunnelOptionsCarryTheDialRecord) {
    apply(twoServers(kHysteria2));
    // The settings store has to exist before a protocol can be written to it.
    ASSERT_TRUE(ctx->initSettings());
    ctx->settingsOrNull()->setProtocol("udp");
    withCredential();
    // The protocol is set before this call because the dial already depends on it: a UDP-primary
    // dial records no entry address.
    resolve("hk-1");
    const TunnelOptions options = sel->resolution().resolveTunnelOptions();
    EXPECT_EQ(options.protocol, "udp");
    EXPECT_TRUE(ctx->chain().udpPrimaryDial);
    EXPECT_EQ(options.deviceUuid, kDeviceUuid);
    EXPECT_FALSE(options.reservedTier);
    EXPECT_TRUE(options.realityCandidate);
    // A UDP-primary dial names no entry address: the failure is not the address's.
    EXPECT_TRUE(dial().dialedEntryIp.isEmpty());
    EXPECT_EQ(sel->chain().activeTransport(), "hysteria2");
}

TEST_F(Resolution, AFailedUdpFirstDialIsChargedToHysteria2AndTheNextGoesOverTcp) {
    apply(twoServers(kHysteria2));
    ASSERT_TRUE(ctx->initSettings());
    ctx->settingsOrNull()->setProtocol("udp");
    withCredential();
    ctx->entryRotator().counters.insert("hk-1", 0);
    resolve("hk-1");
    ASSERT_EQ(sel->resolution().resolveTunnelOptions().protocol, "udp");
    // The record names hysteria2 as the pick, and the penalty below relies on that to charge the
    // transport and not an address.
    EXPECT_EQ(dial().chainPick, "hysteria2");
    sel->penalties().penalizeLastDialedEndpoint();
    EXPECT_TRUE(ctx->chain().current.chainTried.contains("hysteria2"));

    const QString lines = resolve("hk-1");
    EXPECT_EQ(dial().dialedEntryIp, "45.10.0.2");
    EXPECT_EQ(dial().dialedEntryNode, "hk-1");
    // The setting still says "udp"; the charge against hysteria2 overrides it for this dial.
    const TunnelOptions options = sel->resolution().resolveTunnelOptions();
    EXPECT_EQ(options.protocol, "tcp");
    EXPECT_FALSE(ctx->chain().udpPrimaryDial);
    EXPECT_EQ(sel->chain().activeTransport(), "reality");
    EXPECT_TRUE(logText().contains("chain: UDP first is on hold — Hysteria2 failed here, so this "
                                   "dial goes over TCP until that charge ends"));

    // A verified payload ends the episode; the dead mark still holds the UDP choice back
    // for its 30 minutes, then UDP comes first again.
    sel->chain().resetTransportChain(false);
    resolve("hk-1");
    EXPECT_EQ(sel->resolution().resolveTunnelOptions().protocol, "tcp");
    // 1,800,001 ms is 30 minutes plus one millisecond. Moving the wall clock is enough, since the
    // dead mark is judged by wall time.
    scheduler->jumpWallClock(1'800'001);
    resolve("hk-1");
    EXPECT_EQ(sel->resolution().resolveTunnelOptions().protocol, "udp");
    EXPECT_TRUE(dial().dialedEntryIp.isEmpty());
}

// Dead-end retries charge nothing, so only the walk keeps them from redialling one path.
TEST_F(Resolution, ADueChainMemberTakesTheDialBeforeADirectPathDialledAgain) {
    // A single server with a single address leaves one direct path, so the alternation below comes
    // from the chain and not from entry rotation.
    apply(QStringLiteral(R"({"servers": [{"id": "hk-1"}], "entry_ips": {"hk-1": ["45.10.0.1"]},
        %1})")
              .arg(kHysteria2));
    withCredential();
    // A direct dial leaves dialedTransport empty, so that is read as reality. The lambda looks at
    // the latest record and must be called after the resolve it describes.
    auto dialled = [this] {
        return dial().dialedTransport.isEmpty() ? QStringLiteral("reality")
                                                : dial().dialedTransport;
    };
    QStringList walk;
    QString lines;
    // Nothing is penalised between these dials; the order in which paths were last dialed decides
    // alone. Six dials show the three-step walk twice.
    for (int i = 0; i < 6; ++i) {
        lines += resolve("hk-1");
        walk << dialled();
    }
    EXPECT_EQ(walk, QStringList({"reality", "hysteria2", "shadowsocks", "reality", "hysteria2",
                                 "shadowsocks"}));
    EXPECT_TRUE(lines.contains("walk: the direct path to hk-1 was dialled on this network more "
                               "recently than hysteria2 — the chain takes this dial"));

    // Coming back to a member the episode already tried starts a new cycle of the chain.
    resolve("hk-1");
    ASSERT_EQ(dialled(), "reality");
    // Marks both members as tried while hysteria2 is the next one due, so choosing it has to open
    // a new cycle and clear the set.
    ctx->chain().current.chainTried = {"hysteria2", "shadowsocks"};
    lines = resolve("hk-1");
    EXPECT_EQ(dialled(), "hysteria2");
    EXPECT_TRUE(lines.contains("chain: re-armed after a full cycle (n=1)"));
    EXPECT_TRUE(ctx->chain().current.chainTried.isEmpty());

    // A tap starts the walk afresh: the direct path leads again.
    sel->chain().resetTransportChain();
    // By the pattern above shadowsocks would be next, so getting reality shows that the reset
    // forgot the dial history.
    resolve("hk-1");
    EXPECT_EQ(dialled(), "reality");
}

TEST_F(Resolution, ALeadDialledAfterTheDirectPathWaitsItsTurn) {
    apply(QStringLiteral(R"({"servers": [{"id": "hk-1"}], "entry_ips": {"hk-1": ["45.10.0.1"]},
        %1})")
              .arg(kHysteria2));
    withCredential();
    ctx->transportMemory().lastGoodTransport = "hysteria2";
    ctx->transportMemory().lastGoodTransportAt = scheduler->wallNow();
    QStringList walk;
    QString lines;
    for (int i = 0; i < 3; ++i) {
        lines += resolve("hk-1");
        walk << (dial().dialedTransport.isEmpty() ? QStringLiteral("reality")
                                                  : dial().dialedTransport);
    }
    // The lead goes first, yields to the direct path that has not been dialed yet, and returns
    // once that path is the more recent of the two. Shadowsocks never gets a turn, because a lead
    // is considered before the chain.
    EXPECT_EQ(walk, QStringList({"hysteria2", "reality", "hysteria2"}));
    EXPECT_TRUE(lines.contains("lead skipped hysteria2: it was dialled on this network after the "
                               "direct path to hk-1 and has not carried since"));
}

TEST_F(Resolution, TunnelOptionsWithoutASettingsStoreUseTheDefaults) {
    // initSettings() is left out here, so there is no store to read from and the defaults have to
    // answer.
    const TunnelOptions options = sel->resolution().resolveTunnelOptions();
    EXPECT_EQ(options.protocol, "auto");
    EXPECT_FALSE(options.adBlock);
    EXPECT_TRUE(options.reconnectOnDrop);
    EXPECT_TRUE(sel->resolution().resolveBypassDomains().isEmpty());
}

} // namespace
} // namespace velk::test_support

namespace velk::test_support {
namespace {

struct FallbackLink : SelectionFixture {};

// An unknown server dials the built-in fallback link with the pool of "hk-1".
TEST_F(FallbackLink, AnUnknownServerDialsTheBuiltInLinkWithHk1sPool) {
    apply(R"({"servers": [{"id": "hk-1"}], "entry_ips": {"hk-1": ["45.10.0.1"]}})");
    resolve("zz-9");
    const auto parsed = parseShareLink(lastLink);
    ASSERT_TRUE(parsed) << lastLink.toStdString();
    EXPECT_TRUE(parsed->hasRealitySecurity());
    EXPECT_EQ(parsed->transport, "tcp");
    EXPECT_EQ(parsed->server, "45.10.0.1");
    // The record keeps the id that was requested, although the address comes from hk-1's pool.
    EXPECT_EQ(dial().dialedNode, "zz-9");
    EXPECT_EQ(dial().dialedEntryIp, "45.10.0.1");
}

} // namespace
} // namespace velk::test_support
