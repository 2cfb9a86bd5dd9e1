// The engine's loopback control API: one GET with short time-outs, and the text scan that
// reads its counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk_tunnel_windows {

inline constexpr std::uint16_t kControlApiPort = 9191;

// GET http://127.0.0.1:9191<path>; the body whatever the status, empty when nothing was read.
// Only a listener that the service `servicePid` started is sent the request and its secret.
std::string clashGet(const std::string& path, const std::string& secret, std::uint32_t servicePid);

// The digits after the first "<name>": in `body`; 0 when absent or not a plain number.
std::int64_t scrapeJsonInteger(std::string_view body, std::string_view name);

} // namespace velk_tunnel_windows
