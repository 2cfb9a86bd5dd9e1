#pragma once

#include "base/result.h"
#include "core/async/completion.h"
#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/control/connection_state.h"
#include "core/control/network_change_feed.h"
#include "core/control/rx_evidence.h"
#include "core/control/shared_delay.h"
#include "core/control/tunnel_health_monitor.h"
#include "core/model/server_model.h"
#include "core/tunnel/vpn_state.h"
#include "core/tunnel/windows_tunnel_bridge.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velk {

class ConnectLog;
struct DialFlags;

// The one owner of the tunnel's life in the client. Screens ask it to connect, stop, switch
// server or reconnect; it drives the bridge, follows what the service reports, keeps the
// user's connect intent, and recovers on its own (watchdogs, passive and silent reconnects,
// failover within a budget, a slow retry schedule when nothing is left).
//
// The connection is one state machine (connection_state.h): each phase owns its timers and
// abort signal, every event goes through one handler that moves to the next phase, and the
// state the screens see is derived from the phase. Every operation that stops or starts the
// bridge runs on one serialised chain, so dials never overlap.
class VpnController final : public QObject {
    Q_OBJECT

public:
    static constexpr Millis kBridgeCallLimit = 20'000;
    static constexpr Millis kConnectWatchdog = 30'000;
    static constexpr Millis kStopWatchdog = 3'000;
    static constexpr Millis kAttemptFailure = 7'000;
    static constexpr Millis kPassiveReconnectDelay = 500;
    static constexpr int kPassiveReconnectsPerEpisode = 4;
    static constexpr int kFailoverBudgetWithUntried = 7;
    static constexpr int kFailoverBudget = 4;
    static constexpr Millis kHandoverWindow = 20'000;
    static constexpr Millis kTapGuard = 1'000;
    static constexpr Millis kStopGesture = 1'500;
    static constexpr Millis kTornDownWait = 1'000;
    static constexpr Millis kSettleDelay = 400;
    static constexpr Millis kRetryDelays[] = {800, 1'600};
    static constexpr Millis kDeadEndSchedule[] = {60'000, 120'000, 300'000, 900'000, 1'800'000};
    static constexpr const char* kReinstallRequired = "reinstall_required";
    static constexpr const char* kConnectFailed = "connect_failed";
    static constexpr const char* kTunnelUnreachable = "tunnel unreachable";
    static constexpr const char* kNothingLeftLine =
        "tunnel: the attempt never came up and the chain has nothing left to try — retrying on "
        "the dead-end schedule instead of stopping here";
    static constexpr const char* kProbeNeedsCadence =
        "a tunnelProbe needs healthProbeInterval and healthGracePeriod: the cadence decides "
        "when a tunnel is declared dead (failureThreshold consecutive misses) and there is no "
        "sensible default for that";

    // The health probe and its cadence; without it no monitor runs.
    struct HealthProbe {
        std::function<QCoro::Task<bool>()> probe;
        // Whether a success counts as confirmed.
        std::function<bool()> confirmed;
        std::optional<Millis> interval;
        std::optional<Millis> gracePeriod;
    };

    // The collaborators, named as the start-up wiring names them. Every one is required:
    // create() refuses a missing one, so a wiring mistake cannot pass as a feature that
    // quietly never runs.
    struct Collaborators {
        Scheduler& scheduler;
        ConnectLog& log;
        DialFlags& dialFlags;
        std::unique_ptr<WindowsTunnelBridge> bridge;
        std::unique_ptr<NetworkChangeFeed> networkMonitor;
        std::optional<HealthProbe> health;
        // Called with the total-bytes delta and the received-bytes delta.
        std::function<void(std::int64_t total, std::int64_t received)> recordUsage;
        std::function<void()> onBeforeFailover;
        std::function<void()> onUserConnect;
        std::function<void()> onSettingConnect;
        std::function<void()> onNetworkChanged;
        std::function<bool()> onChainHasUntried;
        std::function<bool()> killSwitchEnabled;
        std::function<std::int64_t()> probeRxBytes;
        std::function<bool()> readConnectIntent;
        std::function<void(bool)> writeConnectIntent;
        std::function<bool()> failoverEnabled;
        // Whether a dial whose start failed for good fails over (else it ends in the dead
        // end at once).
        bool failOverFailedStarts = true;
    };

    // Fails when a collaborator is missing or a probe comes without its cadence.
    static Result<std::unique_ptr<VpnController>, QString> create(Collaborators collaborators);
    ~VpnController() override;
    VpnController(const VpnController&) = delete;
    VpnController& operator=(const VpnController&) = delete;

    // Screens' operations. Each may be left running; it holds its own liveness check.
    QCoro::Task<void> toggle();
    QCoro::Task<void> switchNode(const ServerNode& node);
    QCoro::Task<void> selectAuto();
    QCoro::Task<void> reconnect(const QString& cause);
    QCoro::Task<void> connectBySetting();
    QCoro::Task<void> restoreConnectIntent();
    QCoro::Task<void> syncStatus();
    bool connectIntent() const;
    // Ends the controller (timers, subscriptions, bridge, network monitor); the tunnel
    // itself is left as it is.
    void dispose();

    VpnState state() const;
    const connection::State& phase() const { return m_phase; }
    const std::optional<ServerNode>& node() const { return m_node; }
    const std::optional<VpnStats>& stats() const { return m_stats; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    bool failingOver() const;
    bool reconnecting() const;
    bool deadEnd() const;
    bool silentInFlight() const;
    bool isDisposed() const { return m_disposed; }
    // An operation of the serialised chain (a dial, a tear-down, a stop) is running.
    bool operationRunning() const { return m_opRunning; }
    WindowsTunnelBridge& bridge() { return *m_bridge; }
    const TunnelHealthMonitor* healthMonitor() const { return m_monitor.get(); }
    // Bridge calls of a dial running now; the serialised chain keeps this at one at most.
    int dialsInFlight() const;
    int failoversUsed() const { return m_budget.failoversUsed; }
    int passiveReconnects() const { return m_budget.passiveReconnects; }

Q_SIGNALS:
    // The state, the node, the error or an episode flag the screens show changed.
    void stateChanged();
    // A new traffic sample of the running tunnel.
    void statsUpdated();

private:
    explicit VpnController(Collaborators collaborators);

    enum class StepOutcome { ok, failed, aborted };
    struct StepResult {
        StepOutcome outcome = StepOutcome::failed;
        QString error;
    };
    // What the episode may still spend; refilled by a user dial and by proven health.
    struct Budget {
        int failoversUsed = 0;
        int passiveReconnects = 0;
        int deadEndStep = 0;
    };
    // The user's gestures, which outlive the phases they interrupt.
    struct Gestures {
        bool tapGuardOpen = true;
        bool stopGestureActive = false;
        bool userStopped = false;
        bool lateConnectStopped = false;
    };

    // Phases.
    template <typename Phase>
    Phase* in() {
        return std::get_if<Phase>(&m_phase);
    }
    template <typename Phase>
    const Phase* in() const {
        return std::get_if<Phase>(&m_phase);
    }
    template <typename Phase, typename... Args>
    Phase& become(Args&&... args);
    connection::Dialling* dialling(std::uint64_t id);
    void enterIdle(VpnState shown = VpnState::disconnected);
    void enterConnected(bool failingOver);
    void publish();

    // The serialised chain.
    QCoro::Task<void> serializeOp(std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> dial(QString serverId, QString cause, connection::DialOrigin origin,
                           bool tapped = true);
    void beginEpisode(bool tapped);
    QCoro::Task<StepResult> bridgeStep(QCoro::Task<Result<void, TunnelError>> call,
                                       AbortSignal abort);
    QCoro::Task<Result<void, TunnelError>> startAndReport();
    QCoro::Task<void> stopAndReport();
    bool abandonedByStop(std::uint64_t id, const char* line);
    void failDialForGood(std::uint64_t id, const QString& failure);
    QCoro::Task<void> stopBridge();
    QCoro::Task<void> tearDownAndDial(QString serverId, QString cause,
                                      connection::DialOrigin origin);
    QCoro::Task<void> redial(QString serverId, QString cause);
    QCoro::Task<void> stopOp();
    QCoro::Task<void> restoreDial(QString serverId);
    QCoro::Task<void> settingDial(QString serverId);
    QCoro::Task<void> passiveDial(QString serverId, bool failingOver);
    QCoro::Task<void> sealedRetry();
    static QCoro::Task<void> done();

    void stopByUser();
    void cancelPendingReconnect();
    void setConnectIntent(bool value);
    void armStopGesture();
    QString nodeId() const;
    std::int64_t currentProbeRxBytes() const;
    QString refusalOr(const char* fallback) const;

    // Recovery.
    void onConnectWatchdog();
    void onAttemptFailure();
    QCoro::Task<void> silentReconnect(QString cause, connection::DialOrigin origin);
    QCoro::Task<void> failOver(QString cause, connection::DialOrigin origin);
    void schedulePassiveReconnect(bool failingOver);
    void passiveReconnectNow();
    void endAttemptAsDeadEnd(const char* line = kNothingLeftLine);
    void armDeadEndRetry();
    void onDeadEndRetry();
    int failoverBudget() const;
    bool failoverAllowed() const;
    void onDeadTunnel();
    void onHealthy();
    void onNetworkChange();

    // What the service reports.
    void onServiceReport(VpnState reading);
    bool onServiceDisconnected();
    bool onServiceConnected();
    void onStats(const VpnStats& sample);

    Collaborators m_c;
    Scheduler& m_scheduler;
    ConnectLog& m_log;
    DialFlags& m_dialFlags;
    std::unique_ptr<WindowsTunnelBridge> m_bridge;
    std::unique_ptr<TunnelHealthMonitor> m_monitor;

    connection::State m_phase;
    // The service's last reading as this controller took it in (equal readings in a row
    // are one), including what its own start and stop calls imply.
    VpnState m_reading = VpnState::disconnected;
    std::uint64_t m_nextDialId = 1;
    std::optional<ServerNode> m_node;
    std::optional<VpnStats> m_stats;
    std::optional<QString> m_lastError;
    // Why the service refused the last start; a connected reading clears it.
    QString m_refusal;
    Budget m_budget;
    Gestures m_gestures;
    bool m_disposed = false;
    AbortSignal m_opTail;
    bool m_opRunning = false;
    // Completed by dispose(): every wait of the controller ends, so nothing stays armed.
    AbortSignal m_disposeSignal;
    bool m_rebaseUsage = false;
    std::int64_t m_usageBaseTotal = 0;
    std::int64_t m_usageBaseRx = 0;
    std::optional<bool> m_intentCache;
    bool m_restoreTried = false;
    // The restore found the old tunnel busy; its end re-dials.
    bool m_restoreDeferred = false;
    std::optional<Millis> m_lastNetworkChangeAt;
    RxEvidence m_rx;

    Timer m_tapGuardTimer;
    Timer m_stopGestureTimer;
    SharedDelay m_tornDown;
    SharedDelay m_settle;

    // Last, so it is destroyed first.
    Liveness m_liveness;
};

// Leaving a phase ends what it owns: its timers with it, and the health monitor with the
// connected phase. A dial still waiting on the bridge finds its phase gone when the call
// answers (within kBridgeCallLimit); only a stop and dispose wake it at once.
template <typename Phase, typename... Args>
Phase& VpnController::become(Args&&... args) {
    if (in<connection::Connected>() && m_monitor)
        m_monitor->stop();
    return m_phase.template emplace<Phase>(std::forward<Args>(args)...);
}

} // namespace velk
