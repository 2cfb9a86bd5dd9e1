/*
 * Prepares and guards calls to the engine's control API on the loopback address.
 * planControllerPort settles the port, rewriting the config when the wanted one is taken. clashGet
 * then hands the HTTP call a check that the port's listener belongs to a process below the
 * service, and ListenerOwnerCheck remembers its last approval, so that repeated calls can skip the
 * process walk. scrapeJsonInteger picks a single number out of a JSON body without parsing it all.
 */
#include "clash_client.h"

#include "platform/platform.h"

#include <nlohmann/json.hpp>

namespace velk_tunnel_windows {

ListenerOwnerCheck::Platform ListenerOwnerCheck::systemPlatform() {
    return Platform{
        .identify = [](std::uint16_t port) { return platform::listenerIdentity(port); },
        .ownedBelow =
            [](std::uint16_t port, std::uint32_t servicePid) {
                return platform::listenerIsDescendantOf(port, servicePid,
                                                        platform::kAcceptOwnerlessListeners);
            },
    };
}

ListenerOwnerCheck::ListenerOwnerCheck(Platform platform)
    : m_platform(std::move(platform)) {}

// identify has three outcomes: a list of listeners, an empty list when nobody listens, or no
// value. Without a value the walk decides alone and its approval is not kept, so the next call
// walks again.
bool ListenerOwnerCheck::allows(std::uint16_t port, std::uint32_t servicePid) {
    if (servicePid == 0)
        return false;
    const auto before = m_platform.identify(port);
    if (before && before->empty()) {
        m_approved.reset();
        return false; // nothing listens
    }
    // All three must match: a restarted service or a new listener on the same port makes the old
    // approval useless.
    if (before && m_approved && m_approved->port == port && m_approved->servicePid == servicePid &&
        m_approved->listeners == *before)
        return true;
    // Dropped before the walk, so that a refusal leaves no earlier approval behind.
    m_approved.reset();
    if (!m_platform.ownedBelow(port, servicePid))
        return false;
    // Kept only when the walk saw the sockets read before it: a listener that came or went
    // meanwhile is walked again next time.
    if (before && m_platform.identify(port) == before)
        m_approved = Approval{port, servicePid, *before};
    // The walk's answer holds for this call even when the listeners changed meanwhile; it just is
    // not remembered.
    return true;
}

void ListenerOwnerCheck::forget() {
    m_approved.reset();
}

std::string clashGet(std::uint16_t port, const std::string& path, const std::string& secret,
                     std::uint32_t servicePid, ListenerOwnerCheck& owners) {
    // Any local user can bind the port when the engine is not on it: the secret goes only to
    // a process below the service.
    if (servicePid == 0)
        return {};
    // The check goes in as a callback and not as a result computed earlier. It captures by
    // reference, so it may run only during this call.
    return platform::loopbackGet(port, path, secret, platform::HttpTimeouts{},
                                 [&] { return owners.allows(port, servicePid); });
}

ControllerPlan planControllerPort(const std::string& config,
                                  const std::function<bool(std::uint16_t)>& taken,
                                  const std::function<std::uint16_t()>& freePort) {
    using nlohmann::json;
    constexpr std::string_view kLoopback = "127.0.0.1:";
    // The early returns before the port is parsed hand back this plan, the unchanged config with
    // the default port, so a config of another shape is no error.
    ControllerPlan plan{config, kControlApiPort};
    json doc = json::parse(config, nullptr, false);
    if (!doc.is_object())
        return plan;
    const auto exp = doc.find("experimental");
    if (exp == doc.end() || !exp->is_object())
        return plan;
    const auto api = exp->find("clash_api");
    if (api == exp->end() || !api->is_object())
        return plan;
    const auto controller = api->find("external_controller");
    if (controller == api->end() || !controller->is_string())
        return plan;
    const std::string& address = controller->get_ref<const std::string&>();
    // Only this literal prefix counts: "localhost:9090" keeps the default port in the plan.
    if (address.rfind(kLoopback, 0) != 0)
        return plan;
    const std::string digits = address.substr(kLoopback.size());
    // At most five digits keep stoul from overflowing and throwing; "70000" passes here and is
    // refused by the range test.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return plan;
    const unsigned long port = std::stoul(digits);
    if (port == 0 || port > 65535)
        return plan;
    // From here on the plan carries the config's own port, even if it is taken and freePort finds
    // no other.
    plan.port = static_cast<std::uint16_t>(port);
    if (!taken || !freePort || !taken(plan.port))
        return plan;
    const std::uint16_t other = freePort();
    if (other == 0)
        return plan;
    *controller = std::string(kLoopback) + std::to_string(other);
    try {
        plan.config = doc.dump();
    } catch (const json::exception&) {
        // Goes back to the original text and its own port together, so that config and port cannot
        // disagree.
        return ControllerPlan{config, plan.port};
    }
    plan.port = other;
    return plan;
}

// For {"up": 12, "down": 7} and the name "up", the quoted needle is found, the colon and blank are
// passed, and the digits build 1, then 12. The quotes keep "up" from matching "upload". The first
// match at any depth wins. A missing name, a negative number or a string gives 0, and 12.5 gives
// 12.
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
