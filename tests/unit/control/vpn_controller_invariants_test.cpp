/*
 * Plays short random histories, each against a controller of its own, and checks after every step
 * that what it shows, dials, stores and logs still agrees with its phase. A run draws its settings
 * and events from one seeded generator, takes a snapshot of the world's counters, applies an event
 * and judges what was added since. The first broken rule ends the run and is returned with the
 * trail of events; otherwise the controller is disposed of and must stay silent. Adding, removing
 * or reordering a draw changes what a seed plays.
 */
#include "controller_fixture.h"

#include <QRegularExpression>
#include <random>
#include <sstream>

namespace velk {
namespace {

using test_support::ControllerWorld;

// The values index the table in nameOf, so a new event needs its name at the same position there,
// and a weight and a case to be played at all.
enum class Event {
    Tap,
    SyncStatus,
    SwitchNode,
    SelectAuto,
    Reconnect,
    ConnectBySetting,
    RestoreIntent,
    ServiceState,
    StartReplies,
    HoldStop,
    HoldLinks,
    ProbeVerdicts,
    NetworkChange,
    Suspension,
    Traffic,
    Advance,
    Dispose,
};

const char* nameOf(Event e) {
    static const char* names[] = {"tap",           "syncStatus", "switchNode",
                                  "selectAuto",    "reconnect",  "connectBySetting",
                                  "restoreIntent", "service",    "startReplies",
                                  "holdStop",      "holdLinks",  "probes",
                                  "networkChange", "suspension", "traffic",
                                  "advance",       "dispose"};
    return names[static_cast<int>(e)];
}

// One seeded run: random requests, service reports, probe verdicts, network changes and
// suspensions, with the controller's promises checked after every step.
class RandomRun : public ControllerWorld {
public:
    explicit RandomRun(std::uint64_t seed)
        : m_random(seed) {}

    // Empty when every invariant held; else what broke, with the steps that led there.
    std::string play(int steps) {
        storedIntent = pick(2) == 0;
        chainHasUntried = pick(2) == 0;
        killSwitch = pick(3) == 0;
        build({.probe = true, .failover = pick(4) != 0});
        for (int i = 0; i < steps && m_failure.empty(); ++i)
            step();
        if (m_failure.empty() && !vpn->isDisposed())
            disposeNow();
        // Two hours outlast the longest scheduled retry of a dead end, 30 minutes, so a timer that
        // survived dispose would have fired by then.
        if (m_failure.empty())
            checkQuietAfterDispose(2 * 3'600'000);
        releaseEverything();
        return m_failure;
    }

private:
    // Gives 0 to n - 1, so n must be positive. The engine's output is fixed by the standard while
    // the library distributions are not, so the plain remainder makes a seed replay the same with
    // another standard library.
    int pick(int n) { return static_cast<int>(m_random() % static_cast<std::uint64_t>(n)); }

    Event nextEvent() {
        // Advancing time is what lets timers, polls and probes play out.
        static const std::pair<Event, int> weights[] = {
            {Event::Tap, 10},          {Event::SyncStatus, 3},   {Event::SwitchNode, 3},
            {Event::SelectAuto, 2},    {Event::Reconnect, 3},    {Event::ConnectBySetting, 2},
            {Event::RestoreIntent, 2}, {Event::ServiceState, 8}, {Event::StartReplies, 5},
            {Event::HoldStop, 2},      {Event::HoldLinks, 2},    {Event::ProbeVerdicts, 6},
            {Event::NetworkChange, 3}, {Event::Suspension, 2},   {Event::Traffic, 4},
            {Event::Advance, 30},      {Event::Dispose, 1},
        };
        int total = 0;
        for (const auto& [event, weight] : weights)
            total += weight;
        // The weights add up to 88, so roll is 0 to 87. A roll of 12 passes Tap, drops to 2 and
        // lands in SyncStatus's 3. Advance gets 30 in 88, and the return after the loop is never
        // reached.
        int roll = pick(total);
        for (const auto& [event, weight] : weights) {
            if (roll < weight)
                return event;
            roll -= weight;
        }
        return Event::Advance;
    }

    void step() {
        const Event event = nextEvent();
        // Written before the event runs, so that a failure's trail ends with the step that caused
        // it.
        m_trail << nameOf(event) << '@' << scheduler.now() << ' ';
        // Read before the event: the step that disposes still goes through the checks for a live
        // controller, and the silence rule starts with the next one.
        const bool disposed = vpn->isDisposed();
        const VpnState before = vpn->state();
        const std::size_t statesBefore = states.size();
        const std::size_t nativeBefore = nativeReports.size();
        const std::size_t writesBefore = intentWrites.size();
        const qsizetype askedBefore = links.asked.size();
        const int userDialsBefore = userConnects + settingConnects;
        const int notificationsBefore = notifications;
        const QString logBefore = disposed ? log.dump() : QString();
        const std::size_t callsBefore = channel.calls().size();
        const int probesBefore = probeCalls;

        apply(event);
        // After dispose, events may still move the fakes, but the controller may not notify, log,
        // write the intent, call the channel or probe.
        if (disposed) {
            if (notifications != notificationsBefore || controllerLinesSince(logBefore) ||
                intentWrites.size() != writesBefore || channel.calls().size() != callsBefore ||
                probeCalls != probesBefore)
                fail("something ran after dispose");
            return;
        }

        if (vpn->dialsInFlight() > 1)
            fail("two dials in flight");
        // The screens re-read on every notification, so the last one must have shown the
        // state the phase gives now.
        const VpnState shownLast = states.empty() ? VpnState::disconnected : states.back();
        if (shownLast != vpn->state())
            fail("the phase changed what the screens show without telling them");
        if (vpn->state() != connection::shownState(vpn->phase()))
            fail("the state the screens read is not the phase's");
        // What a phase owns ends with it.
        if (vpn->healthMonitor()->running() &&
            !std::holds_alternative<connection::Connected>(vpn->phase()))
            fail("the health monitor outlived the connected phase");
        if (std::holds_alternative<connection::Idle>(vpn->phase()) && !vpn->dialsInFlight() &&
            (vpn->deadEnd() || vpn->failingOver() || vpn->reconnecting()))
            fail("an idle controller still shows an episode");

        // Looks only at reports that arrived in this step; an older connected report does not
        // justify a new change.
        auto sawNative = [&](VpnState s) {
            return std::find(nativeReports.begin() + static_cast<std::ptrdiff_t>(nativeBefore),
                             nativeReports.end(), s) != nativeReports.end();
        };
        const bool dialStarted = links.asked.size() > askedBefore;
        VpnState previous = before;
        for (std::size_t i = statesBefore; i < states.size(); ++i) {
            const VpnState next = states[i];
            // A notification can repeat the state it gave before, so only real changes are judged;
            // several may occur in one step when time advances far.
            if (next == previous)
                continue;
            if (next == VpnState::connected && !sawNative(VpnState::connected))
                fail("connected without the service saying so");
            if (next == VpnState::connecting && !dialStarted && !sawNative(VpnState::connecting))
                fail("connecting without a dial or a native report");
            previous = next;
        }

        // Dials that come through neither callback, such as the restore at launch, leave these
        // counters alone and so may not set the intent by themselves.
        const bool userDialStarted = userConnects + settingConnects > userDialsBefore;
        for (std::size_t i = writesBefore; i < intentWrites.size(); ++i) {
            if (intentWrites[i] && !userDialStarted && !sawNative(VpnState::connected))
                fail("intent set without a user dial or a native connected");
            if (!intentWrites[i] && event != Event::Tap)
                fail("intent cleared by something other than a stop tap");
        }
    }

    void apply(Event event) {
        static const char* nodes[] = {"de-1", "nl-2", "grp:eu"};
        switch (event) {
        case Event::Tap:
            vpn->toggle();
            break;
        case Event::SyncStatus:
            vpn->syncStatus();
            break;
        case Event::SwitchNode:
            vpn->switchNode(ServerNode{QString::fromLatin1(nodes[pick(3)]), {}, {}, {}, 0});
            break;
        case Event::SelectAuto:
            vpn->selectAuto();
            break;
        case Event::Reconnect:
            vpn->reconnect(QStringLiteral("cdn-mode-flipped"));
            break;
        case Event::ConnectBySetting:
            vpn->connectBySetting();
            break;
        case Event::RestoreIntent:
            vpn->restoreConnectIntent();
            break;
        case Event::ServiceState: {
            static const char* states[] = {"connected", "disconnected", "connecting"};
            serviceSays(states[pick(3)]);
            break;
        }
        // Changes how the service answers start: success after 0, 700 or 1,400 ms, a failure, one
        // to five stopping replies, a missing service (1 in 20), calls left hanging, or hanging
        // calls released.
        case Event::StartReplies:
            switch (pick(5)) {
            case 0:
                channel.setDefault(QStringLiteral("start"), FakeTunnelChannel::success(),
                                   pick(3) * 700);
                break;
            case 1:
                startFailsWith("engine_failed", "engine refused");
                break;
            case 2:
                channel.queueRepeated(QStringLiteral("start"),
                                      FakeTunnelChannel::error(QStringLiteral("stopping")),
                                      1 + pick(5));
                break;
            case 3:
                if (pick(4) == 0)
                    startFailsWith("service_missing", "no service");
                else
                    channel.hold(QStringLiteral("start"));
                break;
            default:
                channel.unhold(QStringLiteral("start"));
                while (channel.release(QStringLiteral("start"), FakeTunnelChannel::success())) {
                }
                break;
            }
            break;
        case Event::HoldStop:
            if (pick(2) == 0) {
                channel.hold(QStringLiteral("stop"));
            } else {
                channel.unhold(QStringLiteral("stop"));
                while (channel.release(QStringLiteral("stop"), FakeTunnelChannel::success())) {
                }
            }
            break;
        case Event::HoldLinks:
            links.held = pick(2) == 0;
            if (!links.held)
                links.releaseAll();
            break;
        case Event::ProbeVerdicts:
            for (int i = pick(4); i >= 0; --i)
                probeScript.push_back(pick(3) == 0);
            probeTakes = pick(3) == 0 ? pick(40) * 1'000 : 0;
            healthConfirmed = pick(3) != 0;
            break;
        case Event::NetworkChange:
            feed->change();
            break;
        case Event::Suspension:
            // Moves the wall clock alone, by 0 to 119 s, so no timer runs: the controller sees a
            // gap as after a suspension.
            scheduler.jumpWallClock(pick(120) * 1'000);
            break;
        case Event::Traffic:
            // The total does not shrink, as with an engine that keeps running; probe bytes are
            // added in about half of these events, so some traffic is real and some the probes'
            // own.
            m_rx += pick(200'000);
            probeRx += pick(2) == 0 ? pick(70'000) : 0;
            engineCounters(m_rx, m_rx / 4);
            break;
        case Event::Advance:
            // Now and then long enough for dead-end retries (60 s and more).
            scheduler.advance(pick(8) == 0 ? pick(200'000) : pick(12'000));
            break;
        case Event::Dispose:
            // The run goes on after this, with the remaining events applied to a disposed
            // controller.
            disposeNow();
            checkQuietAfterDispose(0);
            break;
        }
    }

    // What the test held back is answered, so no coroutine is left suspended for ever.
    void releaseEverything() {
        // Links go first because a released dial can go on to call start, which the loop then
        // answers. The final hour lets delayed work run out while the world still exists.
        links.held = false;
        links.releaseAll();
        for (const QString& method : {QStringLiteral("start"), QStringLiteral("stop")}) {
            channel.unhold(method);
            while (channel.release(method, FakeTunnelChannel::success())) {
            }
        }
        scheduler.advance(3'600'000);
    }

    void disposeNow() {
        vpn->dispose();
        if (!feed->disposed || !bridgePtr->isDisposed())
            fail("dispose left the bridge or the network monitor running");
        if (vpn->healthMonitor()->running())
            fail("dispose left the health monitor running");
    }

    // After dispose only the test's own delays may still be armed (scripted replies, a probe
    // that takes up to 39 s); once they have run out nothing is left, and nothing of the
    // controller ran.
    void checkQuietAfterDispose(Millis then) {
        const int notificationsBefore = notifications;
        const QString logBefore = log.dump();
        const std::size_t writesBefore = intentWrites.size();
        // At least 45 s, to cover the longest probe of 39 s drawn in ProbeVerdicts; a longer probe
        // there needs a longer wait here, or its own delay is taken for a leftover timer.
        scheduler.advance(std::max<Millis>(then, 45'000));
        if (scheduler.pendingTimers() != 0)
            fail("a timer is still armed after dispose");
        if (notifications != notificationsBefore || controllerLinesSince(logBefore) ||
            intentWrites.size() != writesBefore)
            fail("a callback ran after dispose");
    }

    // Lines of the controller and its monitor added since the dump `before` was taken. (A
    // staging the bridge had begun may still finish after dispose and log its document.)
    bool controllerLinesSince(const QString& before) const {
        static const QRegularExpression own(
            QStringLiteral("^\\+[0-9.]+s (?:dial:|tunnel:|auto-connect:|probe:)"));
        const QStringList was = before.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList now = log.dump().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Whole lines are compared, time stamp included, and not positions. A folded repeat
        // changes its count, so it also reads as a new line.
        for (const QString& line : now)
            if (!was.contains(line) && own.match(line).hasMatch())
                return true;
        return false;
    }

    void fail(const char* what) {
        // Keeps the first failure; later ones in the same step tend to follow from it.
        if (m_failure.empty())
            m_failure = std::string(what) + " — after: " + m_trail.str();
    }

    std::mt19937_64 m_random;
    std::int64_t m_rx = 0;
    std::ostringstream m_trail;
    std::string m_failure;
};

TEST(VpnControllerInvariants, HoldAfterEveryStepOfSeededRandomSequences) {
    constexpr std::uint64_t kSequences = 2'000;
    constexpr int kSteps = 30;
    // A new world per seed, so nothing carries over and a failing seed can be replayed alone. In
    // total this plays up to 60,000 steps.
    for (std::uint64_t seed = 1; seed <= kSequences; ++seed) {
        RandomRun run(seed);
        const std::string failure = run.play(kSteps);
        ASSERT_TRUE(failure.empty()) << "seed " << seed << ": " << failure;
    }
}

} // namespace
} // namespace velk
