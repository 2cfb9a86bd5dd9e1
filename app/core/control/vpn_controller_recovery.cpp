// The recovery half of the controller: watchdogs, passive and silent reconnects, failover
// within the episode's budget, the dead end and its retry schedule, dead-tunnel verdicts.
#include "core/control/vpn_controller.h"
#include "core/log/connect_log.h"
#include "core/tunnel/windows_tunnel_bridge.h"

#include <algorithm>
#include <iterator>

namespace velk {

void VpnController::armConnectWatchdog(Millis after) {
    m_watchdogTimer.start(after, [this] { onConnectWatchdog(); });
}

void VpnController::onConnectWatchdog() {
    if (m_disposed || m_state == VpnState::connected)
        return;
    m_attemptFailureTimer.cancel();
    m_attemptUserInitiated = false;
    m_reconnecting = false;
    m_reconnectStartedAt.reset();
    m_stats.reset();
    m_failingOver = false;
    if (!m_stopRequested) {
        const QString reported = bridgeError();
        m_lastError = reported.isEmpty() ? QString::fromLatin1(kConnectFailed) : reported;
    }
    publishState(VpnState::disconnected);
    if (!m_stopRequested)
        endAttemptAsDeadEnd();
}

void VpnController::onAttemptFailure() {
    if (m_disposed || m_state == VpnState::connected || !m_attemptUserInitiated)
        return;
    m_attemptUserInitiated = false;
    m_reconnecting = false;
    m_reconnectStartedAt.reset();
    m_stats.reset();
    m_failingOver = false;
    const QString reported = bridgeError();
    m_lastError = reported.isEmpty() ? QString::fromLatin1(kConnectFailed) : reported;
    m_log.add(QStringLiteral("tunnel: attempt FAILED — still down %1s after the native drop (%2)")
                  .arg(kAttemptFailure / 1000)
                  .arg(*m_lastError));
    publishState(VpnState::disconnected);
    endAttemptAsDeadEnd();
}

QCoro::Task<void> VpnController::silentReconnect(QString cause, bool afterHandover) {
    if (m_disposed || (m_state != VpnState::connected && m_state != VpnState::connecting) ||
        m_silentInFlight)
        co_return;
    const LivenessToken alive = m_liveness.token();
    m_silentInFlight = true;
    m_reconnectAfterHandover = afterHandover;
    m_reconnecting = true;
    m_reconnectStartedAt = m_scheduler.now();
    auto reconnecting = serializeOp([this, cause] { return silentReconnectOp(cause); });
    co_await std::move(reconnecting);
    if (!alive)
        co_return;
    m_silentInFlight = false;
    m_reconnectAfterHandover = false;
}

void VpnController::schedulePassiveReconnect() {
    if (m_passiveReconnects >= kPassiveReconnectsPerEpisode)
        return;
    ++m_passiveReconnects;
    m_log.add(QStringLiteral("tunnel: dropped on its own — silent reconnect %1/%2")
                  .arg(m_passiveReconnects)
                  .arg(kPassiveReconnectsPerEpisode));
    m_pendingReconnectTimer.start(kPassiveReconnectDelay, [this] { passiveReconnectNow(); });
}

void VpnController::passiveReconnectNow() {
    if (m_disposed || m_state == VpnState::connected)
        return;
    const QString id = nodeId();
    serializeOp([this, id] { return passiveDial(id); });
}

void VpnController::cancelPendingReconnect() {
    m_pendingReconnectTimer.cancel();
}

int VpnController::failoverBudget() const {
    bool wider = false;
    if (m_c.onChainHasUntried)
        wider = m_c.onChainHasUntried();
    else if (m_c.onFallbackTransport)
        wider = m_c.onFallbackTransport();
    return wider ? kFailoverBudgetWithUntried : kFailoverBudget;
}

void VpnController::endAttemptAsDeadEnd() {
    if (m_disposed)
        return;
    if (connectIntent() && !m_deadEnd) {
        m_deadEnd = true;
        m_log.add(QStringLiteral("tunnel: the attempt never came up and the chain has nothing "
                                 "left to try — retrying on the dead-end schedule instead of "
                                 "stopping here"));
        armDeadEndRetry();
    }
}

void VpnController::armDeadEndRetry() {
    if (!connectIntent())
        return;
    const auto steps = static_cast<int>(std::size(kDeadEndSchedule));
    const Millis delay = kDeadEndSchedule[std::min(m_deadEndStep, steps - 1)];
    ++m_deadEndStep;
    m_deadEndRetryTimer.start(delay, [this] { onDeadEndRetry(); });
}

void VpnController::onDeadEndRetry() {
    if (m_disposed || !m_deadEnd || !connectIntent() || m_state == VpnState::connecting)
        return;
    if (m_opRunning) {
        armDeadEndRetry();
        return;
    }
    if (m_state == VpnState::connected) {
        sealedRetry();
        return;
    }
    // Through the chain as well, so that no later request can dial beside this one.
    const QString id = nodeId();
    serializeOp([this, id] { return dial(id, QStringLiteral("dead-end-retry"), true, false); });
}

QCoro::Task<void> VpnController::sealedRetry() {
    const LivenessToken alive = m_liveness.token();
    auto reconnecting = silentReconnect(QStringLiteral("dead-end-retry-while-sealed"));
    co_await std::move(reconnecting);
    if (alive && !m_disposed && m_deadEnd)
        armDeadEndRetry();
}

void VpnController::cancelDeadEndRetry() {
    m_deadEndRetryTimer.cancel();
}

void VpnController::onDeadTunnel() {
    if (m_disposed || m_state != VpnState::connected)
        return;
    const bool failoverOff = m_c.failoverEnabled && !m_c.failoverEnabled();
    if (failoverOff || m_rx.carriesRealTraffic(m_scheduler.now())) {
        // A tunnel that carries the user's traffic is alive whatever the probes say.
        if (m_monitor)
            m_monitor->start();
        return;
    }
    if (m_failoversUsed < failoverBudget()) {
        const bool afterHandover =
            m_lastNetworkChangeAt && m_scheduler.now() - *m_lastNetworkChangeAt < kHandoverWindow;
        if (!afterHandover) {
            ++m_failoversUsed;
            if (m_c.onBeforeFailover)
                m_c.onBeforeFailover();
            m_failingOver = true;
            notify();
        }
        silentReconnect(afterHandover ? QStringLiteral("dead-tunnel-after-handover")
                                      : QStringLiteral("dead-tunnel-failover"),
                        afterHandover);
        return;
    }
    const QString reported = bridgeError();
    m_lastError = reported.isEmpty() ? QString::fromLatin1(kTunnelUnreachable) : reported;
    m_deadEnd = true;
    m_failingOver = false;
    notify();
    if (!m_c.killSwitchEnabled || !m_c.killSwitchEnabled())
        serializeOp([this] { return expectedStopOp(); });
    // With the kill switch on the tunnel stays up, so traffic stays sealed.
    armDeadEndRetry();
}

void VpnController::onHealthy() {
    m_failoversUsed = 0;
    m_passiveReconnects = 0;
    m_deadEndStep = 0;
    if (m_failingOver) {
        m_failingOver = false;
        notify();
    }
}

void VpnController::onNetworkChange() {
    if (m_disposed)
        return;
    m_lastNetworkChangeAt = m_scheduler.now();
    if (m_state == VpnState::connected || m_state == VpnState::connecting) {
        if (m_c.onNetworkChanged)
            m_c.onNetworkChanged();
        cancelPendingReconnect();
    }
}

} // namespace velk
