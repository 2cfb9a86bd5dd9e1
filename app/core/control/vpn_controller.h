#pragma once

#include "base/result.h"
#include "core/async/completion.h"
#include "core/async/liveness.h"
#include "core/async/scheduler.h"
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

namespace velk {

class ConnectLog;
struct DialFlags;

// The one owner of the tunnel's life in the client. Screens ask it to connect, stop, switch
// server or reconnect; it drives the bridge, follows what the service reports, keeps the
// user's connect intent, and recovers on its own (watchdogs, passive and silent reconnects,
// failover within a budget, a slow retry schedule when nothing is left). Every operation
// that stops or starts the bridge runs on one serialised chain, so dials never overlap.
class VpnController final : public QObject {
    Q_OBJECT

public:
    static constexpr Millis kBridgeCallLimit = 20'000;
    static constexpr Millis kConnectWatchdog = 30'000;
    static constexpr Millis kStopWatchdog = 3'000;
    static constexpr Millis kAttemptFailure = 7'000;
    static constexpr Millis kPassiveReconnectDelay = 500;
    static constexpr int kPassiveReconnectsPerEpisode = 4;
    static constexpr Millis kFreshReconnect = 5'000;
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
    static constexpr const char* kProbeNeedsCadence =
        "a tunnelProbe needs healthProbeInterval and healthGracePeriod: the cadence decides "
        "when a tunnel is declared dead (failureThreshold consecutive misses) and there is no "
        "sensible default for that";

    // The collaborators, named as the start-up wiring names them. Every callback may be
    // absent and is then skipped (an absent readConnectIntent reads as false).
    struct Collaborators {
        Scheduler& scheduler;
        ConnectLog& log;
        DialFlags& dialFlags;
        std::unique_ptr<WindowsTunnelBridge> bridge;
        std::unique_ptr<NetworkChangeFeed> networkMonitor;
        // Called with the total-bytes delta and the received-bytes delta.
        std::function<void(std::int64_t total, std::int64_t received)> recordUsage;
        std::function<QCoro::Task<bool>()> tunnelProbe;
        std::function<bool()> healthConfirmed;
        std::function<void()> onBeforeFailover;
        std::function<void()> onUserConnect;
        std::function<void()> onSettingConnect;
        std::function<void()> onNetworkChanged;
        std::function<bool()> onFallbackTransport;
        std::function<bool()> onChainHasUntried;
        std::function<bool()> killSwitchEnabled;
        std::function<std::int64_t()> probeRxBytes;
        std::function<bool()> readConnectIntent;
        std::function<void(bool)> writeConnectIntent;
        std::function<bool()> failoverEnabled;
        std::optional<Millis> healthProbeInterval;
        std::optional<Millis> healthGracePeriod;
    };

    // Fails when a tunnel probe comes without its cadence.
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

    VpnState state() const { return m_state; }
    const std::optional<ServerNode>& node() const { return m_node; }
    const std::optional<VpnStats>& stats() const { return m_stats; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    bool failingOver() const { return m_failingOver; }
    bool reconnecting() const { return m_reconnecting; }
    bool deadEnd() const { return m_deadEnd; }
    bool silentInFlight() const { return m_silentInFlight; }
    bool isDisposed() const { return m_disposed; }
    WindowsTunnelBridge& bridge() { return *m_bridge; }
    const TunnelHealthMonitor* healthMonitor() const { return m_monitor.get(); }
    // Dials running now; the serialised chain keeps this at one at most.
    int dialsInFlight() const { return m_dialsInFlight; }
    int failoversUsed() const { return m_failoversUsed; }
    int passiveReconnects() const { return m_passiveReconnects; }

Q_SIGNALS:
    // Whatever the screens show changed.
    void changed();

private:
    explicit VpnController(Collaborators collaborators);

    enum class DialOutcome { Ok, Failed, Aborted };
    struct StepResult {
        DialOutcome outcome = DialOutcome::Failed;
        QString error;
    };

    // The serialised chain.
    QCoro::Task<void> serializeOp(std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> dial(QString serverId, QString cause, bool tapped = true,
                           bool userInitiated = true);
    QCoro::Task<StepResult> runBridgeStep(QCoro::Task<Result<void, TunnelError>> call);
    bool abandonIfStopped(const char* line);
    QCoro::Task<void> stopBridge();
    QCoro::Task<void> awaitTornDown();
    QCoro::Task<void> settleDelay();
    QCoro::Task<void> tearDownAndDial(QString serverId, QString cause, bool userInitiated);
    QCoro::Task<void> expectedStopOp();
    QCoro::Task<void> userStopOp();
    QCoro::Task<void> restoreDial(QString serverId);
    QCoro::Task<void> settingDial(QString serverId);
    QCoro::Task<void> passiveDial(QString serverId);
    QCoro::Task<void> silentReconnectOp(QString cause);
    QCoro::Task<void> sealedRetry();
    static QCoro::Task<void> done();

    void stop();
    void setConnectIntent(bool value);
    void publishState(VpnState state);
    void notify();
    void armStopGesture();
    QString nodeId() const;
    QString bridgeError() const;
    std::int64_t probeRxBytes() const;

    // Recovery.
    void armConnectWatchdog(Millis after = kConnectWatchdog);
    void onConnectWatchdog();
    void onAttemptFailure();
    QCoro::Task<void> silentReconnect(QString cause, bool afterHandover = false);
    void schedulePassiveReconnect();
    void passiveReconnectNow();
    void cancelPendingReconnect();
    void endAttemptAsDeadEnd();
    void armDeadEndRetry();
    void onDeadEndRetry();
    void cancelDeadEndRetry();
    int failoverBudget() const;
    void onDeadTunnel();
    void onHealthy();
    void onNetworkChange();

    // Streams.
    void onNativeState(VpnState state);
    void onStats(const VpnStats& sample);

    Collaborators m_c;
    Scheduler& m_scheduler;
    ConnectLog& m_log;
    DialFlags& m_dialFlags;
    std::unique_ptr<WindowsTunnelBridge> m_bridge;
    std::unique_ptr<TunnelHealthMonitor> m_monitor;

    VpnState m_state = VpnState::disconnected;
    std::optional<ServerNode> m_node;
    std::optional<VpnStats> m_stats;
    std::optional<QString> m_lastError;
    bool m_failingOver = false;
    bool m_reconnecting = false;
    std::optional<Millis> m_reconnectStartedAt;
    bool m_deadEnd = false;
    bool m_silentInFlight = false;
    bool m_reconnectAfterHandover = false;
    bool m_disposed = false;
    AbortSignal m_opTail;
    bool m_opRunning = false;
    AbortSignal m_abort;
    // Completed by dispose(): every wait of the controller ends, so nothing stays armed.
    AbortSignal m_disposeSignal;
    bool m_stopRequested = false;
    bool m_userStopped = false;
    bool m_lateConnectStopped = false;
    bool m_attemptUserInitiated = false;
    bool m_tapGuardOpen = true;
    bool m_stopGestureActive = false;
    bool m_expectedStop = false;
    int m_passiveReconnects = 0;
    int m_failoversUsed = 0;
    int m_deadEndStep = 0;
    bool m_rebaseUsage = false;
    std::int64_t m_usageBaseTotal = 0;
    std::int64_t m_usageBaseRx = 0;
    std::optional<VpnState> m_lastNativeState;
    QString m_lastNativeError;
    std::optional<bool> m_intentCache;
    bool m_restoreTried = false;
    std::optional<Millis> m_lastNetworkChangeAt;
    RxEvidence m_rx;
    int m_dialsInFlight = 0;

    Timer m_pendingReconnectTimer;
    Timer m_attemptFailureTimer;
    Timer m_watchdogTimer;
    Timer m_tapGuardTimer;
    Timer m_stopGestureTimer;
    Timer m_deadEndRetryTimer;
    SharedDelay m_tornDown;
    SharedDelay m_settle;

    // Last, so it is destroyed first.
    Liveness m_liveness;
};

} // namespace velk
