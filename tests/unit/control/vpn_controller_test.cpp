/*
 * Checks the controller's decisions one rule at a time: which taps count, when a failed start is
 * tried again, fails over or falls back to slow retries, and what is stored and recorded. A test
 * builds the controller, scripts what the service, links or probes answer, acts, and advances
 * virtual time to just before and just after a deadline. Results come from the state, the start
 * times and the log, whose dial lines name their cause. Tests that loop over cases share one
 * fixture and clock, so a case disposes of its controller and lets an hour pass before the next.
 */
#include "controller_fixture.h"

#include <QRegularExpression>

namespace velk {
namespace {

using test_support::ControllerFixture;
using test_support::FakeNetworkFeed;

// Occurrences of lines containing text, folded repeats counted by their "×n".
int occurrences(const QStringList& lines, const QString& text) {
    static const QRegularExpression times(QStringLiteral(" ×(\\d+)"));
    int n = 0;
    for (const QString& line : lines) {
        if (!line.contains(text))
            continue;
        // A folded line with ×3 adds 3; one without a count adds 1.
        const auto match = times.match(line);
        n += match.hasMatch() ? match.captured(1).toInt() : 1;
    }
    return n;
}

class VpnControllerTest : public ControllerFixture {
protected:
    int count(const QString& text) const { return occurrences(logLines(), text); }
    // This is a substring match: dead-end-retry also counts dead-end-retry-while-sealed, so a test
    // asking for the shorter cause must know that the longer one did not occur.
    int dials(const char* cause) const {
        return count(QStringLiteral("dial: ") + QString::fromLatin1(cause));
    }
};

// ---- taps -------------------------------------------------------------------------------

TEST_F(VpnControllerTest, TwoTapsThreeHundredMillisecondsApartStartOneDial) {
    build();
    serviceSays("connecting");
    vpn->toggle();
    EXPECT_EQ(vpn->state(), VpnState::connecting);
    scheduler.advance(300);
    vpn->toggle();
    EXPECT_EQ(vpn->state(), VpnState::connecting);
    EXPECT_EQ(startCalls(), 1);
    EXPECT_EQ(stopCalls(), 0);
    // The text names the 1,000 ms window, not the 300 ms that had passed.
    EXPECT_EQ(count(QStringLiteral("tunnel: ignoring a second tap 1000ms into a dial — reading "
                                   "it as a repeat of the tap that started it, not a stop")),
              1);
    EXPECT_EQ(intentWrites, (std::vector<bool>{true}));
    EXPECT_EQ(userConnects, 1);
}

TEST_F(VpnControllerTest, ATapHalfASecondIntoADialIsIgnoredAndOneAt1200msStopsIt) {
    build();
    // The held start keeps the dial in the middle of its call, so both later taps meet a dial and
    // not a tunnel.
    channel.hold(QStringLiteral("start"));
    vpn->toggle();
    scheduler.advance(500);
    vpn->toggle();
    EXPECT_EQ(vpn->state(), VpnState::connecting);
    EXPECT_EQ(stopCalls(), 0);

    scheduler.advance(700);
    vpn->toggle();
    EXPECT_EQ(vpn->state(), VpnState::disconnected);
    EXPECT_EQ(count(QStringLiteral("tunnel: dial abandoned mid-call — the user asked to stop")), 1);
    EXPECT_EQ(stopCalls(), 1);
    EXPECT_EQ(intentWrites, (std::vector<bool>{true, false}));
    // The start call is still held; an abandoned dial stops counting at once, without waiting for
    // its reply.
    EXPECT_EQ(vpn->dialsInFlight(), 0);
    // The stop's 3 s watchdog finds nothing to end: no error, no dead end.
    scheduler.advance(5'000);
    EXPECT_FALSE(vpn->lastError());
    EXPECT_FALSE(vpn->deadEnd());
}

TEST_F(VpnControllerTest, TheStopGestureWindowExtendsOnEveryIgnoredTap) {
    build();
    connectByTap();
    vpn->toggle(); // stop at 1.0 s
    EXPECT_EQ(vpn->state(), VpnState::disconnected);
    const QString ignored = QStringLiteral(
        "tunnel: ignoring a tap within 1500ms of the last — reading it as a repeat of the stop, "
        "not a request to connect");

    // Counted from the stop: the tap at 1.0 s moves the window's end from 1.5 to 2.5 s, so the tap
    // at 2.2 s is ignored and moves it to 3.7 s. The last tap, at 3.701 s, connects.
    scheduler.advance(1'000);
    vpn->toggle(); // 1.0 s after the stop: ignored, window now ends 1.5 s from here
    scheduler.advance(1'200);
    vpn->toggle(); // 2.2 s after the stop, inside the extended window: ignored again
    EXPECT_EQ(count(ignored), 2);
    EXPECT_EQ(startCalls(), 1);

    scheduler.advance(1'501);
    vpn->toggle();
    EXPECT_EQ(startCalls(), 2);
    EXPECT_EQ(vpn->state(), VpnState::connecting);
}

// A stop during a dial that had not reached the bridge's start leaves its 3 s watchdog
// behind (the bridge had nothing to report); a new dial must not be ended by it.
TEST_F(VpnControllerTest, ADialAfterAStopIsNotJudgedByTheStopsWatchdog) {
    build();
    // Without a link the dial does not get as far as start. The stop at 1.2 s sets the watchdog
    // for 4.2 s, the new dial begins at 2.8 s, and the last check at 4.8 s lies past the watchdog.
    links.held = true;
    vpn->toggle();
    scheduler.advance(1'200);
    vpn->toggle();
    EXPECT_EQ(vpn->state(), VpnState::disconnected);
    links.held = false;
    links.releaseAll();

    scheduler.advance(1'600); // past the stop gesture
    channel.hold(QStringLiteral("start"));
    vpn->toggle();
    scheduler.advance(2'000); // past the stop's watchdog
    EXPECT_EQ(vpn->state(), VpnState::connecting);
    EXPECT_FALSE(vpn->lastError());
}

// ---- failed starts ------------------------------------------------------------------------

TEST_F(VpnControllerTest, AUserDialWhoseStartFailsThreeTimesTakes2400msThenFailsOverOrDeadEnds) {
    struct Case {
        const char* name;
        bool failoverWired;
    };
    for (const Case& c : {Case{"fails over", true}, Case{"dead end", false}}) {
        SCOPED_TRACE(c.name);
        vpn.reset();
        channel.clearCalls();
        log.mark(QString::fromLatin1(c.name));
        penalties = 0;
        // The clock runs on from case to case, so the expected times are relative to t0.
        const Millis t0 = scheduler.now();
        build({.probe = true, .failover = c.failoverWired});
        startFailsWith("engine_failed", "engine refused");
        vpn->toggle();
        // The pauses between tries double: 800 ms, then 1,600 ms, which puts the third and last
        // try at 2,400 ms.
        scheduler.advance(2'399);
        EXPECT_EQ(startCalls(), 2);
        scheduler.advance(1);
        const std::vector<Millis> firstThree{t0, t0 + 800, t0 + 2'400};
        if (c.failoverWired) {
            EXPECT_EQ(penalties, 1);
            EXPECT_TRUE(vpn->failingOver());
            EXPECT_EQ(vpn->state(), VpnState::connecting);
            // Torn down, then 1 s later the escalation dials once, fails and spends another
            // failover at once, and so on until the budget is spent: then the dead end.
            scheduler.advance(1'000);
            EXPECT_EQ(startTimes(), (std::vector<Millis>{t0, t0 + 800, t0 + 2'400, t0 + 3'400}));
            EXPECT_EQ(dials("start-threw-escalation"), 1);
            EXPECT_EQ(penalties, 2);
            scheduler.advance(3'000);
            // Each failed escalation spends a failover and waits 1 s: the four go at 2.4, 3.4, 4.4
            // and 5.4 s. The dial at 6.4 s finds none left, so seven starts lead to the dead end.
            EXPECT_EQ(startTimes(), (std::vector<Millis>{t0, t0 + 800, t0 + 2'400, t0 + 3'400,
                                                         t0 + 4'400, t0 + 5'400, t0 + 6'400}));
            EXPECT_EQ(penalties, 4);
            EXPECT_EQ(vpn->state(), VpnState::disconnected);
            EXPECT_TRUE(vpn->deadEnd());
            EXPECT_EQ(vpn->lastError(), QStringLiteral("engine refused"));
        } else {
            EXPECT_EQ(startTimes(), firstThree);
            EXPECT_EQ(vpn->state(), VpnState::disconnected);
            EXPECT_TRUE(vpn->deadEnd());
            EXPECT_EQ(vpn->lastError(), QStringLiteral("engine refused"));
            EXPECT_EQ(count(QStringLiteral("tunnel: dial FAILED and the chain has nothing left "
                                           "— engine refused")),
                      1);
            EXPECT_EQ(count(QStringLiteral(
                          "tunnel: the attempt never came up and the chain has nothing left to "
                          "try — retrying on the dead-end schedule instead of stopping here")),
                      1);
            // The 7 s drop timer of the first attempt does not report the failure again.
            scheduler.advance(10'000);
            EXPECT_EQ(count(QStringLiteral("attempt FAILED")), 0);
        }
        // Dispose comes before the next case; the hour runs out whatever this one left armed, so
        // no late timer falls into the next case's times.
        vpn->dispose();
        scheduler.advance(3'600'000);
    }
}

TEST_F(VpnControllerTest, ADialStartedByReconnectFailsOverWithoutTheRetryPause) {
    build();
    connectByTap();
    startFailsWith("engine_failed", "engine refused");
    // The tear-down puts the dial 1 s after the request. Its single failure spends a failover at
    // once, where a user's dial would first try twice more, and the escalation follows at t +
    // 2,000.
    const Millis t = scheduler.now();
    vpn->reconnect(QStringLiteral("cdn-mode-flipped"));
    scheduler.advance(1'000);
    EXPECT_EQ(dials("cdn-mode-flipped"), 1);
    EXPECT_EQ(penalties, 1);
    EXPECT_TRUE(vpn->failingOver());
    scheduler.advance(1'000);
    EXPECT_EQ(startTimes(), (std::vector<Millis>{0, t + 1'000, t + 2'000}));
    EXPECT_EQ(dials("start-threw-escalation"), 1);
}

TEST_F(VpnControllerTest, ReinstallRequiredEndsTheDialAtOnceWithoutFailoverOrDeadEnd) {
    build();
    startFailsWith("service_missing", "the service is not installed");
    vpn->toggle();
    EXPECT_EQ(vpn->state(), VpnState::disconnected);
    EXPECT_EQ(vpn->lastError(), QStringLiteral("reinstall_required"));
    EXPECT_EQ(startCalls(), 1);
    // An hour covers the start retries, the failover and the first dead-end retries, none of which
    // may run while the service is missing.
    scheduler.advance(3'600'000);
    EXPECT_EQ(startCalls(), 1);
    EXPECT_EQ(penalties, 0);
    EXPECT_FALSE(vpn->deadEnd());
}

TEST_F(VpnControllerTest, AConnectedReadingClearsTheStartsRefusal) {
    build();
    startFailsWith("service_missing", "the service is not installed");
    vpn->toggle();
    ASSERT_EQ(vpn->lastError(), QStringLiteral("reinstall_required"));
    EXPECT_EQ(count(QStringLiteral("tunnel: native says disconnected (reinstall_required)")), 1);
    serviceSays("connected");
    vpn->syncStatus();
    scheduler.advance(100);
    EXPECT_EQ(vpn->state(), VpnState::connected);
    EXPECT_FALSE(vpn->lastError());
    EXPECT_EQ(count(QStringLiteral("tunnel: native says connected")), 1);
    // The opening bracket makes this match only a connected line with a reason attached, which
    // would mean the old refusal was still there.
    EXPECT_EQ(count(QStringLiteral("tunnel: native says connected (")), 0);
}

// ---- launch -------------------------------------------------------------------------------

TEST_F(VpnControllerTest, ATunnelFoundConnectedAtLaunchIsAdopted) {
    serviceSays("connected");
    build();
    vpn->syncStatus();
    EXPECT_EQ(vpn->state(), VpnState::connected);
    EXPECT_TRUE(dialFlags.adoptedLiveTunnel);
    EXPECT_FALSE(dialFlags.dialedThisProcess);
    // A native connected with no stop before it counts as wanting the tunnel, so the intent is
    // stored though nobody tapped.
    EXPECT_EQ(intentWrites, (std::vector<bool>{true}));
    EXPECT_EQ(count(QStringLiteral("tunnel: native says connected")), 1);
    vpn->restoreConnectIntent();
    // Well past the 400 ms settle delay: the restore finds the adopted tunnel and does not dial
    // over it.
    scheduler.advance(5'000);
    EXPECT_EQ(startCalls(), 0);
}

TEST_F(VpnControllerTest, RestoreConnectIntentCalledTwiceDialsOnceAfterTheSettleDelay) {
    storedIntent = true;
    build();
    vpn->restoreConnectIntent();
    // The second call falls in the first one's settle delay of 400 ms and must not add a dial of
    // its own.
    vpn->restoreConnectIntent();
    scheduler.advance(399);
    EXPECT_EQ(startCalls(), 0);
    serviceSays("connecting"); // the engine starts once asked to
    scheduler.advance(1);
    EXPECT_EQ(startCalls(), 1);
    EXPECT_EQ(dials("restore-connect-intent"), 1);
    scheduler.advance(10'000);
    EXPECT_EQ(startCalls(), 1);
    // Not a user decision: nothing rewritten, the chain not reset.
    EXPECT_TRUE(intentWrites.empty());
    EXPECT_EQ(userConnects + settingConnects, 0);
}

TEST_F(VpnControllerTest, AutoConnectDialsWithEvidenceKeptButNotAfterTheUserStopped) {
    build();
    serviceSays("connected");
    vpn->connectBySetting();
    scheduler.advance(1'000);
    EXPECT_EQ(vpn->state(), VpnState::connected);
    // A dial from the setting reports through its own callback and not as a user's connect.
    EXPECT_EQ(settingConnects, 1);
    EXPECT_EQ(userConnects, 0);
    vpn->toggle();
    serviceSays("disconnected");
    scheduler.advance(2'000);
    // The earlier stop outweighs the setting: this second call logs its refusal and sends no
    // start.
    vpn->connectBySetting();
    EXPECT_EQ(count(QStringLiteral("auto-connect: not dialling — you stopped the VPN")), 1);
    EXPECT_EQ(startCalls(), 1);
}

TEST_F(VpnControllerTest, ALateNativeConnectedAfterAStopIsStoppedOnce) {
    build();
    channel.hold(QStringLiteral("start"));
    vpn->toggle();
    scheduler.advance(1'200);
    vpn->toggle();
    EXPECT_EQ(stopCalls(), 1);
    // The abandoned start landed after all: the service runs a tunnel nobody wants.
    serviceSays("connected");
    vpn->syncStatus();
    EXPECT_EQ(stopCalls(), 2);
    EXPECT_EQ(vpn->state(), VpnState::disconnected);
    // The service still says connected, and neither this reading nor the next 5 s may send a third
    // stop.
    vpn->syncStatus();
    scheduler.advance(5'000);
    EXPECT_EQ(stopCalls(), 2);
    EXPECT_EQ(vpn->state(), VpnState::disconnected);
    EXPECT_EQ(count(QStringLiteral(
                  "tunnel: the platform reported CONNECTED after the person asked to stop — an "
                  "abandoned dial landed late. Stopping it again rather than showing a tunnel "
                  "nobody asked for.")),
              1);
    // Unlike a tunnel found at launch, this connected report must not write the intent back to
    // true.
    EXPECT_EQ(intentWrites, (std::vector<bool>{true, false}));
}

// ---- node choice --------------------------------------------------------------------------

TEST_F(VpnControllerTest, SwitchNodeWhileDisconnectedOnlySelectsAndWhileConnectedRedials) {
    build();
    vpn->switchNode(ServerNode{QStringLiteral("de-1"), {}, {}, {}, 0});
    EXPECT_EQ(vpn->node()->id, QStringLiteral("de-1"));
    // One notification and no channel call: choosing a node while down only changes what the next
    // dial asks for.
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(channel.calls().empty());
    EXPECT_EQ(vpn->state(), VpnState::disconnected);

    connectByTap();
    EXPECT_EQ(links.asked, (QStringList{QStringLiteral("de-1")}));
    vpn->switchNode(ServerNode{QStringLiteral("nl-2"), {}, {}, {}, 0});
    EXPECT_EQ(stopCalls(), 1);
    scheduler.advance(1'000);
    EXPECT_EQ(links.asked, (QStringList{QStringLiteral("de-1"), QStringLiteral("nl-2")}));
    EXPECT_EQ(dials("switch-node"), 1);
    // Switching while connected counts as a user's connect too: one for the tap, one for the
    // switch.
    EXPECT_EQ(userConnects, 2);
    vpn->selectAuto();
    scheduler.advance(1'000);
    EXPECT_EQ(links.asked.last(), QStringLiteral("auto"));
    EXPECT_FALSE(vpn->node());
}

// ---- dead tunnels -------------------------------------------------------------------------

TEST_F(VpnControllerTest, RealTrafficSparesATunnelWhoseProbesFailButProbeTrafficDoesNot) {
    struct Case {
        const char* name;
        std::int64_t received; // through the tunnel in the last minute
        std::int64_t byProbes; // of which the app's own probes expected
        bool spared;
    };
    // What counts is received less byProbes, and it must exceed 65,536: 165,537 - 100,000 leaves
    // 65,537 and spares the tunnel, 100,000 - 100,000 leaves nothing.
    const Case cases[] = {
        {"exactly 64 KiB is not enough", 65'536, 0, false},
        {"one byte more spares it", 65'537, 0, true},
        {"probe traffic alone adds nothing", 100'000, 100'000, false},
        {"real traffic beside the probes", 165'537, 100'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpn.reset();
        penalties = 0;
        log.mark(QString::fromLatin1(c.name));
        probeRx = 0;
        // Sets the counters back before the dial, so that the first sample's baseline is 1,000 and
        // received is exactly the growth after it.
        engineCounters(1'000, 0);
        build();
        probeDefault = false;
        connectByTap();
        // First sample at 1 s sets the baselines; the traffic arrives before the next one.
        engineCounters(1'000 + c.received, 500);
        probeRx = c.byProbes;
        scheduler.advance(6'000); // misses 3 s and 6 s after connected
        EXPECT_EQ(penalties, c.spared ? 0 : 1);
        EXPECT_EQ(vpn->failingOver(), !c.spared);
        // A spared tunnel keeps its monitor; after a dead verdict the monitor stops, as the
        // connected phase has ended.
        EXPECT_EQ(vpn->healthMonitor()->running(), c.spared);
        scheduler.advance(1'000);
        EXPECT_EQ(dials("dead-tunnel-failover"), c.spared ? 0 : 1);
        vpn->dispose();
        scheduler.advance(3'600'000);
    }
}

TEST_F(VpnControllerTest, ADeadVerdictTenSecondsAfterANetworkChangeReconnectsWithoutBudget) {
    build();
    // Healthy for three samples, then two misses: the verdict falls 15 s after connected.
    probeScript = {true, true, true, false, false};
    connectByTap();
    scheduler.advance(5'000);
    feed->change();
    EXPECT_EQ(networkChanges, 1);
    // The change came 5 s after connected and the verdict falls at 15 s, so these 9,999 ms end one
    // millisecond before it, and the next one brings the verdict exactly 10 s after the change.
    scheduler.advance(9'999);
    EXPECT_EQ(dials("dead-tunnel-after-handover"), 0);
    scheduler.advance(1);
    EXPECT_EQ(penalties, 0);
    EXPECT_EQ(vpn->failoversUsed(), 0);
    EXPECT_FALSE(vpn->failingOver());
    scheduler.advance(1'000);
    EXPECT_EQ(dials("dead-tunnel-after-handover"), 1);
}

TEST_F(VpnControllerTest, AnEpisodeFailsOverSevenTimesWithAnUntriedChainMemberElseFour) {
    struct Case {
        const char* name;
        bool untried;
        bool killSwitch;
        int budget;
        VpnState atDeadEnd;
    };
    const Case cases[] = {
        {"untried member", true, false, 7, VpnState::disconnected},
        {"chain exhausted", false, false, 4, VpnState::disconnected},
        {"kill switch keeps the tunnel sealed", false, true, 4, VpnState::connected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpn.reset();
        penalties = 0;
        log.mark(QString::fromLatin1(c.name));
        chainHasUntried = c.untried;
        killSwitch = c.killSwitch;
        build();
        probeDefault = false;
        connectByTap();
        // Each round: two misses (6 s), tear-down and 1 s wait, 1 s until the poll.
        scheduler.advance(c.budget * 8'000 + 6'000);
        // Seven rounds take 56 s and four take 32 s; the extra 6 s bring two more misses, which
        // find the budget spent.
        EXPECT_EQ(penalties, c.budget);
        EXPECT_EQ(dials("dead-tunnel-failover"), c.budget);
        EXPECT_TRUE(vpn->deadEnd());
        EXPECT_EQ(vpn->lastError(), QStringLiteral("tunnel unreachable"));
        // With the kill switch the dead tunnel is kept up, so the state stays connected although
        // deadEnd and lastError are set.
        EXPECT_EQ(vpn->state(), c.atDeadEnd);
        // A minute later the retry: a re-dial, or with the kill switch a silent reconnect of
        // the sealed tunnel.
        scheduler.advance(61'000);
        EXPECT_EQ(dials(c.killSwitch ? "dead-end-retry-while-sealed" : "dead-end-retry"), 1);
        vpn->dispose();
        scheduler.advance(3'600'000);
    }
}

TEST_F(VpnControllerTest, AHealthyConfirmedProbeStartsANewEpisode) {
    build();
    probeScript = {false, false};
    connectByTap();
    scheduler.advance(8'000);
    // The verdict at 6 s, the dial at 7 s and the poll at 8 s brought the tunnel back, but being
    // connected does not end the episode; a healthy probe does.
    EXPECT_EQ(vpn->failoversUsed(), 1);
    EXPECT_TRUE(vpn->failingOver());
    // Reconnected; the next probe succeeds with payload proven.
    scheduler.advance(4'000);
    EXPECT_EQ(vpn->failoversUsed(), 0);
    EXPECT_FALSE(vpn->failingOver());
}

// ---- drops --------------------------------------------------------------------------------

TEST_F(VpnControllerTest, ADropReconnects500msLaterAtMostFourTimesPerEpisode) {
    // Without probes no healthy sample can start a new episode, so the four reconnects are not
    // refilled between drops.
    build({.probe = false, .failover = true});
    connectByTap();
    for (int drop = 1; drop <= 5; ++drop) {
        SCOPED_TRACE(drop);
        serviceSays("disconnected");
        scheduler.advance(1'000); // the poll notices
        EXPECT_EQ(vpn->state(), VpnState::disconnected);
        const Millis noticed = scheduler.now();
        const int startsBefore = startCalls();
        // The service answers again before the reconnect is due, so the dial 500 ms after the drop
        // was noticed succeeds.
        serviceSays("connected");
        scheduler.advance(499);
        EXPECT_EQ(startCalls(), startsBefore);
        scheduler.advance(1);
        if (drop <= 4) {
            EXPECT_EQ(startTimes().back(), noticed + 500);
            EXPECT_EQ(
                count(
                    QStringLiteral("tunnel: dropped on its own — silent reconnect %1/4").arg(drop)),
                1);
            scheduler.advance(1'000);
            EXPECT_EQ(vpn->state(), VpnState::connected);
        } else {
            // The budget is spent, the user still wants the tunnel: the dead-end schedule.
            EXPECT_EQ(startCalls(), startsBefore);
            EXPECT_TRUE(vpn->deadEnd());
            EXPECT_EQ(count(QStringLiteral("tunnel: dropped on its own again and this "
                                           "episode's 4 silent reconnects are spent — retrying "
                                           "on the dead-end schedule")),
                      1);
            // 500 ms of the minute have passed since the drop was noticed, so this ends at 59.5 s
            // and the next 500 ms reach the retry at 60 s. The service says connected all the
            // while, and the controller does not take it up.
            scheduler.advance(59'000);
            EXPECT_EQ(startCalls(), startsBefore);
            EXPECT_EQ(vpn->state(), VpnState::disconnected);
            scheduler.advance(500);
            EXPECT_EQ(dials("dead-end-retry"), 1);
        }
    }
    EXPECT_EQ(dials("passive-reconnect"), 4);
}

TEST_F(VpnControllerTest, AServiceThatReportsDisconnectedDuringAUserDialEndsIt7sLater) {
    struct Case {
        const char* name;
        std::optional<Millis> comesUpAt;
    };
    for (const Case& c : {Case{"stays down", std::nullopt}, Case{"comes up at 5 s", 5'000}}) {
        SCOPED_TRACE(c.name);
        vpn.reset();
        log.mark(QString::fromLatin1(c.name));
        build();
        const Millis t0 = scheduler.now();
        serviceSays("disconnected");
        vpn->toggle();
        scheduler.advance(1'000); // the first poll reads disconnected
        EXPECT_EQ(vpn->state(), VpnState::connecting);
        if (c.comesUpAt) {
            // Stops 1 ms short of comesUpAt: the service changes at 4,999 ms and the poll at 5,000
            // ms reads it.
            scheduler.advance(*c.comesUpAt - 1'000 - 1);
            serviceSays("connected");
        }
        // The first poll at 1,000 ms starts the 7 s, so they end at 8,000 ms. This goes to 1 ms
        // before that from wherever the case stands.
        scheduler.advance(t0 + 7'999 - scheduler.now());
        EXPECT_EQ(vpn->state(), c.comesUpAt ? VpnState::connected : VpnState::connecting);
        scheduler.advance(1);
        if (c.comesUpAt) {
            EXPECT_EQ(vpn->state(), VpnState::connected);
            EXPECT_EQ(count(QStringLiteral("attempt FAILED")), 0);
        } else {
            EXPECT_EQ(vpn->state(), VpnState::disconnected);
            EXPECT_TRUE(vpn->deadEnd());
            EXPECT_EQ(count(QStringLiteral("tunnel: attempt FAILED — still down 7s after the "
                                           "native drop (connect_failed)")),
                      1);
        }
        vpn->dispose();
        scheduler.advance(3'600'000);
    }
}

// ---- dead end -----------------------------------------------------------------------------

TEST_F(VpnControllerTest, DeadEndRetriesFollowTheScheduleUntilATapCancelsThem) {
    // Without failover the three failed tries of the tap lead straight to the dead end at 2.4 s.
    build({.probe = false, .failover = false});
    startFailsWith("engine_failed", "engine refused");
    vpn->toggle();
    scheduler.advance(2'400);
    ASSERT_TRUE(vpn->deadEnd());
    scheduler.advance(60'000 + 120'000 + 300'000 + 900'000 + 1'800'000 + 1'800'000);
    std::vector<Millis> gaps;
    const auto times = startTimes();
    // The first three starts belong to the tap. From the fourth on each start is a retry, and the
    // gap to the start before it is the schedule's step; the last step, 30 minutes, repeats.
    for (std::size_t i = 3; i < times.size(); ++i)
        gaps.push_back(times[i] - times[i - 1]);
    EXPECT_EQ(gaps, (std::vector<Millis>{60'000, 120'000, 300'000, 900'000, 1'800'000, 1'800'000}));
    EXPECT_EQ(dials("dead-end-retry"), 6);

    // The service works again; the person taps: the retries are over.
    scheduler.advance(600'000);
    // Ten minutes into a 30-minute wait, so the next retry is still armed when the tap comes; two
    // hours later it must not have fired.
    channel.setDefault(QStringLiteral("start"), FakeTunnelChannel::success());
    serviceSays("connected");
    vpn->toggle();
    scheduler.advance(1'000);
    EXPECT_EQ(vpn->state(), VpnState::connected);
    EXPECT_FALSE(vpn->deadEnd());
    scheduler.advance(7'200'000);
    EXPECT_EQ(dials("dead-end-retry"), 6);
}

// ---- usage and lifetime -------------------------------------------------------------------

TEST_F(VpnControllerTest, UsageIsRecordedAsDeltasFromTheFirstSampleOfEachDial) {
    build({.probe = false, .failover = true});
    engineCounters(5'000, 1'000);
    connectByTap(); // baseline 6,000 / 5,000
    engineCounters(7'000, 1'500);
    scheduler.advance(1'000);
    engineCounters(7'000, 1'500);
    scheduler.advance(1'000); // nothing new: not recorded
    engineCounters(100, 0);   // the engine restarted: the counter went backwards
    scheduler.advance(1'000);
    engineCounters(600, 100);
    scheduler.advance(1'000);
    using Delta = std::pair<std::int64_t, std::int64_t>;
    // Each pair is total bytes, then received bytes. 8,500 - 6,000 and 7,000 - 5,000 give the
    // first. The fall to 100 records nothing and becomes the new baseline, so 700 - 100 and 600 -
    // 100 give the second.
    EXPECT_EQ(usage, (std::vector<Delta>{{2'500, 2'000}, {600, 500}}));
}

TEST_F(VpnControllerTest, AMissingCollaboratorOrAProbeWithoutItsCadenceIsRefused) {
    // Builds a new set for each attempt, since it owns the bridge and the network monitor and is
    // moved into create. As it stands the probe has an interval but no grace period, which is the
    // first refusal below.
    const auto collaborators = [this] {
        return VpnController::Collaborators{
            .scheduler = scheduler,
            .log = log,
            .dialFlags = dialFlags,
            .bridge = std::make_unique<WindowsTunnelBridge>(
                WindowsTunnelBridge::Deps{scheduler, channel, links, remote, lookups, deployment,
                                          groupTrace, log, random, nullptr, nullptr}),
            .networkMonitor = std::make_unique<FakeNetworkFeed>(),
            .health = VpnController::HealthProbe{[]() -> QCoro::Task<bool> { co_return true; },
                                                 [] { return true; }, 3'000, std::nullopt},
            .recordUsage = [](std::int64_t, std::int64_t) {},
            .onBeforeFailover = [] {},
            .onUserConnect = [] {},
            .onSettingConnect = [] {},
            .onNetworkChanged = [] {},
            .onChainHasUntried = [] { return false; },
            .killSwitchEnabled = [] { return false; },
            .probeRxBytes = [] { return std::int64_t{0}; },
            .readConnectIntent = [] { return false; },
            .writeConnectIntent = [](bool) {},
            .failoverEnabled = [] { return true; },
        };
    };
    const auto made = VpnController::create(collaborators());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), QString::fromLatin1(VpnController::kProbeNeedsCadence));

    auto withoutFailover = collaborators();
    // The grace period is filled in so that the empty callback is the one thing left to refuse.
    withoutFailover.health->gracePeriod = 3'000;
    withoutFailover.onBeforeFailover = {};
    const auto refused = VpnController::create(std::move(withoutFailover));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), QStringLiteral("a VpnController needs onBeforeFailover"));

    auto complete = collaborators();
    complete.health->gracePeriod = 3'000;
    EXPECT_TRUE(VpnController::create(std::move(complete)));
}

TEST_F(VpnControllerTest, DestroyedWithADialAReconnectAndAProbeInFlightThenTimeAdvances) {
    build();
    probeTakes = 10'000;
    connectByTap();
    scheduler.advance(3'500); // a probe is in flight
    ASSERT_TRUE(vpn->healthMonitor()->inFlight());
    links.held = true;
    vpn->reconnect(QStringLiteral("cdn-mode-flipped"));
    scheduler.advance(1'000); // the reconnect's dial waits for its link
    ASSERT_EQ(vpn->dialsInFlight(), 1);
    vpn->switchNode(ServerNode{QStringLiteral("de-1"), {}, {}, {}, 0}); // queued behind it
    // Taken after the switch has been queued, so the count covers what was sent while the
    // controller lived. The released link, the sleeping probe and the queued switch then come due
    // without it and may send nothing more.
    const int callsBefore = static_cast<int>(channel.calls().size());
    vpn.reset();
    links.releaseAll();
    scheduler.advance(3'600'000);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    EXPECT_EQ(static_cast<int>(channel.calls().size()), callsBefore);
}

} // namespace
} // namespace velk
