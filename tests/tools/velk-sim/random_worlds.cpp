#include "random_worlds.h"

#include "world.h"

#include <random>

namespace velk::sim {

namespace {

constexpr double kActiveS = 900;

} // namespace

nlohmann::json randomScenario(unsigned seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](int n) {
        return std::uniform_int_distribution<int>(0, n - 1)(rng);
    };
    const auto real = [&](double a, double b) {
        return std::round(std::uniform_real_distribution<double>(a, b)(rng));
    };
    nlohmann::json config;
    const int servers = 2 + pick(2);
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json entries = nlohmann::json::object();
    std::vector<std::string> addresses;
    for (int i = 0; i < servers; ++i) {
        const std::string id = std::string(i == 0 ? "hk" : i == 1 ? "mr" : "ft") + "-1";
        const std::string a = "45." + std::to_string(10 + i) + ".0.1";
        const std::string b = "45." + std::to_string(10 + i) + ".0.2";
        list.push_back({{"id", id}, {"link", {{"reality", a + ":8443"}}}});
        entries[id] = {a, b};
        addresses.push_back(a);
        addresses.push_back(b);
    }
    config["servers"] = list;
    config["entry_ips"] = entries;
    if (pick(2) == 0)
        config["hysteria2"] = {{"server", "45.30.0.1"}, {"password", "hy2-secret-pass"}};
    if (pick(2) == 0)
        config["ne_health_failover"] = true;
    static const char* fronts[] = {"front-a.example-cdn.net", "front-b.example-cdn.net"};
    const bool cdn = pick(2) == 0;
    if (cdn) {
        config["cdn_fallback_link"] =
            "vless://5e1d2f3a-8c47-4b1e-9f3d-2a6b7c8d9e01@origin.velkvpn-cdn.com:443?encryption="
            "none&security=tls&sni=origin.velkvpn-cdn.com&fp=chrome&type=ws&host=origin.velkvpn-"
            "cdn.com&path=%2Fvelk#cdn";
        config["cdn_fronts"] = {{{"hostname", fronts[0]}, {"connect_ips", {"104.18.32.7"}}},
                                {{"hostname", fronts[1]}, {"connect_ips", {"172.64.155.9"}}}};
    }

    nlohmann::json timeline = nlohmann::json::array();
    timeline.push_back({{"at", real(0, 5)}, {"tap", true}});
    static const char* effects[] = {"drop", "reset", "throttle", "loss"};
    const int blocks = pick(5);
    for (int i = 0; i < blocks; ++i) {
        const double from = real(0, kActiveS - 60);
        nlohmann::json e{{"at", from}, {"until", std::min(kActiveS, from + real(20, 600))}};
        switch (pick(cdn ? 6 : 4)) {
        case 0:
            e["block"] = {{"address", addresses[pick(static_cast<int>(addresses.size()))]}};
            break;
        case 1:
            e["block"] = {{"transport", "reality"}};
            break;
        case 2:
            e["block"] = {{"udp", true}};
            break;
        case 3:
            e["block"] = {{"port", 8443}};
            break;
        case 4:
            e["block"] = {{"front", fronts[pick(2)]}};
            break;
        default:
            e["block"] = {{"dns", pick(2) == 0 ? "origin.velkvpn-cdn.com" : fronts[pick(2)]}};
            break;
        }
        const std::string effect = effects[pick(4)];
        e["effect"] = effect;
        if (effect == "throttle")
            e["rate_kbps"] = real(50, 400);
        if (effect == "loss")
            e["loss"] = 0.5 + 0.1 * pick(5);
        if (pick(4) == 0)
            e["after_s"] = real(10, 60);
        timeline.push_back(e);
    }
    const int events = pick(6);
    for (int i = 0; i < events; ++i) {
        const double at = real(5, kActiveS - 30);
        switch (pick(10)) {
        case 0:
            timeline.push_back({{"at", at}, {"network", "cell"}});
            timeline.push_back(
                {{"at", std::min(kActiveS, at + real(10, 300))}, {"network", "home"}});
            break;
        case 1:
            timeline.push_back({{"at", at}, {"suspend_s", real(30, 3600)}});
            break;
        case 2:
            timeline.push_back({{"at", at}, {"backend", "down"}});
            timeline.push_back({{"at", std::min(kActiveS, at + real(10, 600))}, {"backend", "up"}});
            break;
        case 3:
            timeline.push_back({{"at", at}, {"crash", true}});
            break;
        case 4:
            timeline.push_back({{"at", at}, {"restart", true}});
            break;
        case 5:
            timeline.push_back(
                {{"at", at},
                 {"traffic", {{"down_kbps", real(100, 5000)}, {"for_s", real(10, 600)}}}});
            break;
        case 6:
            timeline.push_back({{"at", at}, {"tap", true}});
            timeline.push_back({{"at", at + real(2, 60)}, {"tap", true}});
            break;
        case 7:
            timeline.push_back({{"at", at}, {"switch", list[pick(servers)]["id"]}});
            break;
        case 8:
            timeline.push_back({{"at", at}, {"auto", true}});
            break;
        default: {
            static const char* protocols[] = {"auto", "udp", "tcp"};
            timeline.push_back({{"at", at}, {"setting", {{"protocol", protocols[pick(3)]}}}});
            break;
        }
        }
    }
    return {{"name", "random-" + std::to_string(seed)},
            {"seed", seed},
            {"config", config},
            {"timeline", timeline},
            {"duration_s", kActiveS + kQuietWindowS}};
}

std::vector<std::string> randomFindings(const nlohmann::json& document) {
    auto parsed = parseScenario(document);
    if (!parsed)
        return {parsed.error()};
    // A coarser step: the invariants are still checked at every controller change.
    World world(std::move(*parsed), World::Options{.log = false, .invariants = true, .step = 250});
    const nlohmann::json r = world.run();
    std::vector<std::string> out = world.violations();
    const nlohmann::json& f = r["final"];
    // Liveness: every path is open through the quiet window; the client must end proven
    // unless it deliberately stays down.
    const bool intent = f.value("intent", false);
    const std::string error = f.value("last_error", std::string());
    const bool deliberate = !intent || error == "reinstall_required";
    if (!deliberate && !f.value("proven", false))
        out.push_back(
            "liveness: every path open for the last " + std::to_string(int(kQuietWindowS)) +
            " s, yet the client ended " + f.value("state", std::string()) +
            (f.value("dead_end", false) ? " (dead end)" : "") + " without a recent proof");
    return out;
}

nlohmann::json minimise(nlohmann::json scenario) {
    bool shrunk = true;
    while (shrunk) {
        shrunk = false;
        nlohmann::json& timeline = scenario["timeline"];
        for (std::size_t i = 0; i < timeline.size(); ++i) {
            nlohmann::json candidate = scenario;
            candidate["timeline"].erase(candidate["timeline"].begin() +
                                        static_cast<std::ptrdiff_t>(i));
            if (!randomFindings(candidate).empty()) {
                scenario = std::move(candidate);
                shrunk = true;
                break;
            }
        }
    }
    return scenario;
}

} // namespace velk::sim
