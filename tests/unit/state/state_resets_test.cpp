// Each per-dial, per-connect or per-episode reset clears its whole part and keeps what has to
// outlive it. Every state starts filled with values that differ from the defaults.
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/dial_record.h"
#include "core/state/engine_evidence.h"
#include "core/state/probe_state.h"
#include "core/state/route_notes.h"
#include "core/state/transport_memory.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// Fills state objects, calls one reset on each and then checks fields on both sides of the line
// the reset must not cross. Where a state has a part named current, beginDial or beginEpisode
// returns that part to its defaults and leaves the fields beside it alone. ProbeState has a second
// part, connect, with a reset of its own, while clearPenalties and voidEngineEvidence work on
// accumulated penalties and failures. kAt is the shared base time in milliseconds; offsets such as
// kAt + 1 keep neighbouring time fields distinct, so a mix-up between them shows.
constexpr Millis kAt = 1'767'225'600'000;

TEST(StateResets, DialRecordForgetsTheDialButNotTierFreshnessOrCredentialBudget) {
    DialRecord r;
    // A member left out of this initializer silently takes its default. A new member of the part
    // therefore needs a value here and a check below, or the test passes without looking at it.
    r.current = {.dialedNode = "hk-2",
                 .dialedEntryIp = "198.51.100.7",
                 .dialedEntryNode = "hk-2",
                 .dialedTransport = "tuic",
                 .dialedTransportEndpoint = "198.51.100.9",
                 .pinnedDial = true,
                 .chainPick = "tuic",
                 .leadKey = "tuic@198.51.100.9",
                 .probingNarrowed = true,
                 .dialedCdnHost = QString("front.example"),
                 .dialedCdnKey = QString("front.example|dns"),
                 .dialedRouteIps = {{"tuic", "198.51.100.9"}}};
    r.dialTier = true;
    r.configFetchedForDial = true;
    r.configFailStreak = 3;
    r.lastResolveAt = kAt;
    r.credentialSuspended = true;
    r.credentialDialsWithoutTraffic = 4;

    r.beginDial();
    EXPECT_TRUE(r.current.dialedNode.isEmpty());
    EXPECT_TRUE(r.current.dialedEntryIp.isEmpty());
    EXPECT_TRUE(r.current.dialedEntryNode.isEmpty());
    EXPECT_TRUE(r.current.dialedTransport.isEmpty());
    EXPECT_TRUE(r.current.dialedTransportEndpoint.isEmpty());
    EXPECT_FALSE(r.current.pinnedDial);
    EXPECT_TRUE(r.current.chainPick.isEmpty());
    EXPECT_TRUE(r.current.leadKey.isEmpty());
    EXPECT_FALSE(r.current.probingNarrowed);
    // These two are optionals, so the reset has to leave them without a value; an empty string
    // would not pass.
    EXPECT_FALSE(r.current.dialedCdnHost.has_value());
    EXPECT_FALSE(r.current.dialedCdnKey.has_value());
    EXPECT_TRUE(r.current.dialedRouteIps.isEmpty());

    // From here on the fields lie outside current. configFetchedForDial stays set across beginDial
    // in spite of its name, and the credential count stays at 4, so a new dial does not renew the
    // budget.
    EXPECT_TRUE(r.dialTier);
    EXPECT_TRUE(r.configFetchedForDial);
    EXPECT_EQ(r.configFailStreak, 3);
    EXPECT_EQ(r.lastResolveAt, kAt);
    EXPECT_TRUE(r.credentialSuspended);
    EXPECT_EQ(r.credentialDialsWithoutTraffic, 4);

    // A re-keyed credential gets its budget back; the dial and the freshness stay.
    r.current.dialedNode = "mr-1";
    // beginDial emptied dialedNode, so it was given a value again; otherwise the check below could
    // not tell a kept dial from a cleared one.
    r.credentialReplaced();
    EXPECT_FALSE(r.credentialSuspended);
    EXPECT_EQ(r.credentialDialsWithoutTraffic, 0);
    EXPECT_EQ(r.current.dialedNode, "mr-1");
    EXPECT_EQ(r.configFailStreak, 3);
}

// Builds a new filled state on each call. The test uses it both as the starting point and as the
// reference for the part a reset must leave alone.
ProbeState filledProbeState() {
    ProbeState p;
    p.current = {.payloadProvenAt = kAt,
                 .lastPayloadRate = 81920.5,
                 .payloadStreak = 3,
                 .leavingSlowPath = true,
                 .udpCheckedThisDial = true,
                 .lastReportedSuccessKey = "reality@hk-1|198.51.100.7",
                 .lastReportedSuccessAt = kAt};
    p.connect = {.splitLogged = true,
                 .silent204Logged = true,
                 .groupSuccessNoted = true,
                 .refreshedThroughTunnel = true};
    p.dialedAt = kAt - 5000;
    p.dialCounter = 7;
    p.payloadFailReason = "timed out after 6000ms";
    p.slowSamples = 1;
    p.degradedEscalations = 2;
    p.refreshInFlight = true;
    p.lastProbeStartedAt = kAt + 1;
    p.lastCarryingSuccessAt = kAt + 2;
    return p;
}

// What neither reset of the probe state touches.
void expectProbeProcessValuesKept(const ProbeState& p) {
    // These literals repeat the ones in filledProbeState, so both places have to change together.
    // A failure is reported at the line in this helper, not at the call, and does not say which of
    // the two resets caused it.
    EXPECT_EQ(p.dialedAt, kAt - 5000);
    EXPECT_EQ(p.dialCounter, 7);
    EXPECT_EQ(p.payloadFailReason, "timed out after 6000ms");
    EXPECT_EQ(p.slowSamples, 1);
    EXPECT_EQ(p.degradedEscalations, 2);
    EXPECT_TRUE(p.refreshInFlight);
    EXPECT_EQ(p.lastProbeStartedAt, kAt + 1);
    EXPECT_EQ(p.lastCarryingSuccessAt, kAt + 2);
}

TEST(StateResets, ProbeStateDialAndConnectPartsResetApart) {
    ProbeState p = filledProbeState();
    p.beginDial();
    EXPECT_FALSE(p.current.payloadProvenAt.has_value());
    EXPECT_EQ(p.current.lastPayloadRate, 0);
    EXPECT_EQ(p.current.payloadStreak, 0);
    EXPECT_FALSE(p.current.leavingSlowPath);
    EXPECT_FALSE(p.current.udpCheckedThisDial);
    EXPECT_TRUE(p.current.lastReportedSuccessKey.isEmpty());
    EXPECT_FALSE(p.current.lastReportedSuccessAt.has_value());
    // Compares the whole connect part with a newly filled one, which catches a beginDial that
    // reaches beyond current.
    EXPECT_TRUE(p.connect == filledProbeState().connect);
    expectProbeProcessValuesKept(p);

    // Refilled because beginDial has already cleared current; without this the comparison with a
    // filled current below would fail.
    p = filledProbeState();
    p.beginConnect();
    EXPECT_FALSE(p.connect.splitLogged);
    EXPECT_FALSE(p.connect.silent204Logged);
    EXPECT_FALSE(p.connect.groupSuccessNoted);
    EXPECT_FALSE(p.connect.refreshedThroughTunnel);
    EXPECT_TRUE(p.current == filledProbeState().current);
    expectProbeProcessValuesKept(p);
}

TEST(StateResets, ChainEpisodeKeepsTheForcedEscalationTheUdpFlagAndTheWalk) {
    ChainState c;
    c.current = {.chainTried = {"cdn", "tuic"}, .chainCycles = 2};
    c.forceChainEscalation = true;
    c.udpPrimaryDial = true;
    c.walk = {.network = "net", .lastDialled = {{"reality@hk-1", 5}}};
    // Copied before the reset, so the later comparison has the original walk even if beginEpisode
    // changes it.
    const ChainState::Walk walk = c.walk;

    c.beginEpisode();
    EXPECT_TRUE(c.current.chainTried.isEmpty());
    EXPECT_EQ(c.current.chainCycles, 0);
    EXPECT_TRUE(c.forceChainEscalation);
    EXPECT_TRUE(c.udpPrimaryDial);
    // A verified payload does not make the paths that failed before it fresh.
    EXPECT_EQ(c.walk, walk);
}

TEST(StateResets, BenchPenaltiesGoTogetherAndLeadFailuresStay) {
    BenchState b;
    b.penalties.penalizedIps.insert("198.51.100.7",
                                    {.net = "-", .until = kAt, .why = "endpoint-failover"});
    b.penalties.penalizedCdnEndpoints.insert("front.example|dns", kAt);
    b.leadFailedSincePayload = {{"tuic@198.51.100.9", kAt}};
    b.benchVoids = 2;
    b.unnamedNetworkLogged = true;

    // Empties both penalty containers in one call. The lead failures, the void count and the
    // logged flag sit outside penalties, so clearing must not forget them.
    b.clearPenalties();
    EXPECT_TRUE(b.penalties.penalizedIps.isEmpty());
    EXPECT_TRUE(b.penalties.penalizedCdnEndpoints.isEmpty());
    EXPECT_EQ(b.leadFailedSincePayload, (QList<LeadFailure>{{"tuic@198.51.100.9", kAt}}));
    EXPECT_EQ(b.benchVoids, 2);
    EXPECT_TRUE(b.unnamedNetworkLogged);
}

TEST(StateResets, TransportMemoryOutlivesTheDialsDetectionMark) {
    TransportMemory m;
    m.current.lastGoodDetectionScheduled = true;
    m.transportDeadUntil = {{"tuic", kAt}};
    m.lastGoodTransport = "hysteria2";
    m.lastGoodTransportAt = kAt;
    m.lastGoodNode = QString("hk-1");
    m.lastGoodIp = QString("198.51.100.7");

    // The detection mark is the one value checked in current. The dead-until deadline and the last
    // good transport, node and address must carry over into the next dial.
    m.beginDial();
    EXPECT_FALSE(m.current.lastGoodDetectionScheduled);
    EXPECT_EQ(m.transportDeadUntil, (QMap<QString, Millis>{{"tuic", kAt}}));
    EXPECT_EQ(m.lastGoodTransport, "hysteria2");
    EXPECT_EQ(m.lastGoodTransportAt, kAt);
    EXPECT_EQ(m.lastGoodNode, "hk-1");
    EXPECT_EQ(m.lastGoodIp, "198.51.100.7");
}

TEST(StateResets, RouteNotesForgetOnlyTheEgressAtADial) {
    RouteNotes n;
    n.current.lastEgress = "203.0.113.5";
    n.foreignRouteSeenAt = kAt;
    n.lineExitIp = "203.0.113.9";
    // The five time fields of this state run from kAt to kAt + 4, so one written into another's
    // place would fail its check.
    n.lineExitIpAt = kAt + 1;
    n.lastIpv6Note = "ipv6: a note";
    n.lastForeignTunnelCheckAt = kAt + 2;
    n.lastIpv6CheckAt = kAt + 3;
    n.notDisconnectedAt = kAt + 4;

    n.beginDial();
    EXPECT_TRUE(n.current.lastEgress.isEmpty());
    EXPECT_EQ(n.foreignRouteSeenAt, kAt);
    EXPECT_EQ(n.lineExitIp, "203.0.113.9");
    EXPECT_EQ(n.lineExitIpAt, kAt + 1);
    EXPECT_EQ(n.lastIpv6Note, "ipv6: a note");
    EXPECT_EQ(n.lastForeignTunnelCheckAt, kAt + 2);
    EXPECT_EQ(n.lastIpv6CheckAt, kAt + 3);
    EXPECT_EQ(n.notDisconnectedAt, kAt + 4);
}

TEST(StateResets, VoidingEngineEvidenceClearsEveryMap) {
    EngineEvidence e;
    e.engineDialFailures.insert("198.51.100.7", 2);
    e.engineCountedDialLines["198.51.100.7"] = {.order = {"71:12345"},
                                                .fingerprints = {"71:12345"}};
    e.engineDeadIps.insert("198.51.100.7", kAt);
    e.lastConsumedFingerprint = "4096:-778";

    // Beyond the three maps, the last consumed fingerprint, a plain string, has to go as well.
    e.voidEngineEvidence();
    EXPECT_TRUE(e.engineDialFailures.isEmpty());
    EXPECT_TRUE(e.engineCountedDialLines.isEmpty());
    EXPECT_TRUE(e.engineDeadIps.isEmpty());
    EXPECT_TRUE(e.lastConsumedFingerprint.isEmpty());
}

// The total is traced as 66,560 + 0 + 0 + 350 = 66,910. If the negative charge were subtracted,
// the two charges of 350 would cancel and leave 66,560. The expected sum uses literals, so a
// change to either constant also fails here.
TEST(ProbeRxMeter, AddsOnlyPositiveCharges) {
    ProbeRxMeter meter;
    meter.charge(ProbeRxMeter::kPayloadDownloadBytes);
    meter.charge(0);
    meter.charge(-ProbeRxMeter::kGenerate204Bytes);
    meter.charge(ProbeRxMeter::kGenerate204Bytes);
    EXPECT_EQ(meter.total(), 66'560 + 350);
}

} // namespace
} // namespace velk
