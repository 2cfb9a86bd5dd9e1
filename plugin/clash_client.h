// The engine's loopback control API: one GET with short time-outs, and the text scan that
// reads its counters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_tunnel_windows {

// The control API's port when the document names none on 127.0.0.1.
inline constexpr std::uint16_t kControlApiPort = 9191;

// Whether the listener of the control API may be sent the secret: every socket listening for
// the port must belong to a process below the tunnel service. Telling that walks every
// process on the machine, so an approval is kept for as long as the same service runs and the
// same sockets listen (a restarted engine listens on a new one); a refusal is never kept.
class ListenerOwnerCheck {
public:
    struct Platform {
        // What listens for the port, cheaply (platform::listenerIdentity).
        std::function<std::optional<std::vector<std::uint64_t>>(std::uint16_t port)> identify;
        // The walk (platform::listenerIsDescendantOf).
        std::function<bool(std::uint16_t port, std::uint32_t servicePid)> ownedBelow;
    };
    static Platform systemPlatform();

    explicit ListenerOwnerCheck(Platform platform);

    bool allows(std::uint16_t port, std::uint32_t servicePid);
    // The next allows() walks again: after a call that failed, or for a new engine.
    void forget();

private:
    struct Approval {
        std::uint16_t port = 0;
        std::uint32_t servicePid = 0;
        std::vector<std::uint64_t> listeners;
    };

    Platform m_platform;
    std::optional<Approval> m_approved;
};

// GET http://127.0.0.1:<port><path>; the body whatever the status, empty when nothing was
// read. Only a listener that the service `servicePid` started is sent the request and its
// secret.
std::string clashGet(std::uint16_t port, const std::string& path, const std::string& secret,
                     std::uint32_t servicePid, ListenerOwnerCheck& owners);

// The document to stage and the port its control API will listen on. Any local user can
// listen on the document's port first and so keep the engine from starting: when `taken`
// says the port is in use, a port from `freePort` (0: none) replaces it in
// experimental.clash_api.external_controller. Otherwise the document stays byte for byte.
struct ControllerPlan {
    std::string config;
    std::uint16_t port = kControlApiPort;
};
ControllerPlan planControllerPort(const std::string& config,
                                  const std::function<bool(std::uint16_t)>& taken,
                                  const std::function<std::uint16_t()>& freePort);

// The digits after the first "<name>": in `body`; 0 when absent or not a plain number.
std::int64_t scrapeJsonInteger(std::string_view body, std::string_view name);

} // namespace velk_tunnel_windows
