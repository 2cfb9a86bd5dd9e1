#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/tunnel/tunnel_channel.h"
#include "core/tunnel/vpn_state.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

namespace velk {

class ConnectLog;
class Deployment;
class EngineLookups;
class GroupTrace;
class LinkSource;
class PreferencesStore;
class RandomSource;
class RemoteConfigService;
class SecretProtection;

// Why a bridge operation failed.
struct TunnelError {
    enum class Kind {
        NoLink,      // link resolution gave no share link
        BadLink,     // the share link did not parse
        NotStaged,   // start() without a staged session
        StartFailed, // the plugin refused the start (message: why; "reinstall_required"
                     // when no retry helps)
        Channel,     // the channel failed, or the plugin refused a stop
        Stopped,     // stop() came while the start waited for the service to stop
        Disposed,    // the bridge was disposed or destroyed while the operation waited
    };
    Kind kind = Kind::Channel;
    QString message;
    std::optional<ChannelError> channel; // Channel, StartFailed: what the channel answered
};

// The client's side of the tunnel plugin channel: stages a session's engine document,
// starts and stops the tunnel, polls the plugin for the service's state once a second while
// a tunnel is starting or up, turns the engine's counters into traffic samples and owns the
// control API secret. It reports what the service says and decides nothing: the controller
// alone keeps the connection's state. Runs on the UI event loop; time comes from the
// Scheduler.
class WindowsTunnelBridge final : public QObject, public TunIpv6Aware {
    Q_OBJECT

public:
    static constexpr Millis kPollInterval = 1000;
    static constexpr Millis kStartingWindow = 32000;
    static constexpr Millis kStoppingRetryDelay = 470;
    static constexpr int kMaxStoppingRetries = 32; // 33 "start" calls in all
    static constexpr const char* kClashSecretKey = "win_clash_secret";
    static constexpr const char* kClashController = "127.0.0.1:9191";
    static constexpr const char* kReinstallRequired = "reinstall_required";
    static constexpr const char* kConnectFailed = "connect_failed";
    static constexpr const char* kNotStagedMessage = "postSession() must be called before start()";

    struct Deps {
        Scheduler& scheduler;
        TunnelChannel& channel;
        LinkSource& links;
        const RemoteConfigService& remoteConfig;
        const EngineLookups& lookups; // the per-node answers of the document builder
        const Deployment& deployment;
        GroupTrace& groupTrace;
        ConnectLog& log;
        RandomSource& secureRandom;         // the control API secret
        PreferencesStore* preferences;      // null: the secret is not persisted
        const SecretProtection* protection; // null: likewise (it is never stored in the clear)
    };

    explicit WindowsTunnelBridge(Deps deps, QObject* parent = nullptr);
    ~WindowsTunnelBridge() override;
    WindowsTunnelBridge(const WindowsTunnelBridge&) = delete;
    WindowsTunnelBridge& operator=(const WindowsTunnelBridge&) = delete;

    // Resolves the server's link, builds the engine document and keeps it for start().
    // On failure nothing is staged and the previous session, if any, stays.
    QCoro::Task<Result<void, TunnelError>> postSession(QString serverId);
    // Sends the staged session; completes when the service accepted the start. Retried
    // every 470 ms while the service is still stopping a previous tunnel. A refusal is a
    // StartFailed error whose message says why ("reinstall_required" when no retry helps).
    QCoro::Task<Result<void, TunnelError>> start();
    // Asks the service to stop and forgets the session.
    QCoro::Task<Result<void, TunnelError>> stop();
    // One status reading (and a stats sample when connected); adopts a tunnel an earlier
    // process started.
    QCoro::Task<void> refreshStatus();
    // The engine log tail; nothing when empty or on failure.
    static QCoro::Task<std::optional<QString>> fetchTunnelLogs(TunnelChannel& channel);
    // Ends the timers and both signals; nothing is reported afterwards.
    void dispose();

    bool tunCarriesIpv6() const override { return m_tunCarriesIpv6; }

    // The staged session (for diagnostics and tests).
    const std::optional<QString>& stagedConfig() const { return m_config; }
    const std::optional<QString>& serverAddress() const { return m_serverAddress; }
    bool killSwitch() const { return m_killSwitch; }
    bool isPolling() const { return m_polling; }
    bool isStarting() const { return m_starting; }
    VpnState observedState() const { return m_observedState; }
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    // Every reading of the service's state, repeats included.
    void serviceReported(velk::VpnState state);
    void statsUpdated(const velk::VpnStats& stats);

private:
    void report(VpnState state);
    void openStartWindow();
    void ensurePolling();
    QCoro::Task<void> poll();
    void stopPolling();
    void resetStatsBaseline();
    QCoro::Task<void> pollStats();
    static VpnState mapState(const QString& text);
    QString randomSecret();
    void persistClashSecret(const QString& secret);
    void loadClashSecretIfAdopted();

    Deps m_deps;
    bool m_tunCarriesIpv6 = false;
    bool m_closed = false;
    bool m_disposed = false;
    std::uint64_t m_stops = 0; // stop() calls, so a retrying start sees one
    Timer m_pollTimer;
    Timer m_connectTimer;
    std::optional<QString> m_config;
    std::optional<QString> m_serverAddress;
    bool m_killSwitch = false;
    QString m_clashSecret;
    bool m_polling = false;
    bool m_starting = false;
    std::optional<std::int64_t> m_prevRx;
    std::optional<std::int64_t> m_prevTx;
    std::optional<Millis> m_prevSampleAt;
    VpnState m_observedState = VpnState::disconnected;

    // Last, so it is destroyed first: a channel reply that arrives later finds it dead.
    Liveness m_liveness;
};

} // namespace velk
