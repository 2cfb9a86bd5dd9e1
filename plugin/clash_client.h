// The engine's loopback control API: one GET with short time-outs, and the text scan that
// reads its counters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velk_tunnel_windows {

// The control API's port when the document names none on 127.0.0.1.
inline constexpr std::uint16_t kControlApiPort = 9191;

// GET http://127.0.0.1:<port><path>; the body whatever the status, empty when nothing was
// read. Only a listener that the service `servicePid` started is sent the request and its
// secret.
std::string clashGet(std::uint16_t port, const std::string& path, const std::string& secret,
                     std::uint32_t servicePid);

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
