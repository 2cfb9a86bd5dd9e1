/*
 * Turns a VpnWiring into a controller by packing its owners' callbacks, a new bridge and an
 * optional health probe into the collaborators that VpnController::create() receives. Some
 * callbacks pass straight through; others are wrapped in lambdas that read the settings, probe and
 * configuration objects at call time, so those objects must outlive the controller.
 */
#include "core/app_root/vpn_wiring.h"

#include "core/remote_config/remote_config.h"
#include "core/settings/settings_store.h"
#include "core/state/probe_state.h"

namespace velk {

Result<std::unique_ptr<VpnController>, QString> buildVpnController(const VpnWiring& w) {
    // The lambdas capture copies of this function and plain pointers to the owners, not w itself,
    // which may be gone by the time they run.
    const auto settings = w.settings;
    const ProbeState* probe = &w.probe;
    const ProbeRxMeter* meter = &w.probeRxMeter;
    const RemoteConfigService* remote = &w.remoteConfig;

    const auto reset = w.resetTransportChain;
    VpnController::Collaborators c{
        .scheduler = w.bridge.scheduler,
        .log = w.bridge.log,
        .dialFlags = w.dialFlags,
        .bridge = std::make_unique<WindowsTunnelBridge>(w.bridge),
        .networkMonitor = w.networkMonitor ? w.networkMonitor() : nullptr,
        .health = std::nullopt,
        .recordUsage = w.recordUsage,
        .onBeforeFailover = w.penalizeLastDialedEndpoint,
        .onUserConnect = [reset] { reset(true, true); },
        .onSettingConnect = [reset] { reset(true, false); },
        .onNetworkChanged = w.onNetworkChanged,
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
                // Without a store the intent is dropped, not kept for later.
                if (SettingsStore* store = settings ? settings() : nullptr)
                    store->setConnectIntent(value);
            },
        .failoverEnabled = [remote] { return remote->values().deadTunnelFailoverWin; },
    };
    // Checked here because the two lambdas around reset are never empty themselves, so a check on
    // the collaborators could not notice that the function inside is missing.
    if (!reset)
        return fail(QStringLiteral("a VpnController needs resetTransportChain"));
    if (w.tunnelProbe)
        c.health = VpnController::HealthProbe{
            .probe = w.tunnelProbe,
            .confirmed = [probe] { return probe->current.payloadProvenAt.has_value(); },
            .interval = kHealthProbeInterval,
            .gracePeriod = kHealthGracePeriod,
        };
    return VpnController::create(std::move(c));
}

} // namespace velk
