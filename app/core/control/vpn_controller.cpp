#include "core/control/vpn_controller.h"

#include "core/async/tasks.h"
#include "core/log/connect_log.h"
#include "core/state/dial_flags.h"
#include "core/tunnel/windows_tunnel_bridge.h"

#include <algorithm>
#include <utility>

namespace velk {

namespace {

const QString kAuto = QStringLiteral("auto");

} // namespace

Result<std::unique_ptr<VpnController>, QString> VpnController::create(Collaborators collaborators) {
    if (!collaborators.bridge)
        return fail(QStringLiteral("a VpnController needs a bridge"));
    if (collaborators.tunnelProbe &&
        (!collaborators.healthProbeInterval || !collaborators.healthGracePeriod))
        return fail(QString::fromLatin1(kProbeNeedsCadence));
    return std::unique_ptr<VpnController>(new VpnController(std::move(collaborators)));
}

VpnController::VpnController(Collaborators collaborators)
    : m_c(std::move(collaborators))
    , m_scheduler(m_c.scheduler)
    , m_log(m_c.log)
    , m_dialFlags(m_c.dialFlags)
    , m_bridge(std::move(m_c.bridge))
    , m_pendingReconnectTimer(m_scheduler)
    , m_attemptFailureTimer(m_scheduler)
    , m_watchdogTimer(m_scheduler)
    , m_tapGuardTimer(m_scheduler)
    , m_stopGestureTimer(m_scheduler)
    , m_deadEndRetryTimer(m_scheduler)
    , m_tornDown(m_scheduler)
    , m_settle(m_scheduler) {
    m_opTail.complete();
    if (m_c.tunnelProbe) {
        m_monitor = std::make_unique<TunnelHealthMonitor>(TunnelHealthMonitor::Config{
            .scheduler = m_scheduler,
            .probe = m_c.tunnelProbe,
            .onDead = [this] { onDeadTunnel(); },
            .onHealthy = [this] { onHealthy(); },
            .healthConfirmed = m_c.healthConfirmed,
            .interval = *m_c.healthProbeInterval,
            .gracePeriod = *m_c.healthGracePeriod,
            .failureThreshold = 2,
            .onDiscarded =
                [this](Millis gap, Millis took, int discards) {
                    m_log.add(TunnelHealthMonitor::discardedLine(gap, took, discards));
                },
            .onBelieved =
                [this](Millis gap, Millis took) {
                    m_log.add(TunnelHealthMonitor::believedLine(gap, took));
                },
            .wallClock = {},
        });
    }
    connect(m_bridge.get(), &WindowsTunnelBridge::stateStream, this,
            [this](VpnState state) { onNativeState(state); });
    connect(m_bridge.get(), &WindowsTunnelBridge::statsStream, this,
            [this](const VpnStats& sample) { onStats(sample); });
    if (m_c.networkMonitor)
        m_c.networkMonitor->setChangeListener([this] { onNetworkChange(); });
}

VpnController::~VpnController() {
    dispose();
}

// ---- the serialised chain -------------------------------------------------------------

QCoro::Task<void> VpnController::serializeOp(std::function<QCoro::Task<void>()> operation) {
    const LivenessToken alive = m_liveness.token();
    AbortSignal previous = m_opTail;
    AbortSignal mine;
    m_opTail = mine;
    co_await previous;
    if (alive && !m_disposed) {
        m_opRunning = true;
        auto running = operation();
        co_await std::move(running);
        if (alive)
            m_opRunning = false;
    }
    // Whatever happened, the next operation may run.
    mine.complete();
}

QCoro::Task<VpnController::StepResult>
VpnController::runBridgeStep(QCoro::Task<Result<void, TunnelError>> call) {
    Scheduler& scheduler = m_scheduler;
    auto raced = untilAbort(std::move(call), m_abort);
    auto bounded = withTimeout(scheduler, std::move(raced), kBridgeCallLimit);
    const std::optional<std::optional<Result<void, TunnelError>>> answer =
        co_await std::move(bounded);
    if (!answer)
        co_return StepResult{DialOutcome::Failed, QStringLiteral("no answer within 20s")};
    if (!answer->has_value())
        co_return StepResult{DialOutcome::Aborted, {}};
    const Result<void, TunnelError>& result = **answer;
    if (!result.ok())
        co_return StepResult{DialOutcome::Failed, result.error().message};
    co_return StepResult{DialOutcome::Ok, {}};
}

bool VpnController::abandonIfStopped(const char* line) {
    if (!m_stopRequested)
        return false;
    m_log.add(QString::fromUtf8(line));
    m_failingOver = false;
    m_reconnecting = false;
    m_reconnectStartedAt.reset();
    publishState(VpnState::disconnected);
    return true;
}

QCoro::Task<void> VpnController::dial(QString serverId, QString cause, bool tapped,
                                      bool userInitiated) {
    const LivenessToken alive = m_liveness.token();
    if (m_disposed)
        co_return;
    m_dialFlags.dialedThisProcess = true;
    m_lastError.reset();
    if (m_abort.isCompleted())
        m_abort = AbortSignal();
    if (userInitiated)
        m_stopRequested = false;

    m_deadEnd = false;
    m_deadEndRetryTimer.cancel();
    m_attemptFailureTimer.cancel();
    // A watchdog left by an earlier stop must not judge this dial.
    m_watchdogTimer.cancel();
    m_attemptUserInitiated = userInitiated;
    m_rx.reset(probeRxBytes());
    m_usageBaseTotal = 0;
    m_rebaseUsage = true;

    if (userInitiated) {
        setConnectIntent(true);
        m_userStopped = false;
        m_failoversUsed = 0;
        m_passiveReconnects = 0;
        m_deadEndStep = 0;
        if (tapped) {
            if (m_c.onUserConnect)
                m_c.onUserConnect();
        } else if (m_c.onSettingConnect) {
            m_c.onSettingConnect();
        }
    }

    m_log.add(QStringLiteral("dial: ") +
              (cause.isEmpty() ? QStringLiteral("(cause not stated by the caller)") : cause));
    publishState(VpnState::connecting);
    ++m_dialsInFlight;

    QString failure;
    for (int attempt = 0;; ++attempt) {
        auto staging = runBridgeStep(m_bridge->postSession(serverId));
        StepResult step = co_await std::move(staging);
        if (!alive)
            co_return;
        if (m_disposed)
            break;
        if (abandonIfStopped("tunnel: dial abandoned mid-call — the user asked to stop"))
            break;
        if (step.outcome == DialOutcome::Ok) {
            auto starting = runBridgeStep(m_bridge->start());
            step = co_await std::move(starting);
            if (!alive)
                co_return;
            if (m_disposed)
                break;
            if (abandonIfStopped("tunnel: dial abandoned mid-call — the user asked to stop"))
                break;
        }
        if (step.outcome == DialOutcome::Ok) {
            // The native state stream reports connected.
            armConnectWatchdog();
            break;
        }
        if (abandonIfStopped("tunnel: dial abandoned — the user asked to stop"))
            break;
        failure = step.error;

        // A missing service or an unwritable configuration: no retry helps.
        if (bridgeError() == QLatin1String(kReinstallRequired)) {
            m_lastError = QString::fromLatin1(kReinstallRequired);
            m_attemptUserInitiated = false;
            m_attemptFailureTimer.cancel();
            publishState(VpnState::disconnected);
            notify();
            break;
        }

        if (userInitiated && attempt < 2) {
            AbortSignal abort = m_abort;
            auto pause = untilAbort(sleep(m_scheduler, kRetryDelays[attempt]), abort);
            const bool waited = co_await std::move(pause);
            (void)waited;
            if (!alive)
                co_return;
            if (m_disposed)
                break;
            if (abandonIfStopped("tunnel: dial abandoned — the user asked to stop"))
                break;
            continue;
        }

        // Failed for good.
        const QString reported = bridgeError();
        if (m_c.onBeforeFailover && m_failoversUsed < failoverBudget() &&
            (!m_c.failoverEnabled || m_c.failoverEnabled())) {
            ++m_failoversUsed;
            m_c.onBeforeFailover();
            if (!m_reconnectAfterHandover)
                m_failingOver = true;
            notify();
            armConnectWatchdog();
            silentReconnect(m_reconnectAfterHandover ? QStringLiteral("start-threw-after-handover")
                                                     : QStringLiteral("start-threw-escalation"),
                            false);
            break;
        }
        m_reconnecting = false;
        m_reconnectStartedAt.reset();
        m_failingOver = false;
        // The attempt is over: its 7 s drop timer would only report it a second time.
        m_attemptUserInitiated = false;
        m_attemptFailureTimer.cancel();
        m_lastError = reported.isEmpty() ? failure : reported;
        m_log.add(QStringLiteral("tunnel: dial FAILED and the chain has nothing left — ") +
                  (m_lastError->isEmpty() ? QStringLiteral("reason unknown") : *m_lastError));
        publishState(VpnState::disconnected);
        endAttemptAsDeadEnd();
        break;
    }
    --m_dialsInFlight;
}

QCoro::Task<void> VpnController::stopBridge() {
    Scheduler& scheduler = m_scheduler;
    auto raced = untilAbort(m_bridge->stop(), m_disposeSignal);
    // A stop that hangs is given up; a failed one still leaves the bridge disconnected.
    auto bounded = withTimeout(scheduler, std::move(raced), kBridgeCallLimit);
    const auto answer = co_await std::move(bounded);
    (void)answer;
}

QCoro::Task<void> VpnController::awaitTornDown() {
    return m_tornDown.wait(kTornDownWait);
}

QCoro::Task<void> VpnController::settleDelay() {
    return m_settle.wait(kSettleDelay);
}

QCoro::Task<void> VpnController::tearDownAndDial(QString serverId, QString cause,
                                                 bool userInitiated) {
    const LivenessToken alive = m_liveness.token();
    m_rebaseUsage = true;
    auto stopping = stopBridge();
    co_await std::move(stopping);
    if (!alive || m_disposed)
        co_return;
    auto tornDown = awaitTornDown();
    co_await std::move(tornDown);
    if (!alive || m_disposed)
        co_return;
    auto dialing = dial(serverId, cause, true, userInitiated);
    co_await std::move(dialing);
}

QCoro::Task<void> VpnController::expectedStopOp() {
    m_expectedStop = true;
    m_rebaseUsage = true;
    return stopBridge();
}

QCoro::Task<void> VpnController::userStopOp() {
    m_expectedStop = true;
    m_failingOver = false;
    m_rebaseUsage = true;
    return stopBridge();
}

QCoro::Task<void> VpnController::restoreDial(QString serverId) {
    if (m_disposed || m_state != VpnState::disconnected)
        co_return;
    auto dialing = dial(serverId, QStringLiteral("restore-connect-intent"), true, false);
    co_await std::move(dialing);
}

QCoro::Task<void> VpnController::settingDial(QString serverId) {
    if (m_disposed || m_state != VpnState::disconnected)
        co_return;
    if (m_userStopped) {
        m_log.add(QStringLiteral("auto-connect: not dialling — you stopped the VPN"));
        co_return;
    }
    auto dialing = dial(serverId, QStringLiteral("auto-connect-setting"), false, true);
    co_await std::move(dialing);
}

QCoro::Task<void> VpnController::passiveDial(QString serverId) {
    if (m_disposed || m_state == VpnState::connected)
        co_return;
    m_reconnecting = true;
    m_reconnectStartedAt = m_scheduler.now();
    m_rebaseUsage = true;
    auto dialing = dial(serverId, QStringLiteral("passive-reconnect"), true, false);
    co_await std::move(dialing);
}

QCoro::Task<void> VpnController::silentReconnectOp(QString cause) {
    return tearDownAndDial(nodeId(), cause, false);
}

// ---- screens' operations --------------------------------------------------------------

QCoro::Task<void> VpnController::toggle() {
    if (m_disposed)
        co_return;
    if (m_state != VpnState::connected && m_stopGestureActive) {
        armStopGesture();
        m_log.add(QStringLiteral("tunnel: ignoring a tap within 1500ms of the last — reading it "
                                 "as a repeat of the stop, not a request to connect"));
        co_return;
    }
    if (m_state == VpnState::connecting && !m_tapGuardOpen) {
        m_log.add(QStringLiteral("tunnel: ignoring a second tap 1000ms into a dial — reading it "
                                 "as a repeat of the tap that started it, not a stop"));
        co_return;
    }
    if (m_state == VpnState::connecting || m_state == VpnState::connected) {
        stop();
        auto stopping = serializeOp([this] { return userStopOp(); });
        co_await std::move(stopping);
        co_return;
    }
    m_failingOver = false;
    m_stopRequested = false;
    m_stopGestureTimer.cancel();
    m_stopGestureActive = false;
    m_tapGuardOpen = false;
    m_tapGuardTimer.start(kTapGuard, [this] { m_tapGuardOpen = true; });
    const QString id = nodeId();
    auto dialing = serializeOp([this, id] { return dial(id, QStringLiteral("user-tap")); });
    co_await std::move(dialing);
}

void VpnController::stop() {
    m_tapGuardTimer.cancel();
    m_tapGuardOpen = true;
    cancelPendingReconnect();
    cancelDeadEndRetry();
    setConnectIntent(false);
    m_userStopped = true;
    m_lateConnectStopped = false;
    armStopGesture();
    m_stopRequested = true;
    m_attemptUserInitiated = false;
    m_attemptFailureTimer.cancel();
    m_reconnecting = false;
    m_reconnectStartedAt.reset();
    armConnectWatchdog(kStopWatchdog);
    // Last: a dial waiting on the bridge wakes up here and abandons.
    m_abort.complete();
}

// Not a coroutine: g++ 12 destroys an aggregate argument of a coroutine twice.
QCoro::Task<void> VpnController::switchNode(const ServerNode& node) {
    if (m_disposed)
        return done();
    m_node = node;
    if (m_state != VpnState::connected && m_state != VpnState::connecting) {
        notify();
        return done();
    }
    cancelPendingReconnect();
    const QString id = node.id;
    return serializeOp(
        [this, id] { return tearDownAndDial(id, QStringLiteral("switch-node"), true); });
}

QCoro::Task<void> VpnController::selectAuto() {
    if (m_disposed)
        co_return;
    m_node.reset();
    if (m_state != VpnState::connected && m_state != VpnState::connecting) {
        notify();
        co_return;
    }
    cancelPendingReconnect();
    co_await serializeOp(
        [this] { return tearDownAndDial(kAuto, QStringLiteral("select-auto"), true); });
}

QCoro::Task<void> VpnController::reconnect(const QString& cause) {
    if (m_disposed || (m_state != VpnState::connected && m_state != VpnState::connecting))
        return done();
    cancelPendingReconnect();
    const QString id = nodeId();
    return serializeOp([this, id, cause] { return tearDownAndDial(id, cause, false); });
}

QCoro::Task<void> VpnController::done() {
    co_return;
}

QCoro::Task<void> VpnController::connectBySetting() {
    if (m_disposed)
        co_return;
    auto dialing = serializeOp([this] { return settingDial(nodeId()); });
    co_await std::move(dialing);
}

QCoro::Task<void> VpnController::restoreConnectIntent() {
    if (m_disposed || m_restoreTried)
        co_return;
    m_restoreTried = true;
    if (!connectIntent() || m_state == VpnState::connected || m_state == VpnState::connecting)
        co_return;
    const LivenessToken alive = m_liveness.token();
    auto sync = syncStatus();
    co_await std::move(sync);
    if (!alive || m_disposed)
        co_return;
    if (m_state == VpnState::disconnected) {
        auto settle = settleDelay();
        co_await std::move(settle);
        if (!alive || m_disposed)
            co_return;
    }
    if (m_state != VpnState::disconnected || m_opRunning || m_silentInFlight || m_deadEnd ||
        m_deadEndRetryTimer.isActive())
        co_return;
    auto dialing = serializeOp([this] { return restoreDial(nodeId()); });
    co_await std::move(dialing);
}

QCoro::Task<void> VpnController::syncStatus() {
    if (m_disposed)
        co_return;
    if (m_usageBaseTotal == 0)
        m_rebaseUsage = true;
    auto refresh = untilAbort(m_bridge->refreshStatus(), m_disposeSignal);
    const bool refreshed = co_await std::move(refresh);
    (void)refreshed;
}

bool VpnController::connectIntent() const {
    if (m_intentCache)
        return *m_intentCache;
    return m_c.readConnectIntent ? m_c.readConnectIntent() : false;
}

void VpnController::setConnectIntent(bool value) {
    if (!m_intentCache)
        m_intentCache = m_c.readConnectIntent ? m_c.readConnectIntent() : false;
    if (*m_intentCache == value)
        return;
    m_intentCache = value;
    if (m_c.writeConnectIntent)
        m_c.writeConnectIntent(value);
}

void VpnController::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    if (m_monitor)
        m_monitor->stop();
    m_pendingReconnectTimer.cancel();
    m_attemptFailureTimer.cancel();
    m_watchdogTimer.cancel();
    m_tapGuardTimer.cancel();
    m_stopGestureTimer.cancel();
    m_deadEndRetryTimer.cancel();
    m_tornDown.cancel();
    m_settle.cancel();
    disconnect(m_bridge.get(), nullptr, this, nullptr);
    if (m_c.networkMonitor)
        m_c.networkMonitor->setChangeListener({});
    // Every wait of a dial or an operation ends now; each sees the flag and returns.
    m_abort.complete();
    m_disposeSignal.complete();
    m_bridge->dispose();
    if (m_c.networkMonitor)
        m_c.networkMonitor->dispose();
}

// ---- small helpers ---------------------------------------------------------------------

void VpnController::publishState(VpnState state) {
    if (m_disposed)
        return;
    m_state = state;
    Q_EMIT changed();
}

void VpnController::notify() {
    if (!m_disposed)
        Q_EMIT changed();
}

void VpnController::armStopGesture() {
    m_stopGestureActive = true;
    m_stopGestureTimer.start(kStopGesture, [this] { m_stopGestureActive = false; });
}

QString VpnController::nodeId() const {
    return m_node ? m_node->id : kAuto;
}

QString VpnController::bridgeError() const {
    return m_bridge->lastError().value_or(QString());
}

std::int64_t VpnController::probeRxBytes() const {
    return m_c.probeRxBytes ? m_c.probeRxBytes() : 0;
}

// ---- the bridge's streams ---------------------------------------------------------------

void VpnController::onNativeState(VpnState s) {
    if (m_disposed)
        return;
    const QString e = bridgeError();
    if (!m_lastNativeState || s != *m_lastNativeState || e != m_lastNativeError) {
        m_lastNativeState = s;
        m_lastNativeError = e;
        QString line = QStringLiteral("tunnel: native says ") + vpnStateName(s);
        if (!e.isEmpty())
            line += QStringLiteral(" (") + e + QLatin1Char(')');
        m_log.add(line);
        if (s == VpnState::connected && !m_dialFlags.dialedThisProcess)
            m_dialFlags.adoptedLiveTunnel = true;
    }
    if (s != VpnState::connecting)
        m_watchdogTimer.cancel();

    if (s == VpnState::disconnected) {
        if (m_monitor)
            m_monitor->stop();
        const bool freshReconnect = m_reconnecting && m_reconnectStartedAt &&
                                    m_scheduler.now() - *m_reconnectStartedAt <= kFreshReconnect;
        if (freshReconnect) {
            // The tear-down of the app's own reconnect.
            if (m_state == VpnState::connecting)
                armConnectWatchdog();
        } else if (m_attemptUserInitiated && !m_stopRequested) {
            // The engine may still come up.
            if (!m_attemptFailureTimer.isActive())
                m_attemptFailureTimer.start(kAttemptFailure, [this] { onAttemptFailure(); });
            return;
        } else if (m_dialsInFlight > 0 && !m_stopRequested) {
            // The bridge reports its own failed start; the dial waiting on that start decides
            // (failover or dead end), and failover needs the state still connecting.
            return;
        } else {
            const bool expected = std::exchange(m_expectedStop, false);
            m_reconnecting = false;
            m_reconnectStartedAt.reset();
            if (!m_deadEnd)
                m_lastError.reset();
            m_attemptUserInitiated = false;
            m_stats.reset();
            if (m_state == VpnState::connected && !expected && !m_opRunning)
                schedulePassiveReconnect();
        }
    } else if (s == VpnState::connected) {
        if (!m_userStopped)
            setConnectIntent(true);
        if (m_userStopped) {
            if (m_lateConnectStopped)
                return;
            m_lateConnectStopped = true;
            m_log.add(QStringLiteral(
                "tunnel: the platform reported CONNECTED after the person asked to stop — an "
                "abandoned dial landed late. Stopping it again rather than showing a tunnel "
                "nobody asked for."));
            m_rebaseUsage = true;
            serializeOp([this] { return expectedStopOp(); });
            return;
        }
        m_attemptFailureTimer.cancel();
        if (m_monitor)
            m_monitor->start();
        m_attemptUserInitiated = false;
        if (m_reconnecting) {
            if (!m_reconnectStartedAt ||
                m_scheduler.now() - *m_reconnectStartedAt <= kFreshReconnect)
                m_lastError.reset();
            m_reconnecting = false;
            m_reconnectStartedAt.reset();
        } else {
            m_lastError.reset();
        }
    }
    if (s == m_state)
        notify();
    else
        publishState(s);
}

void VpnController::onStats(const VpnStats& sample) {
    if (m_disposed)
        return;
    m_stats = sample;
    m_rx.record(m_scheduler.now(), sample.receivedBytes, probeRxBytes());
    if (m_c.recordUsage) {
        if (m_rebaseUsage) {
            m_usageBaseTotal = sample.totalBytes;
            m_usageBaseRx = sample.receivedBytes;
            m_rebaseUsage = false;
        } else {
            const std::int64_t total =
                std::max<std::int64_t>(0, sample.totalBytes - m_usageBaseTotal);
            const std::int64_t received =
                std::max<std::int64_t>(0, sample.receivedBytes - m_usageBaseRx);
            m_usageBaseTotal = sample.totalBytes;
            m_usageBaseRx = sample.receivedBytes;
            if (total > 0)
                m_c.recordUsage(total, received);
        }
    }
    if (m_state == VpnState::connected)
        notify();
}

} // namespace velk
