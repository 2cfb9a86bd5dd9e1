// The port tier: the move from the open to the reserved tier, its proof window, the revert and
// its hold, and re-arming at start.
#include "core/links/share_link.h"
#include "core/model/preference_keys.h"
#include "core/state/chain_state.h"
#include "core/state/port_tier_state.h"
#include "core/state/probe_state.h"
#include "selection_fixture.h"

namespace velk::test_support {
namespace {

struct PortTier : SelectionFixture {
    void SetUp() override {
        SelectionFixture::SetUp();
        prepare();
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
    }
    static QCoro::Task<bool> answer(bool value) { co_return value; }
    QCoro::Task<void> redial() {
        auto task = sel->resolution().resolveLink("hk-1");
        lastLink = co_await std::move(task);
    }
    int port() const { return parseShareLink(lastLink)->port; }
    void payloadNow() { ctx->probe().lastCarryingSuccessAt = scheduler->wallNow(); }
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
    payloadNow();
    scheduler->advance(2'000); // the first tick sees both
    ASSERT_EQ(reconnects.size(), 1);
    EXPECT_EQ(port(), 443);
    EXPECT_TRUE(ctx->dialRecord().dialTier);
    EXPECT_EQ(store.getBool(prefkeys::kPortTierReserved), std::optional<bool>(true));
    // The reserved dial carries inside the window: nothing is reverted.
    scheduler->advance(4'000);
    payloadNow();
    scheduler->advance(60'000);
    EXPECT_EQ(reconnects.size(), 1);
    EXPECT_FALSE(sel->portTier().root.moveRunning);
    EXPECT_FALSE(ctx->portTier().moveDialInProgress);
}

TEST_F(PortTier, NoPayloadNoMove) {
    resolve("hk-1");
    connected = true;
    fleetSynced = true;
    sel->portTier().onControllerNotification();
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
    payloadNow();
    scheduler->advance(39'000); // never synced: the whole wait, then the move
    ASSERT_EQ(reconnects.size(), 1);
    EXPECT_EQ(port(), 443);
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
    sel->portTier().onDisconnected();
    sel->portTier().onControllerNotification();
    scheduler->advance(60'000);
    EXPECT_EQ(reconnects.size(), 2);
    scheduler->advance(900'000);
    sel->portTier().onDisconnected();
    sel->portTier().onControllerNotification();
    scheduler->advance(1'000);
    payloadNow();
    fleetSynced = true;
    scheduler->advance(2'000);
    EXPECT_EQ(reconnects.size(), 3);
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
    sel->portTier().onControllerNotification();
    scheduler->advance(5'000);
    ctx->probe().lastProbeStartedAt = scheduler->wallNow();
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
