#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/control/vpn_controller.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace velk {

class RouteNotes;

// What the root state drives. The composition root binds each to its owner; a callback
// that is left empty is skipped (its collaborator has not been built into this client).
struct RootStateDeps {
    Scheduler& scheduler;
    RouteNotes& routeNotes;
    // buildVpnController, bound to this process's parts; called once by initState.
    std::function<std::unique_ptr<VpnController>()> buildVpnController;

    // Remote configuration.
    std::function<QCoro::Task<bool>()> fetchRemoteConfig;
    std::function<bool()> cdnForced;
    std::function<QString()> egressIp; // "egress_ip" of the last reply; "" when none

    // Device identity and the backend ping.
    std::function<QString()> deviceId;
    std::function<QCoro::Task<void>(QString deviceId, QString platform, QString appVersion)> ping;
    std::function<QString()> appVersionText; // "" until the configuration read it
    std::function<QCoro::Task<void>()> initDeviceSession;

    // Passive evidence: route notes and the network monitor's reports.
    std::function<void(const QString& egress)> noteEgress;
    std::function<void()> rememberLineExitIp;
    std::function<QCoro::Task<void>(bool whileConnected)> reportForeignTunnel;
    // Endpoint selection: the port-tier checks after every controller notification.
    std::function<void(VpnController& vpn)> portTierChecks;
};

// The root of the running client without widgets: builds the one controller, keeps the
// remote configuration fresh, registers the device with the backend, and follows the
// controller and the application's life cycle. Closing it leaves the tunnel running.
class VelkVpnAppState final {
public:
    static constexpr Millis kRemoteRefreshPeriod = 180'000;
    static constexpr Millis kRemoteRefreshThrottle = 30'000;
    static constexpr Millis kResumeBootstrapAge = 900'000;
    static constexpr Millis kPlacementFetchGap = 120'000;
    static constexpr const char* kPlatform = "windows";
    static constexpr const char* kCdnModeFlipped = "cdn-mode-flipped";

    explicit VelkVpnAppState(RootStateDeps deps);
    ~VelkVpnAppState();
    VelkVpnAppState(const VelkVpnAppState&) = delete;
    VelkVpnAppState& operator=(const VelkVpnAppState&) = delete;

    // Fails when the controller cannot be built; nothing is left armed then.
    Result<void, QString> initState();
    // Only Qt::ApplicationActive acts; the other states leave everything alone.
    void didChangeAppLifecycleState(Qt::ApplicationState state);
    void dispose();

    QCoro::Task<void> bootstrapUser();
    void refreshRemoteConfig(bool force = false);
    QString appVersion() const;

    // Null before initState.
    VpnController* vpn() { return m_vpn.get(); }
    std::optional<Millis> lastRemoteRefreshAt() const { return m_lastRemoteRefreshAt; }
    std::optional<Millis> lastPlacementFetchAt() const { return m_lastPlacementFetchAt; }
    bool isMounted() const { return m_mounted; }

private:
    QCoro::Task<void> fetchAndFollow(bool cdnForcedBefore);
    void onControllerChanged();

    RootStateDeps m_deps;
    std::unique_ptr<VpnController> m_vpn;
    Timer m_remoteRefreshTimer;
    Timer m_firstFrame;
    std::optional<Millis> m_lastRemoteRefreshAt;
    std::optional<Millis> m_lastResumeBootstrapAt;
    std::optional<Millis> m_lastPlacementFetchAt;
    QMetaObject::Connection m_listener;
    bool m_mounted = false;

    // Last, so it is destroyed first.
    Liveness m_liveness;
};

// True when a disconnect may force a placement refresh: never before, or 120 s or more ago.
bool shouldTakePlacementFetch(std::optional<Millis> last, Millis now);

} // namespace velk
