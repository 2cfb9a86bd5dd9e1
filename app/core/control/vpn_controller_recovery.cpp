// The recovery half of the controller: watchdogs, passive and silent reconnects, failover
// within the episode's budget, the dead end and its retry schedule, dead-tunnel verdicts.
#include "core/control/vpn_controller.h"
#include "core/log/connect_log.h"
#include "core/tunnel/windows_tunnel_bridge.h"

#include <algorithm>
#include <iterator>

namespace velk {

using connection::Connected;
using connection::DeadEnd;
using connection::Dialling;
using connection::DialOrigin;
using connection::Dropped;
using connection::Reconnecting;
using connection::Stopping;

// A dial, a reconnect or a stop that never reached its end within its watchdog.
void VpnController::onConnectWatchdog() {
    if (m_disposed || state() == VpnState::connected)
        return;
    m_stats.reset();
    // A stop that overruns keeps its Stopping phase; just the state shown to the screens turns to
    // disconnected.
    if (auto* stopping = in<Stopping>()) {
        stopping->shown = VpnState::disconnected;
        publish();
        return;
    }
    // After a user stop the late attempt ends in idle, with no error set and no retry schedule.
    if (m_gestures.userStopped) {
        enterIdle();
        publish();
        return;
    }
    m_lastError = refusalOr(kConnectFailed);
    // Idle comes first because endAttemptAsDeadEnd() copies state() into the new phase. A dead end
    // that still read connecting would make onDeadEndRetry() return without arming the next retry.
    // Without connect intent the controller simply stays idle.
    enterIdle();
    publish();
    endAttemptAsDeadEnd();
}

// A user's attempt still down 7 s after the service read disconnected.
void VpnController::onAttemptFailure() {
    if (m_disposed || state() == VpnState::connected)
        return;
    m_stats.reset();
    m_lastError = refusalOr(kConnectFailed);
    m_log.add(QStringLiteral("tunnel: attempt FAILED — still down %1s after the native drop (%2)")
                  .arg(kAttemptFailure / 1000)
                  .arg(*m_lastError));
    enterIdle();
    publish();
    endAttemptAsDeadEnd();
}

// Works from connected or connecting, and drops the request while another silent reconnect is in
// flight. The task starts running at the call, so callers such as onDeadTunnel() may ignore what
// it returns.
QCoro::Task<void> VpnController::silentReconnect(QString cause, DialOrigin origin) {
    if (m_disposed || (state() != VpnState::connected && state() != VpnState::connecting) ||
        silentInFlight())
        co_return;
    auto reconnecting = failOver(std::move(cause), origin);
    co_await std::move(reconnecting);
}

// Not a coroutine: it decides at once, and the chain runs the tear-down and the next dial.
QCoro::Task<void> VpnController::failOver(QString cause, DialOrigin origin) {
    origin.silent = true;
    origin.reconnect = true;
    // deadEnd() and state() are evaluated before become() replaces the phase, so Reconnecting
    // inherits what the old phase showed.
    Reconnecting& r = become<Reconnecting>(m_scheduler, origin, deadEnd(), state());
    r.watchdog.start(kConnectWatchdog, [this] { onConnectWatchdog(); });
    // nodeId() is read when the chain reaches this operation, not when it is queued, so a node
    // changed in the meantime is the one dialled.
    return serializeOp(
        [this, cause] { return tearDownAndDial(nodeId(), cause, DialOrigin{.silent = true}); });
}

void VpnController::schedulePassiveReconnect(bool failingOver) {
    // The counter goes from 0 to 4, so four drops get a quick reconnect and the fifth goes to the
    // dead end. onHealthy() resets it.
    if (m_budget.passiveReconnects >= kPassiveReconnectsPerEpisode) {
        // The user still wants the tunnel: the slow schedule keeps trying.
        m_lastError = refusalOr(kConnectFailed);
        enterIdle();
        endAttemptAsDeadEnd("tunnel: dropped on its own again and this episode's 4 silent "
                            "reconnects are spent — retrying on the dead-end schedule");
        return;
    }
    ++m_budget.passiveReconnects;
    m_log.add(QStringLiteral("tunnel: dropped on its own — silent reconnect %1/%2")
                  .arg(m_budget.passiveReconnects)
                  .arg(kPassiveReconnectsPerEpisode));
    Dropped& dropped = become<Dropped>(m_scheduler, failingOver);
    dropped.reconnectDue.start(kPassiveReconnectDelay, [this] { passiveReconnectNow(); });
}

void VpnController::passiveReconnectNow() {
    if (m_disposed || state() == VpnState::connected)
        return;
    // Both values are taken now, because the phase and the node may have changed by the time the
    // chain runs the dial.
    const bool wasFailingOver = failingOver();
    const QString id = nodeId();
    serializeOp([this, id, wasFailingOver] { return passiveDial(id, wasFailingOver); });
}

// Evaluated afresh at each check, so the limit can shrink mid-episode: with 5 failovers used, 5 <
// 7 allows another while untried entries remain, but 5 < 4 refuses once they run out.
int VpnController::failoverBudget() const {
    return m_c.onChainHasUntried() ? kFailoverBudgetWithUntried : kFailoverBudget;
}

bool VpnController::failoverAllowed() const {
    return m_budget.failoversUsed < failoverBudget() && m_c.failoverEnabled();
}

void VpnController::endAttemptAsDeadEnd(const char* line) {
    // A repeated call must not replace an existing dead end: that would drop its running timer and
    // move the schedule on a step.
    if (m_disposed || !connectIntent() || deadEnd())
        return;
    become<DeadEnd>(m_scheduler, false, state());
    m_log.add(QString::fromUtf8(line));
    armDeadEndRetry();
}

void VpnController::armDeadEndRetry() {
    auto* dead = in<DeadEnd>();
    if (dead == nullptr || !connectIntent())
        return;
    const auto steps = static_cast<int>(std::size(kDeadEndSchedule));
    // Steps 0 to 4 wait 1, 2, 5, 15 and 30 minutes. The step keeps counting past the table, and
    // the clamp holds the delay at 30 minutes: step 7 gives min(7, 4) = 4.
    const Millis delay = kDeadEndSchedule[std::min(m_budget.deadEndStep, steps - 1)];
    ++m_budget.deadEndStep;
    dead->retry.start(delay, [this] { onDeadEndRetry(); });
}

void VpnController::onDeadEndRetry() {
    if (m_disposed || !in<DeadEnd>() || !connectIntent() || state() == VpnState::connecting)
        return;
    // A busy chain postpones the retry rather than queueing behind it, and the postponement also
    // uses up a step of the schedule.
    if (m_opRunning) {
        armDeadEndRetry();
        return;
    }
    // Connected within a dead end means the tunnel was left up, so it needs a tear-down before the
    // new dial.
    if (state() == VpnState::connected) {
        sealedRetry();
        return;
    }
    // Through the chain as well, so that no later request can dial beside this one.
    const QString id = nodeId();
    serializeOp([this, id] { return dial(id, QStringLiteral("dead-end-retry"), DialOrigin{}); });
}

QCoro::Task<void> VpnController::sealedRetry() {
    // The controller can be destroyed during the wait, so the token lives in the coroutine and is
    // tested before any member is touched.
    const LivenessToken alive = m_liveness.token();
    auto reconnecting = silentReconnect(QStringLiteral("dead-end-retry-while-sealed"), {});
    co_await std::move(reconnecting);
    if (alive && !m_disposed && deadEnd())
        armDeadEndRetry();
}

void VpnController::onDeadTunnel() {
    if (m_disposed || state() != VpnState::connected)
        return;
    if (!m_c.failoverEnabled() || m_rx.carriesRealTraffic(m_scheduler.now())) {
        // A tunnel that carries the user's traffic is alive whatever the probes say.
        if (m_monitor)
            m_monitor->start();
        return;
    }
    if (m_budget.failoversUsed < failoverBudget()) {
        // A verdict within 20 s of a network change is put down to the change: the reconnect costs
        // no budget and skips onBeforeFailover(). At 15,000 ms after it the reconnect is free; at
        // exactly 20,000 ms it counts as a failover.
        const bool afterHandover =
            m_lastNetworkChangeAt && m_scheduler.now() - *m_lastNetworkChangeAt < kHandoverWindow;
        DialOrigin origin{.failingOver = failingOver(), .afterHandover = afterHandover};
        if (!afterHandover) {
            ++m_budget.failoversUsed;
            m_c.onBeforeFailover();
            origin.failingOver = true;
            // Marks the current phase so that publish() already shows the failover;
            // silentReconnect() then replaces that phase, and origin carries the flag on.
            if (auto* c = in<Connected>())
                c->failingOver = true;
            publish();
        }
        silentReconnect(afterHandover ? QStringLiteral("dead-tunnel-after-handover")
                                      : QStringLiteral("dead-tunnel-failover"),
                        origin);
        return;
    }
    m_lastError = refusalOr(kTunnelUnreachable);
    // With the kill switch on the tunnel stays up, so traffic stays sealed.
    const bool sealed = m_c.killSwitchEnabled();
    become<DeadEnd>(m_scheduler, sealed, state());
    publish();
    if (!sealed)
        serializeOp([this] { return stopOp(); });
    armDeadEndRetry();
}

void VpnController::onHealthy() {
    // Proven health refills everything at once, so the next dead end starts again at the
    // one-minute step.
    m_budget = Budget{};
    if (auto* c = in<Connected>(); c && c->failingOver) {
        c->failingOver = false;
        publish();
    }
}

void VpnController::onNetworkChange() {
    if (m_disposed)
        return;
    // Recorded even while disconnected, since onDeadTunnel() measures its handover window from
    // here.
    m_lastNetworkChangeAt = m_scheduler.now();
    if (state() == VpnState::connected || state() == VpnState::connecting) {
        m_c.onNetworkChanged();
        cancelPendingReconnect();
    }
}

} // namespace velk
