#include "core/app_root/vpn_wiring.h"

#include "core/remote_config/remote_config.h"
#include "core/settings/settings_store.h"
#include "core/state/dial_record.h"
#include "core/state/probe_state.h"

namespace velk {

Result<std::unique_ptr<VpnController>, QString> buildVpnController(const VpnWiring& w) {
    const auto settings = w.settings;
    const ProbeState* probe = &w.probe;
    const ProbeRxMeter* meter = &w.probeRxMeter;
    const DialRecord* dial = &w.dialRecord;
    const RemoteConfigService* remote = &w.remoteConfig;

    VpnController::Collaborators c{
        .scheduler = w.bridge.scheduler,
        .log = w.bridge.log,
        .dialFlags = w.dialFlags,
        .bridge = std::make_unique<WindowsTunnelBridge>(w.bridge),
        .networkMonitor = w.networkMonitor ? w.networkMonitor() : nullptr,
        .recordUsage = w.recordUsage,
        .tunnelProbe = w.tunnelProbe,
        .healthConfirmed = [probe] { return probe->current.payloadProvenAt.has_value(); },
        .onBeforeFailover = w.penalizeLastDialedEndpoint,
        .onUserConnect = {},
        .onSettingConnect = {},
        .onNetworkChanged = w.onNetworkChanged,
        .onFallbackTransport = [dial] { return !dial->current.dialedTransport.isEmpty(); },
        .onChainHasUntried = w.chainHasUntriedMember,
        .killSwitchEnabled =
            [settings] {
                SettingsStore* store = settings ? settings() : nullptr;
                return store && store->killSwitch();
            },
        .probeRxBytes = [meter] { return static_cast<std::int64_t>(meter->total()); },
        .readConnectIntent =
            [settings] {
                SettingsStore* store = settings ? settings() : nullptr;
                return store && store->connectIntent();
            },
        .writeConnectIntent =
            [settings](bool value) {
                if (SettingsStore* store = settings ? settings() : nullptr)
                    store->setConnectIntent(value);
            },
        .failoverEnabled = [remote] { return remote->values().deadTunnelFailoverWin; },
        .healthProbeInterval = kHealthProbeInterval,
        .healthGracePeriod = kHealthGracePeriod,
    };
    if (const auto reset = w.resetTransportChain) {
        c.onUserConnect = [reset] {
            reset(true, true);
        };
        c.onSettingConnect = [reset] {
            reset(true, false);
        };
    }
    return VpnController::create(std::move(c));
}

} // namespace velk
