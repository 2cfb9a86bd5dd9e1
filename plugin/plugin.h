// VelkTunnelWindowsPlugin: the handler of the channel "com.velk.vpn/tunnel". It stages the
// engine configuration, starts and stops the tunnel service, maps the service's state to a
// connection state, and reads the engine's counters and log.
#pragma once

#include "channel/method_channel.h"
#include "channel/tunnel_protocol.h"
#include "service_control.h"
#include "tunnel_layout/tunnel_layout.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velk_tunnel_windows {

using velk::tunnel_layout::kServiceName;
using velk::tunnel_protocol::kChannelName;

// Everything the plugin touches outside itself; the system one binds the real files, clock,
// control API and service manager.
struct PluginEnvironment {
    std::unique_ptr<ServiceControl> serviceControl;
    std::function<std::int64_t()> monotonicNowNs;
    std::function<bool(const std::string& config)> writeStagingConfig;
    std::function<std::string(std::uint16_t port, const std::string& path,
                              const std::string& secret)>
        clashGet;
    // The control API did not answer, or a new engine was started: the next clashGet checks
    // who listens afresh. May be empty.
    std::function<void()> forgetListenerOwner;
    // Whether 127.0.0.1:port is held by someone, and a free loopback port (0: none).
    std::function<bool(std::uint16_t port)> loopbackPortTaken;
    std::function<std::uint16_t()> freeLoopbackPort;
    std::function<std::string()> readLogTail;
    // Who stages: named in the start request, so the service promotes only this user's file.
    std::function<std::string()> stagingUser;
};

PluginEnvironment systemEnvironment();

// "<operation> (error <code>): <system message>".
std::string formatOsError(const char* operation, Win32Error code);

class VelkTunnelWindowsPlugin final : public velk::channel::Plugin {
public:
    explicit VelkTunnelWindowsPlugin(PluginEnvironment environment);
    ~VelkTunnelWindowsPlugin() override;

    void handleCall(const velk::channel::MethodCall& call, velk::channel::MethodResult& result);

private:
    void start(const velk::channel::Value& args, velk::channel::MethodResult& result);
    void stop(velk::channel::MethodResult& result);
    void status(velk::channel::MethodResult& result);
    void stats(const velk::channel::Value& args, velk::channel::MethodResult& result);

    std::int64_t serviceUptimeSeconds();
    void forgetListenerOwner();

    std::string m_clashSecret;
    // Where the engine's control API listens: the port written into the last staged document.
    std::uint16_t m_controlPort;
    std::int64_t m_startedAt = 0; // ns on the monotonic clock
    bool m_startedAtKnown = false;

    PluginEnvironment m_env;
};

// The state of an open service, 0 when the query fails.
std::uint32_t queryServiceState(ScService& service);

} // namespace velk_tunnel_windows
