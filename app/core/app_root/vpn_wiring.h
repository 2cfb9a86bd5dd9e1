#pragma once

#include "base/result.h"
#include "core/control/network_change_feed.h"
#include "core/control/vpn_controller.h"
#include "core/tunnel/windows_tunnel_bridge.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

namespace velk {

class ProbeRxMeter;
class ProbeState;
class RemoteConfigService;
class SettingsStore;

// The owners that buildVpnController binds the controller's callbacks to. Every entry is
// required (the controller refuses a missing one) except tunnelProbe: without it no health
// monitor runs.
struct VpnWiring {
    WindowsTunnelBridge::Deps bridge;
    DialFlags& dialFlags;
    // The store once initialised; null before (or when it failed): settings read as off.
    std::function<SettingsStore*()> settings;
    const RemoteConfigService& remoteConfig;
    const ProbeState& probe;
    const ProbeRxMeter& probeRxMeter;
    std::function<QCoro::Task<bool>()> tunnelProbe;
    // A new network monitor per controller.
    std::function<std::unique_ptr<NetworkChangeFeed>()> networkMonitor;

    // Endpoint selection.
    std::function<void(std::int64_t total, std::int64_t received)> recordUsage;
    std::function<void()> penalizeLastDialedEndpoint;
    std::function<void(bool userInitiated, bool voidEvidence)> resetTransportChain;
    std::function<bool()> chainHasUntriedMember;
    // Passive evidence: a changed network clears the chain state.
    std::function<void()> onNetworkChanged;
};

inline constexpr Millis kHealthProbeInterval = 3'000;
inline constexpr Millis kHealthGracePeriod = 3'000;

// A new controller over a new bridge, every callback bound to its owner.
Result<std::unique_ptr<VpnController>, QString> buildVpnController(const VpnWiring& wiring);

} // namespace velk
