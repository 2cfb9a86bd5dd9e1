#pragma once

#include "base/result.h"
#include "core/evidence/network_monitor.h"
#include "core/tunnel/tunnel_channel.h"

#include <QString>
#include <memory>

namespace velk {

class AppContext;
class VelkVpnAppState;
class VpnController;

// The whole client without widgets, over one AppContext: selection, evidence, probes,
// backend clients, the controller and the root state, each bound to its owner. Lives no
// longer than the AppContext; destroying it leaves the tunnel running.
class Client {
public:
    // The channel to the tunnel plugin (a test may pass a fake) and the machine's network
    // interfaces (null: the Qt source).
    Client(AppContext& context, std::unique_ptr<TunnelChannel> channel,
           std::unique_ptr<NetworkInterfaceSource> interfaces = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The start-up order after the settings store: cache, then a fetch; the persisted
    // endpoint memory; then the root state. Fails when the controller cannot be built.
    Result<void, QString> start();

    VelkVpnAppState& root();
    // Null before start().
    VpnController* vpn();
    TunnelChannel& channel();

private:
    struct Parts;
    std::unique_ptr<Parts> m;
};

} // namespace velk
