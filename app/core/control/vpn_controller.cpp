/*
 * Drives the tunnel from taps, settings, network changes and the service's readings. m_phase holds
 * one phase at a time together with its timers, and the state the screens see is read from it. The
 * screens' operations queue their bridge work through serializeOp, while a user's stop changes the
 * phase at once. dial stages and starts, then leaves the outcome to onServiceReport or a watchdog.
 * A coroutine that uses members after a wait first checks that the controller is alive and not
 * disposed, and a dial also that its id still owns the phase.
 */
#include "core/control/vpn_controller.h"

#include "core/async/tasks.h"
#include "core/log/connect_log.h"
#include "core/state/dial_flags.h"
#include "core/tunnel/windows_tunnel_bridge.h"

#include <algorithm>
#include <utility>

namespace velk {

using connection::Connected;
using connection::DeadEnd;
using connection::Dialling;
using connection::DialOrigin;
using connection::Dropped;
using connection::Idle;
using connection::Reconnecting;
using connection::Stopping;

namespace {

const QString kAuto = QStringLiteral("auto");

// The name of the first callback the wiring left out, if any.
const char* missingCallback(const VpnController::Collaborators& c) {
    // An empty std::function converts to false. Callbacks such as recordUsage are called without a
    // check, so one that becomes mandatory has to join this list, or calling it while empty throws
    // std::bad_function_call.
    const std::pair<bool, const char*> required[] = {
        {bool(c.recordUsage), "recordUsage"},
        {bool(c.onBeforeFailover), "onBeforeFailover"},
        {bool(c.onUserConnect), "onUserConnect"},
        {bool(c.onSettingConnect), "onSettingConnect"},
        {bool(c.onNetworkChanged), "onNetworkChanged"},
        {bool(c.onChainHasUntried), "onChainHasUntried"},
        {bool(c.killSwitchEnabled), "killSwitchEnabled"},
        {bool(c.probeRxBytes), "probeRxBytes"},
        {bool(c.readConnectIntent), "readConnectIntent"},
        {bool(c.writeConnectIntent), "writeConnectIntent"},
        {bool(c.failoverEnabled), "failoverEnabled"},
    };
    for (const auto& [given, name] : required)
        if (!given)
            return name;
    return nullptr;
}

} // namespace

// Checks what the constructor and later calls use unchecked, and answers the first gap as an error
// text. Health probing as a whole may be absent; when it is given, its functions and its cadence
// are all required.
Result<std::unique_ptr<VpnController>, QString> VpnController::create(Collaborators collaborators) {
    if (!collaborators.bridge)
        return fail(QStringLiteral("a VpnController needs a bridge"));
    if (!collaborators.networkMonitor)
        return fail(QStringLiteral("a VpnController needs a network monitor"));
    if (const char* missing = missingCallback(collaborators))
        return fail(QStringLiteral("a VpnController needs %1").arg(QLatin1String(missing)));
    if (const auto& health = collaborators.health) {
        if (!health->probe || !health->confirmed)
            return fail(QStringLiteral("a VpnController's health probe needs probe and confirmed"));
        if (!health->interval || !health->gracePeriod)
            return fail(QString::fromLatin1(kProbeNeedsCadence));
    }
    return std::unique_ptr<VpnController>(new VpnController(std::move(collaborators)));
}

// The bridge moves out of m_c into m_bridge, so m_c.bridge is null from here on.
VpnController::VpnController(Collaborators collaborators)
    : m_c(std::move(collaborators))
    , m_scheduler(m_c.scheduler)
    , m_log(m_c.log)
    , m_dialFlags(m_c.dialFlags)
    , m_bridge(std::move(m_c.bridge))
    , m_tapGuardTimer(m_scheduler)
    , m_stopGestureTimer(m_scheduler)
    , m_tornDown(m_scheduler)
    , m_settle(m_scheduler) {
    // The chain starts out finished, otherwise the first operation would wait for a predecessor
    // that does not exist.
    m_opTail.complete();
    if (m_c.health) {
        m_monitor = std::make_unique<TunnelHealthMonitor>(TunnelHealthMonitor::Config{
            .scheduler = m_scheduler,
            .probe = m_c.health->probe,
            .onDead = [this] { onDeadTunnel(); },
            .onHealthy = [this] { onHealthy(); },
            // Without the dead-tunnel failover no payload is ever proven, yet a tunnel that
            // answers still ends the episode: its budgets refill.
            .healthConfirmed = [this] { return m_c.health->confirmed() || !m_c.failoverEnabled(); },
            .interval = *m_c.health->interval,
            .gracePeriod = *m_c.health->gracePeriod,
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
    connect(m_bridge.get(), &WindowsTunnelBridge::serviceReported, this,
            [this](VpnState reading) { onServiceReport(reading); });
    connect(m_bridge.get(), &WindowsTunnelBridge::statsUpdated, this,
            [this](const VpnStats& sample) { onStats(sample); });
    m_c.networkMonitor->setChangeListener([this] { onNetworkChange(); });
}

VpnController::~VpnController() {
    dispose();
}

// ---- the phases ------------------------------------------------------------------------

VpnState VpnController::state() const {
    return connection::shownState(m_phase);
}

bool VpnController::failingOver() const {
    if (const auto* c = in<Connected>())
        return c->failingOver;
    if (const auto* d = in<Dialling>())
        return d->origin.failingOver;
    if (const auto* r = in<Reconnecting>())
        return r->origin.failingOver;
    if (const auto* d = in<Dropped>())
        return d->failingOver;
    return false;
}

bool VpnController::reconnecting() const {
    if (in<Reconnecting>())
        return true;
    const auto* d = in<Dialling>();
    return d && d->origin.reconnect;
}

bool VpnController::deadEnd() const {
    if (in<DeadEnd>())
        return true;
    const auto* r = in<Reconnecting>();
    return r && r->fromDeadEnd;
}

// A silent reconnect counts from the decision on, but its dial only while a bridge call runs; the
// wait for the engine afterwards reads false.
bool VpnController::silentInFlight() const {
    if (const auto* r = in<Reconnecting>())
        return r->origin.silent;
    const auto* d = in<Dialling>();
    return d && d->origin.silent && d->callInFlight;
}

int VpnController::dialsInFlight() const {
    const auto* d = in<Dialling>();
    return d && d->callInFlight ? 1 : 0;
}

// Null once the phase was left or a later dial took over. The pointer lasts only until the next
// phase change, so dial looks it up again after its waits.
Dialling* VpnController::dialling(std::uint64_t id) {
    auto* d = in<Dialling>();
    return d && d->id == id ? d : nullptr;
}

void VpnController::enterIdle(VpnState shown) {
    become<Idle>().shown = shown;
}

// An already connected tunnel keeps its phase object and only has the flag updated; starting a
// running monitor does nothing, so its misses and discards carry on.
void VpnController::enterConnected(bool failingOver) {
    if (!in<Connected>())
        become<Connected>();
    in<Connected>()->failingOver = failingOver;
    if (m_monitor)
        m_monitor->start();
}

void VpnController::publish() {
    if (!m_disposed)
        Q_EMIT stateChanged();
}

// ---- the serialised chain -------------------------------------------------------------

QCoro::Task<void> VpnController::serializeOp(std::function<QCoro::Task<void>()> operation) {
    const LivenessToken alive = m_liveness.token();
    // Takes a place in the queue: the new tail is this operation's own signal, and it waits for
    // the one before. With A running, B waits for A's signal and C for B's, so they run in the
    // order they were queued. Copies of a signal share one completion, so the frame can finish the
    // chain even if the controller is gone.
    AbortSignal previous = m_opTail;
    AbortSignal mine;
    m_opTail = mine;
    co_await previous;
    if (alive && !m_disposed) {
        // While this is set, a disconnected reading in Connected or in a sealed dead end counts as
        // the operation's own doing, not as a drop to reconnect from.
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
VpnController::bridgeStep(QCoro::Task<Result<void, TunnelError>> call, AbortSignal abort) {
    Scheduler& scheduler = m_scheduler;
    auto raced = untilAbort(std::move(call), std::move(abort));
    auto bounded = withTimeout(scheduler, std::move(raced), kBridgeCallLimit);
    const std::optional<std::optional<Result<void, TunnelError>>> answer =
        co_await std::move(bounded);
    // The outer optional is empty when the time-out won, the inner one when the abort did; with
    // both filled the bridge answered. Past the wait this uses no member, so the liveness check is
    // left to dial.
    if (!answer)
        co_return StepResult{StepOutcome::failed, QStringLiteral("no answer within 20s")};
    if (!answer->has_value())
        co_return StepResult{StepOutcome::aborted, {}};
    const Result<void, TunnelError>& result = **answer;
    if (!result.ok())
        co_return StepResult{StepOutcome::failed, result.error().message};
    co_return StepResult{StepOutcome::ok, {}};
}

// The start as the service sees it: sending it means the service is starting; a refusal
// means it is not running, and says why.
QCoro::Task<Result<void, TunnelError>> VpnController::startAndReport() {
    const LivenessToken alive = m_liveness.token();
    // Without this reading a refusal on a stopped service would report disconnected twice in a
    // row, and onServiceReport drops a repeated reading.
    onServiceReport(VpnState::connecting);
    auto starting = m_bridge->start();
    Result<void, TunnelError> result = co_await std::move(starting);
    if (!alive || m_disposed)
        co_return result;
    if (!result.ok() && result.error().kind == TunnelError::Kind::StartFailed) {
        // Stored before the report so that the log line and the disconnected handler see the
        // reason.
        m_refusal = result.error().message;
        onServiceReport(VpnState::disconnected);
    }
    co_return result;
}

// Once the service answered a stop, nothing runs any more, whether or not it succeeded.
QCoro::Task<void> VpnController::stopAndReport() {
    const LivenessToken alive = m_liveness.token();
    auto stopping = m_bridge->stop();
    const Result<void, TunnelError> result = co_await std::move(stopping);
    if (!alive || m_disposed)
        co_return;
    if (result.ok() || result.error().kind != TunnelError::Kind::Disposed)
        onServiceReport(VpnState::disconnected);
}

// Runs before the dial's first bridge call: a leftover userStopped would make abandonedByStop end
// the new dial right after that call. The fresh Budget also gives the attempt its full count of
// failovers.
void VpnController::beginEpisode(bool tapped) {
    setConnectIntent(true);
    m_gestures.userStopped = false;
    m_budget = Budget{};
    if (tapped)
        m_c.onUserConnect();
    else
        m_c.onSettingConnect();
}

QCoro::Task<void> VpnController::dial(QString serverId, QString cause, DialOrigin origin,
                                      bool tapped) {
    const LivenessToken alive = m_liveness.token();
    if (m_disposed)
        co_return;
    m_dialFlags.dialedThisProcess = true;
    m_restoreDeferred = false;
    m_lastError.reset();
    // Probe bytes counted before this dial are the baseline and are not owed by the new tunnel's
    // counter.
    m_rx.reset(currentProbeRxBytes());
    m_usageBaseTotal = 0;
    m_rebaseUsage = true;
    if (origin.userInitiated)
        beginEpisode(tapped);

    const std::uint64_t id = m_nextDialId++;
    Dialling& entered = become<Dialling>(m_scheduler, id, origin);
    entered.judgedAsUserAttempt = origin.userInitiated;
    entered.callInFlight = true;
    // A copy that stays usable after the phase is destroyed. The reference entered is not to be
    // used past the first wait; dialling(id) looks the phase up again.
    const AbortSignal abort = entered.abort;
    m_log.add(QStringLiteral("dial: ") +
              (cause.isEmpty() ? QStringLiteral("(cause not stated by the caller)") : cause));
    publish();

    for (int attempt = 0;; ++attempt) {
        auto staging = bridgeStep(m_bridge->postSession(serverId), abort);
        StepResult step = co_await std::move(staging);
        // The order matters: liveness first, since the rest reads members; then the stop, which
        // has already moved the phase to Stopping and still needs it settled as disconnected; the
        // id last, for a phase taken over by anything else.
        if (!alive || m_disposed ||
            abandonedByStop(id, "tunnel: dial abandoned mid-call — the user asked to stop") ||
            !dialling(id))
            co_return;
        if (step.outcome == StepOutcome::ok) {
            auto starting = bridgeStep(startAndReport(), abort);
            step = co_await std::move(starting);
            if (!alive || m_disposed ||
                abandonedByStop(id, "tunnel: dial abandoned mid-call — the user asked to stop") ||
                !dialling(id))
                co_return;
        }
        if (step.outcome == StepOutcome::ok) {
            // The service's readings say when the engine is up; the watchdog says when not.
            Dialling* d = dialling(id);
            // Until now a disconnected reading counted as the dial's own failed call. From here
            // on, for a dial not judged as a user attempt, it means the engine died and the dial
            // has failed.
            d->callInFlight = false;
            d->watchdog.start(kConnectWatchdog, [this] { onConnectWatchdog(); });
            co_return;
        }
        if (abandonedByStop(id, "tunnel: dial abandoned — the user asked to stop"))
            co_return;

        // A missing service or an unwritable configuration: no retry helps.
        if (m_refusal == QLatin1String(kReinstallRequired)) {
            m_lastError = QString::fromLatin1(kReinstallRequired);
            enterIdle();
            publish();
            co_return;
        }

        // A user's dial gets three tries: attempts 0 and 1 pause and stage again from the
        // beginning, attempt 2 falls through. Other dials fail on the first.
        if (origin.userInitiated && attempt < 2) {
            auto pause = untilAbort(sleep(m_scheduler, kRetryDelays[attempt]), abort);
            co_await std::move(pause);
            if (!alive || m_disposed ||
                abandonedByStop(id, "tunnel: dial abandoned — the user asked to stop") ||
                !dialling(id))
                co_return;
            continue;
        }
        failDialForGood(id, step.error);
        co_return;
    }
}

// Settles the screens as well as answering. In Stopping the shown state becomes disconnected,
// because a dial that never came up may bring no further reading, and stopOp then ends the phase.
// A dial still in its own phase goes idle.
bool VpnController::abandonedByStop(std::uint64_t id, const char* line) {
    if (!m_gestures.userStopped)
        return false;
    m_log.add(QString::fromUtf8(line));
    if (auto* stopping = in<Stopping>())
        stopping->shown = VpnState::disconnected;
    else if (dialling(id))
        enterIdle();
    publish();
    return true;
}

// The dial's start failed for good: a failover within the budget, else the dead end.
void VpnController::failDialForGood(std::uint64_t id, const QString& failure) {
    // The caller must have checked that this id owns the phase, since the pointer is dereferenced
    // as is. What failOver needs from d is read before the call, as a phase change would destroy
    // d.
    Dialling& d = *dialling(id);
    if (m_c.failOverFailedStarts && failoverAllowed()) {
        ++m_budget.failoversUsed;
        m_c.onBeforeFailover();
        // The next endpoint now, whatever kind of dial failed (a silent one included): a
        // watchdog left to judge it would end in the dead end with budget left.
        const DialOrigin next{.failingOver = d.origin.failingOver || !d.origin.afterHandover};
        // A dial after a network change that was not failing over stays unmarked; a plain dial
        // yields failingOver true, and one already failing over keeps it.
        const QString cause = d.origin.afterHandover ? QStringLiteral("start-threw-after-handover")
                                                     : QStringLiteral("start-threw-escalation");
        failOver(cause, next);
        publish();
        return;
    }
    m_lastError = m_refusal.isEmpty() ? failure : m_refusal;
    m_log.add(QStringLiteral("tunnel: dial FAILED and the chain has nothing left — ") +
              (m_lastError->isEmpty() ? QStringLiteral("reason unknown") : *m_lastError));
    enterIdle();
    publish();
    endAttemptAsDeadEnd();
}

QCoro::Task<void> VpnController::stopBridge() {
    Scheduler& scheduler = m_scheduler;
    auto raced = untilAbort(stopAndReport(), m_disposeSignal);
    // A stop that hangs is given up; a failed one still leaves the service stopping.
    auto bounded = withTimeout(scheduler, std::move(raced), kBridgeCallLimit);
    co_await std::move(bounded);
}

QCoro::Task<void> VpnController::tearDownAndDial(QString serverId, QString cause,
                                                 DialOrigin origin) {
    const LivenessToken alive = m_liveness.token();
    // The new tunnel's counters have no relation to the old base, so the next sample only sets
    // one.
    m_rebaseUsage = true;
    auto stopping = stopBridge();
    co_await std::move(stopping);
    if (!alive || m_disposed)
        co_return;
    auto tornDown = m_tornDown.wait(kTornDownWait);
    co_await std::move(tornDown);
    if (!alive || m_disposed)
        co_return;
    // A reconnect carries what it decided; one whose phase was ended meanwhile (its
    // watchdog, a stop) dials as a plain silent dial.
    if (const auto* r = in<Reconnecting>())
        origin = r->origin;
    else if (!origin.userInitiated && origin.silent)
        origin = DialOrigin{.silent = true};
    auto dialling = dial(serverId, cause, origin);
    co_await std::move(dialling);
}

QCoro::Task<void> VpnController::stopOp() {
    const LivenessToken alive = m_liveness.token();
    m_rebaseUsage = true;
    auto stopping = stopBridge();
    co_await std::move(stopping);
    if (!alive || m_disposed)
        co_return;
    // The service was already down (no new reading): the stop is over all the same.
    if (const auto* s = in<Stopping>(); s && s->shown == VpnState::disconnected)
        enterIdle();
}

QCoro::Task<void> VpnController::restoreDial(QString serverId) {
    // State is checked here rather than when queued, because operations ahead in the chain may
    // have changed it. The plain origin below means one try, no fresh budget and no user-attempt
    // rule.
    if (m_disposed || state() != VpnState::disconnected)
        co_return;
    auto dialling = dial(serverId, QStringLiteral("restore-connect-intent"), DialOrigin{});
    co_await std::move(dialling);
}

QCoro::Task<void> VpnController::settingDial(QString serverId) {
    if (m_disposed || state() != VpnState::disconnected)
        co_return;
    // Has to come before dial, where beginEpisode would clear userStopped and forget the stop.
    if (m_gestures.userStopped) {
        m_log.add(QStringLiteral("auto-connect: not dialling — you stopped the VPN"));
        co_return;
    }
    // Still a user-initiated origin, with its retries and fresh budget; the final false makes
    // beginEpisode call onSettingConnect instead of onUserConnect.
    auto dialling = dial(serverId, QStringLiteral("auto-connect-setting"),
                         DialOrigin{.userInitiated = true}, false);
    co_await std::move(dialling);
}

QCoro::Task<void> VpnController::passiveDial(QString serverId, bool failingOver) {
    if (m_disposed || state() == VpnState::connected)
        co_return;
    m_rebaseUsage = true;
    auto dialling = dial(serverId, QStringLiteral("passive-reconnect"),
                         DialOrigin{.reconnect = true, .failingOver = failingOver});
    co_await std::move(dialling);
}

// ---- screens' operations --------------------------------------------------------------

QCoro::Task<void> VpnController::toggle() {
    if (m_disposed)
        co_return;
    const VpnState shown = state();
    // A tap soon after a stop is swallowed, and each swallowed tap restarts the window, so a burst
    // of taps does not turn into a connect. A screen that still shows connected is exempt and
    // stops again.
    if (shown != VpnState::connected && m_gestures.stopGestureActive) {
        armStopGesture();
        m_log.add(QStringLiteral("tunnel: ignoring a tap within 1500ms of the last — reading it "
                                 "as a repeat of the stop, not a request to connect"));
        co_return;
    }
    if (shown == VpnState::connecting && !m_gestures.tapGuardOpen) {
        m_log.add(QStringLiteral("tunnel: ignoring a second tap 1000ms into a dial — reading it "
                                 "as a repeat of the tap that started it, not a stop"));
        co_return;
    }
    if (shown == VpnState::connecting || shown == VpnState::connected) {
        // The phase, the intent and the abort change now, which releases a dial that holds the
        // chain; the stop itself then takes its turn behind it.
        stopByUser();
        auto stopping = serializeOp([this] { return stopOp(); });
        co_await std::move(stopping);
        co_return;
    }
    m_stopGestureTimer.cancel();
    m_gestures.stopGestureActive = false;
    // Closed until the timer opens it, so a double tap does not stop the dial it has just begun.
    m_gestures.tapGuardOpen = false;
    m_tapGuardTimer.start(kTapGuard, [this] { m_gestures.tapGuardOpen = true; });
    const QString id = nodeId();
    auto dialling = serializeOp([this, id] {
        return dial(id, QStringLiteral("user-tap"), DialOrigin{.userInitiated = true});
    });
    co_await std::move(dialling);
}

void VpnController::stopByUser() {
    m_tapGuardTimer.cancel();
    m_gestures.tapGuardOpen = true;
    setConnectIntent(false);
    m_gestures.userStopped = true;
    m_gestures.lateConnectStopped = false;
    armStopGesture();
    // Copied out because become destroys the Dialling that holds it; without a dial, completing
    // this fresh signal wakes nobody.
    AbortSignal abort;
    if (const auto* d = in<Dialling>())
        abort = d->abort;
    const bool fromDeadEnd = deadEnd();
    Stopping& stopping = become<Stopping>(m_scheduler, true, fromDeadEnd, state());
    stopping.watchdog.start(kStopWatchdog, [this] { onConnectWatchdog(); });
    // Last: a dial waiting on the bridge wakes up here and abandons.
    abort.complete();
}

void VpnController::cancelPendingReconnect() {
    // Leaving Dropped ends its pending reconnect; the shown state is carried over so the screens
    // do not jump.
    if (const auto* dropped = in<Dropped>())
        enterIdle(dropped->shown);
}

// Not a coroutine: g++ 12 destroys an aggregate argument of a coroutine twice.
QCoro::Task<void> VpnController::switchNode(const ServerNode& node) {
    if (m_disposed)
        return done();
    m_node = node;
    return redial(node.id, QStringLiteral("switch-node"));
}

QCoro::Task<void> VpnController::selectAuto() {
    if (m_disposed)
        return done();
    m_node.reset();
    return redial(kAuto, QStringLiteral("select-auto"));
}

// A new server while a tunnel is up or coming up: the old one goes, the new one is dialled;
// otherwise the choice waits for the next connect.
QCoro::Task<void> VpnController::redial(QString serverId, QString cause) {
    if (state() != VpnState::connected && state() != VpnState::connecting) {
        publish();
        return done();
    }
    cancelPendingReconnect();
    const DialOrigin origin{.userInitiated = true, .failingOver = failingOver()};
    return serializeOp(
        [this, serverId, cause, origin] { return tearDownAndDial(serverId, cause, origin); });
}

QCoro::Task<void> VpnController::reconnect(const QString& cause) {
    if (m_disposed || (state() != VpnState::connected && state() != VpnState::connecting))
        return done();
    cancelPendingReconnect();
    const QString id = nodeId();
    // Not user-initiated: the episode's budget is not refilled and dial does not retry a failed
    // start.
    const DialOrigin origin{.failingOver = failingOver()};
    return serializeOp([this, id, cause, origin] { return tearDownAndDial(id, cause, origin); });
}

QCoro::Task<void> VpnController::done() {
    co_return;
}

QCoro::Task<void> VpnController::connectBySetting() {
    if (m_disposed)
        co_return;
    // nodeId is read when the operation's turn comes, so a node chosen while it waited is the one
    // dialled.
    auto dialling = serializeOp([this] { return settingDial(nodeId()); });
    co_await std::move(dialling);
}

QCoro::Task<void> VpnController::restoreConnectIntent() {
    if (m_disposed || m_restoreTried)
        co_return;
    m_restoreTried = true;
    if (!connectIntent() || state() == VpnState::connected)
        co_return;
    if (state() == VpnState::connecting) {
        // Connecting in Idle is a tunnel this controller is not dialling; its end is then handled
        // in onServiceDisconnected. A dial of its own needs no restore.
        m_restoreDeferred = in<Idle>();
        co_return;
    }
    const LivenessToken alive = m_liveness.token();
    auto sync = syncStatus();
    co_await std::move(sync);
    if (!alive || m_disposed)
        co_return;
    if (state() == VpnState::disconnected) {
        auto settle = m_settle.wait(kSettleDelay);
        co_await std::move(settle);
        if (!alive || m_disposed)
            co_return;
    }
    if (state() == VpnState::connecting && in<Idle>()) {
        // The old process's tunnel is still starting or stopping: what it ends as decides.
        m_restoreDeferred = true;
        co_return;
    }
    if (state() != VpnState::disconnected || m_opRunning || silentInFlight() || deadEnd())
        co_return;
    auto dialling = serializeOp([this] { return restoreDial(nodeId()); });
    co_await std::move(dialling);
}

QCoro::Task<void> VpnController::syncStatus() {
    if (m_disposed)
        co_return;
    // With no base yet, a tunnel found running with 5000 bytes on its counter would be charged for
    // all 5000; the first sample becomes the base instead.
    if (m_usageBaseTotal == 0)
        m_rebaseUsage = true;
    auto refresh = untilAbort(m_bridge->refreshStatus(), m_disposeSignal);
    co_await std::move(refresh);
}

bool VpnController::connectIntent() const {
    if (m_intentCache)
        return *m_intentCache;
    return m_c.readConnectIntent();
}

void VpnController::setConnectIntent(bool value) {
    // The stored value is loaded into the cache before the comparison, and an unchanged one is not
    // written again. From then on the cache answers connectIntent.
    if (!m_intentCache)
        m_intentCache = m_c.readConnectIntent();
    if (*m_intentCache == value)
        return;
    m_intentCache = value;
    m_c.writeConnectIntent(value);
}

void VpnController::dispose() {
    if (m_disposed)
        return;
    // Set before anything is woken: the waits completed below resume coroutines that return on
    // this flag. A second call, such as the destructor's, does nothing.
    m_disposed = true;
    AbortSignal abort;
    if (const auto* d = in<Dialling>())
        abort = d->abort;
    // The screens keep what they showed; everything the phase owned ends.
    enterIdle(state());
    if (m_monitor)
        m_monitor->stop();
    m_tapGuardTimer.cancel();
    m_stopGestureTimer.cancel();
    m_tornDown.cancel();
    m_settle.cancel();
    // Signals and listener calls are cut off before the bridge and the monitor are disposed, so
    // nothing they send on the way down reaches the controller.
    disconnect(m_bridge.get(), nullptr, this, nullptr);
    m_c.networkMonitor->setChangeListener({});
    // Every wait of a dial or an operation ends now; each sees the flag and returns.
    abort.complete();
    m_disposeSignal.complete();
    m_bridge->dispose();
    m_c.networkMonitor->dispose();
}

// ---- small helpers ---------------------------------------------------------------------

void VpnController::armStopGesture() {
    m_gestures.stopGestureActive = true;
    m_stopGestureTimer.start(kStopGesture, [this] { m_gestures.stopGestureActive = false; });
}

QString VpnController::nodeId() const {
    return m_node ? m_node->id : kAuto;
}

std::int64_t VpnController::currentProbeRxBytes() const {
    return m_c.probeRxBytes();
}

QString VpnController::refusalOr(const char* fallback) const {
    return m_refusal.isEmpty() ? QString::fromLatin1(fallback) : m_refusal;
}

// ---- what the service reports ----------------------------------------------------------

void VpnController::onServiceReport(VpnState reading) {
    // The handlers act on changes of reading only, so a repeat neither restarts timers nor starts
    // a second stop.
    if (m_disposed || reading == m_reading)
        return;
    m_reading = reading;
    if (reading == VpnState::connected)
        m_refusal.clear();
    QString line = QStringLiteral("tunnel: native says ") + vpnStateName(reading);
    if (!m_refusal.isEmpty())
        line += QStringLiteral(" (") + m_refusal + QLatin1Char(')');
    m_log.add(line);
    if (reading == VpnState::connected && !m_dialFlags.dialedThisProcess)
        m_dialFlags.adoptedLiveTunnel = true;

    bool shown = true;
    if (reading == VpnState::disconnected)
        shown = onServiceDisconnected();
    else if (reading == VpnState::connected)
        shown = onServiceConnected();
    if (!shown)
        return;
    // The handlers may have replaced the phase, so the reading goes into the current one. Where
    // they answer false, they have settled the screens themselves or the reading stays hidden.
    connection::shownState(m_phase) = reading;
    publish();
}

// Whether the screens take the reading in.
bool VpnController::onServiceDisconnected() {
    if (auto* r = in<Reconnecting>()) {
        // The tear-down of the controller's own reconnect.
        if (r->shown == VpnState::connecting)
            r->watchdog.start(kConnectWatchdog, [this] { onConnectWatchdog(); });
        else
            r->watchdog.cancel();
        return true;
    }
    if (auto* d = in<Dialling>()) {
        if (!d->callInFlight && !d->judgedAsUserAttempt) {
            // The engine of an accepted start died before it came up: the dial failed as a
            // refused start does. Left to the watchdog, a failover would wait 30 s for the
            // dead end with budget left, and a restore would stay idle for good.
            failDialForGood(d->id, refusalOr(kConnectFailed));
            return false;
        }
        if (d->origin.reconnect) {
            if (d->shown == VpnState::connecting)
                d->watchdog.start(kConnectWatchdog, [this] { onConnectWatchdog(); });
            else
                d->watchdog.cancel();
            return true;
        }
        d->watchdog.cancel();
        // The failure timer is armed once, so further disconnected readings do not push its end
        // back.
        if (d->judgedAsUserAttempt) {
            // The engine may still come up.
            if (!d->attemptFailure.isActive())
                d->attemptFailure.start(kAttemptFailure, [this] { onAttemptFailure(); });
            return false;
        }
        // The dial's own failed start: the dial decides (failover or dead end).
        return false;
    }
    m_stats.reset();
    // The error of a dead end survives both the dead end and a stop that follows it; other phases
    // that get this far lose theirs.
    if (!deadEnd() && !(in<Stopping>() && in<Stopping>()->fromDeadEnd))
        m_lastError.reset();
    // A connected tunnel that ends with no operation running has dropped on its own. Under an
    // operation it is the tear-down, which goes on to enterIdle below, as Stopping does.
    if (const auto* c = in<Connected>()) {
        if (!m_opRunning) {
            schedulePassiveReconnect(c->failingOver);
            return true;
        }
    } else if (auto* dead = in<DeadEnd>()) {
        if (dead->sealed && dead->shown == VpnState::connected && !m_opRunning)
            schedulePassiveReconnect(false);
        return true;
    } else if (in<Idle>() || in<Dropped>()) {
        // A restart found the tunnel starting or stopping: its end is a drop like any other.
        if (std::exchange(m_restoreDeferred, false) && in<Idle>() && connectIntent() &&
            !m_gestures.userStopped)
            schedulePassiveReconnect(false);
        return true;
    }
    enterIdle();
    return true;
}

bool VpnController::onServiceConnected() {
    if (m_gestures.userStopped) {
        // One late connect is stopped per user stop; stopByUser resets the latch, and until then a
        // further connected reading is only hidden.
        if (m_gestures.lateConnectStopped)
            return false;
        m_gestures.lateConnectStopped = true;
        m_log.add(QStringLiteral(
            "tunnel: the platform reported CONNECTED after the person asked to stop — an "
            "abandoned dial landed late. Stopping it again rather than showing a tunnel "
            "nobody asked for."));
        m_rebaseUsage = true;
        become<Stopping>(m_scheduler, false, false, state());
        // The returned task is not awaited; a QCoro task starts at once and runs on without its
        // handle.
        serializeOp([this] { return stopOp(); });
        return false;
    }
    setConnectIntent(true);
    m_lastError.reset();
    m_restoreDeferred = false;
    // failingOver is evaluated on the old phase, before enterConnected replaces it.
    enterConnected(failingOver());
    return true;
}

void VpnController::onStats(const VpnStats& sample) {
    if (m_disposed)
        return;
    m_stats = sample;
    m_rx.record(m_scheduler.now(), sample.receivedBytes, currentProbeRxBytes());
    if (m_rebaseUsage) {
        m_usageBaseTotal = sample.totalBytes;
        m_usageBaseRx = sample.receivedBytes;
        m_rebaseUsage = false;
    } else {
        // Usage is the growth between samples. After a base of 1000, a total of 1500 records 500;
        // a drop to 200 records nothing and becomes the base, so 260 next records 60.
        const std::int64_t total = std::max<std::int64_t>(0, sample.totalBytes - m_usageBaseTotal);
        const std::int64_t received =
            std::max<std::int64_t>(0, sample.receivedBytes - m_usageBaseRx);
        m_usageBaseTotal = sample.totalBytes;
        m_usageBaseRx = sample.receivedBytes;
        if (total > 0)
            m_c.recordUsage(total, received);
    }
    // Usage and evidence are recorded in any state; the signal goes out only while connected
    // shows.
    if (state() == VpnState::connected)
        Q_EMIT statsUpdated();
}

} // namespace velk
