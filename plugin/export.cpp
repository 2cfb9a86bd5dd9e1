// The library's one export.
#include "channel/registrar_abi.h"
#include "plugin.h"

extern "C" VELK_PLUGIN_EXPORT void
VelkTunnelWindowsRegisterWithRegistrar(VelkPluginRegistrar* registrar) {
    using velk_tunnel_windows::VelkTunnelWindowsPlugin;
    (void)velk::channel::registerPlugin<VelkTunnelWindowsPlugin>(
        registrar, velk_tunnel_windows::kChannelName, [] {
            // Runs only when registerPlugin calls it; each call builds a new plugin with a fresh
            // systemEnvironment() result and hands over ownership through the returned pointer.
            return std::make_unique<VelkTunnelWindowsPlugin>(
                velk_tunnel_windows::systemEnvironment());
        });
}
