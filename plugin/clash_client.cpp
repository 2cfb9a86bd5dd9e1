#include "clash_client.h"

#include "platform/platform.h"

namespace velk_tunnel_windows {

std::string clashGet(const std::string& path, const std::string& secret, std::uint32_t servicePid) {
    // Any local user can bind the port when the engine is not on it: the secret goes only to
    // a process below the service.
    if (servicePid == 0)
        return {};
    return platform::loopbackGet(kControlApiPort, path, secret, platform::HttpTimeouts{}, [&] {
        return platform::listenerIsDescendantOf(kControlApiPort, servicePid);
    });
}

std::int64_t scrapeJsonInteger(std::string_view body, std::string_view name) {
    std::string needle;
    needle.reserve(name.size() + 2);
    needle += '"';
    needle += name;
    needle += '"';
    const auto at = body.find(needle);
    if (at == std::string_view::npos)
        return 0;
    auto pos = body.find(':', at + needle.size());
    if (pos == std::string_view::npos)
        return 0;
    ++pos;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
        ++pos;
    // Wraps like the engine's own counters would, never traps: no overflow check.
    std::uint64_t value = 0;
    while (pos < body.size() && body[pos] >= '0' && body[pos] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(body[pos] - '0');
        ++pos;
    }
    return static_cast<std::int64_t>(value);
}

} // namespace velk_tunnel_windows
