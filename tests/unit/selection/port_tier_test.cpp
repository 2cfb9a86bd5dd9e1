// The port tier: the move from the open to the reserved tier, its proof window, the revert and
// its hold, and re-arming at start. The times the tier reads are written by the real tunnel
// probe over the fake network, never stamped by hand: the probe's clock is the one to match.
#include "core/evidence/payload_check.h"
#include "core/evidence/probe_ports.h"
#include "core/evidence/tunnel_probe.h"
#include "core/evidence/udp_tunnel_probe.h"
#include "core/links/share_link.h"
#include "core/model/preference_keys.h"
#include "core/state/chain_state.h"
#include "core/state/port_tier_state.h"
#include "core/state/probe_state.h"
#include "selection_fixture.h"

#include <deque>

namespace velk::test_support {
namespace {

using Reply = FakeNetwork::Reply;

// The probe's neighbours, wired to the fixture's selection as the client wires them.
struct ProbeWiring final : ProbeSelection,
                           ProbePassiveEvidence,
                           ProbeReports,
                           ProbeConfig,
                           UdpPathProbe {
    explicit ProbeWiring(SelectionFixture& f)
        : f(f) {}
    SelectionFixture& f;

    std::optional<QString> currentNode() const override { return f.dial().dialedNode; }
    QString activeTransport() const override { return QStringLiteral("reality"); }
    QString activeEntryAddress() const override { return f.dial().dialedEntryIp; }
    QStringList entryPool() const override { return {}; }
    bool chainHasUntriedMember() const override { return false; }
    bool cdnFrontInUse() const override { return false; }
    bool crossTransportGroupActive() const override { return false; }
    bool reservedTierDial() const override { return f.ctx->dialRecord().dialTier; }
    void rememberGoodTransport() override {}
    void resetChainAfterProof() override { f.sel->chain().resetTransportChain(false, false); }
    void rememberReservedTierProven() override { f.sel->portTier().rememberReservedTierProven(); }

    QCoro::Task<void> learnFromEngineLog() override { co_return; }
    QSet<QString> liveEngineDeadIps() override { return {}; }
    QCoro::Task<void> checkIpv6Escape() override { co_return; }
    QCoro::Task<void> reportForeignTunnelAndRoute() override { co_return; }
    void noteEgress(const QString&) override {}

    QCoro::Task<bool> reportTransportSuccess(TransportSuccess) override { co_return true; }
    void queueBlockReport(const QString&, const QString&) override {}

    ProbeSettings settings() const override {
        return {QStringLiteral("https://1.1.1.1/generate_204"),
                QStringLiteral("http://cp.cdn.test/generate_204"),
                true,
                std::nullopt,
                QStringLiteral("speed.velk.test"),
                {}};
    }
    QCoro::Task<bool> refresh(Millis) override { co_return true; }
    ConfigRefreshNote refreshNote() const override { return {}; }

    QCoro::Task<UdpProbeResult> run() override { co_return UdpProbeResult{}; }
};

struct PortTier : SelectionFixture {
    // Whether the running tunnel carries: the 204 targets and the payload answer, or the
    // tunnel is a black hole.
    bool carries = true;
    std::unique_ptr<ProbeWiring> wiring;
    std::unique_ptr<PayloadChecks> payload;
    std::unique_ptr<TunnelProbe> probe;
    std::deque<std::optional<bool>> samples;

    void SetUp() override {
        SelectionFixture::SetUp();
        prepare();
    }
    void TearDown() override {
        SelectionFixture::TearDown();
        probe.reset();
        payload.reset();
    }
    void prepare() {
        apply(R"({"servers": [{"id": "hk-1"}], "entry_ips": {"hk-1": ["45.10.0.1"]}})");
        withCredential();
        sel->portTier().fleetTierStatus = [this]() -> QCoro::Task<bool> {
            return answer(fleetSynced);
        };
        // The controller's reconnect dials again; it finishes as time goes on.
        onReconnect = [this] {
            redial();
        };
        network->setHandler([this](const HttpRequest& request) {
            const QString path = request.url.path();
            if (path == QLatin1String("/v1/config"))
                return Reply::ok(configBody.toUtf8());
            if (!carries)
                return Reply::silent();
            if (path.endsWith(QLatin1String("/generate_204")))
                return Reply::ok({}, 204);
            if (path == QLatin1String("/speed/down")) {
                Reply r;
                r.chunks.append({20, QByteArray(PayloadChecks::kDownloadBytes, 'x')});
                return r;
            }
            return Reply::fails(NetError::Kind::ConnectFailed);
        });
        AppContext& c = *ctx;
        wiring = std::make_unique<ProbeWiring>(*this);
        payload = std::make_unique<PayloadChecks>(PayloadChecks::Deps{
            c.network(), c.scheduler(), c.probe(), c.probeRxMeter(), c.connectLog(), [] {
                return PayloadTargets{QStringLiteral("speed.velk.test"), {}};
            }});
        probe = std::make_unique<TunnelProbe>(TunnelProbe::Deps{
            c.scheduler(), c.network(), c.probe(), c.probeRxMeter(), c.dialRecord(), c.connectLog(),
            *payload, *wiring, *wiring, *wiring, *wiring, *wiring});
    }
    static QCoro::Task<bool> answer(bool value) { co_return value; }
    QCoro::Task<void> redial() {
        auto task = sel->resolution().resolveLink("hk-1");
        lastLink = co_await std::move(task);
    }
    int port() const { return parseShareLink(lastLink)->port; }
    // One sample of the real probe; it ends as time goes on.
    void probeNow() {
        samples.emplace_back();
        captureInto(probe->tunnelProbe(), samples.back());
    }
};

TEST_F(PortTier, AFreshInstallDialsTheOpenTierAndMovesAfterAPayloadAndAPlacement) {
    resolve("hk-1");
    EXPECT_EQ(port(), 8443);
    EXPECT_FALSE(ctx->dialRecord().dialTier);
    connected = true;
    fleetSynced = true;
    sel->portTier().onControllerNotification();
    EXPECT_TRUE(sel->portTier().root.proofArmed);
    scheduler->advance(1'000);
    probeNow();
    scheduler->advance(2'000); // the first tick sees both
    ASSERT_EQ(samples.back(), std::optional<bool>(true));
    ASSERT_EQ(reconnects.size(), 1);
    EXPECT_EQ(port(), 443);
    EXPECT_TRUE(ctx->dialRecord().dialTier);
    EXPECT_EQ(store.getBool(prefkeys::kPortTierReserved), std::optional<bool>(true));
    // The reserved dial carries inside the window: proven, nothing is reverted.
    scheduler->advance(4'000);
    probeNow();
    scheduler->advance(60'000);
    EXPECT_EQ(reconnects.size(), 1);
    EXPECT_EQ(store.getString(prefkeys::kPortTierProvenCredential),
              std::optional<QString>(kDeviceUuid));
    EXPECT_FALSE(sel->portTier().root.moveRunning);
    EXPECT_FALSE(ctx->portTier().moveDialInProgress);
}

TEST_F(PortTier, NoPayloadNoMove) {
    carries = false;
    resolve("hk-1");
    connected = true;
    fleetSynced = true;
    sel->portTier().onControllerNotification();
    probeNow();
    scheduler->advance(41'000);
    EXPECT_TRUE(reconnects.isEmpty());
    EXPECT_TRUE(logText().contains("this tunnel has not carried a byte yet"));
    EXPECT_FALSE(sel->portTier().root.moveRunning);
}

TEST_F(PortTier, AReservedDialThatNeverCarriesRevertsAndHolds960s) {
    resolve("hk-1");
    connected = true;
    sel->portTier().onControllerNotification();
    scheduler->advance(1'000);
    probeNow();
    scheduler->advance(39'000); // never synced: the whole wait, then the move
    ASSERT_EQ(reconnects.size(), 1);
    EXPECT_EQ(port(), 443);
    carries = false;
    scheduler->advance(6'000);
    ctx->chain().current.chainTried.insert("reality"); // the chain escalated
    scheduler->advance(3'000);
    ASSERT_EQ(reconnects.size(), 2);
    EXPECT_TRUE(logText().contains("tier: the chain escalated since the move"));
    EXPECT_EQ(port(), 8443);
    EXPECT_EQ(ctx->portTier().reservedSuppressedUntil,
              std::optional<Millis>(scheduler->wallNow() + 960'000));
    EXPECT_FALSE(store.contains(prefkeys::kPortTierProvenCredential));

    // Held for 960 s: a new connection does not move again.
    carries = true;
    sel->portTier().onDisconnected();
    sel->portTier().onControllerNotification();
    probeNow();
    scheduler->advance(60'000);
    EXPECT_EQ(reconnects.size(), 2);
    scheduler->advance(900'000);
    sel->portTier().onDisconnected();
    sel->portTier().onControllerNotification();
    scheduler->advance(1'000);
    probeNow();
    fleetSynced = true;
    scheduler->advance(2'000);
    EXPECT_EQ(reconnects.size(), 3);
}

// The reserved dial fails over inside its window: "not connected" for a while, then the
// chain has moved on. The window judges that; ending on the outage would leave the next
// connection to move and fail again.
TEST_F(PortTier, AFailoverInsideTheProofWindowIsJudgedAndRevertedOnce) {
    // The controller's reconnect passes through "disconnected" and notifies on the way.
    onReconnect = [this] {
        connected = false;
        sel->portTier().onDisconnected();
        sel->portTier().onControllerNotification();
        redial();
        scheduler->schedule(1'000, [this] {
            connected = true;
            sel->portTier().onControllerNotification();
        });
    };
    resolve("hk-1");
    connected = true;
    fleetSynced = true;
    sel->portTier().onControllerNotification();
    scheduler->advance(1'000);
    probeNow();
    scheduler->advance(2'000);
    ASSERT_EQ(reconnects.size(), 1);
    scheduler->advance(1'000);
    EXPECT_EQ(port(), 443);
    EXPECT_TRUE(connected);
    // The move's own window judges its dial; no second proof is armed beside it.
    EXPECT_FALSE(logText().contains("tier: this dial started on the reserved ports"));

    carries = false;
    probeNow();
    scheduler->advance(15'000);
    connected = false; // the failover of the reserved dial
    sel->portTier().onDisconnected();
    scheduler->advance(4'000);
    ctx->chain().current.chainTried.insert("cdn");
    scheduler->advance(2'000);
    connected = true;
    scheduler->advance(3'000);
    ASSERT_EQ(reconnects.size(), 2);
    EXPECT_EQ(reconnects.back(), "port tier: revert to the open ports");
    EXPECT_EQ(port(), 8443);

    // Open-tier connections that follow carry, and do not move again while the hold lasts.
    carries = true;
    for (int i = 0; i < 10; ++i) {
        probeNow();
        scheduler->advance(30'000);
        sel->portTier().onControllerNotification();
    }
    EXPECT_EQ(reconnects.size(), 2);
}

TEST_F(PortTier, TheUserStoppingEndsTheWindowWithoutAVerdict) {
    resolve("hk-1");
    connected = true;
    fleetSynced = true;
    sel->portTier().onControllerNotification();
    probeNow();
    scheduler->advance(3'000);
    ASSERT_EQ(reconnects.size(), 1);
    carries = false;
    probeNow();
    connected = false;
    intent = false;
    scheduler->advance(40'000);
    EXPECT_EQ(reconnects.size(), 1);
    EXPECT_FALSE(ctx->portTier().reservedSuppressedUntil.has_value());
}

TEST_F(PortTier, AProofWindowNobodyObservedLeavesTheReservedTier) {
    ctx->portTier().moveDialInProgress = true;
    resolve("hk-1");
    ctx->portTier().moveDialInProgress = false;
    EXPECT_EQ(port(), 443);
    connected = true;
    sel->portTier().onControllerNotification(); // proof of an unproven reserved dial
    EXPECT_TRUE(logText().contains("tier: this dial started on the reserved ports"));
    scheduler->advance(31'000);
    EXPECT_TRUE(reconnects.isEmpty());
    EXPECT_TRUE(ctx->dialRecord().dialTier);
    EXPECT_TRUE(logText().contains("nothing observed the tunnel during the proof window"));
}

TEST_F(PortTier, AProbeThatSawNothingRevertsTheUnprovenReservedDial) {
    ctx->portTier().moveDialInProgress = true;
    resolve("hk-1");
    ctx->portTier().moveDialInProgress = false;
    connected = true;
    carries = false;
    sel->portTier().onControllerNotification();
    scheduler->advance(5'000);
    probeNow();
    scheduler->advance(26'000);
    EXPECT_EQ(reconnects.size(), 1);
    EXPECT_EQ(port(), 8443);
}

TEST_F(PortTier, ARestartUnderAnUnprovenReservedTunnelArmsTheProofAtOnce) {
    ctx->portTier().moveDialInProgress = true;
    resolve("hk-1");
    launch();
    prepare();
    sel->penalties().loadLastGood();
    EXPECT_TRUE(ctx->dialRecord().dialTier);
    connected = true;
    sel->portTier().onControllerNotification();
    EXPECT_TRUE(sel->portTier().root.proofArmed);
    EXPECT_TRUE(logText().contains("tier: this dial started on the reserved ports"));
}

TEST(PortTierRules, WhenToEarnAndWhenToProve) {
    using P = velk::PortTier;
    EXPECT_TRUE(P::shouldEarnReservedPorts(false, true, false, "", "c"));
    EXPECT_FALSE(P::shouldEarnReservedPorts(false, true, false, "c", "c"));
    EXPECT_FALSE(P::shouldEarnReservedPorts(true, true, false, "", "c"));
    EXPECT_FALSE(P::shouldEarnReservedPorts(false, false, false, "", "c"));
    EXPECT_TRUE(P::shouldProveReservedDial(false, true, true, "", "c"));
    EXPECT_FALSE(P::shouldProveReservedDial(false, true, true, "c", "c"));
    EXPECT_FALSE(P::reservedTierProven("", ""));
}

} // namespace
} // namespace velk::test_support
