#include "random_worlds.h"

#include "core/control/vpn_controller.h"
#include "world.h"

#include <algorithm>
#include <random>

namespace velk::sim {

namespace {

constexpr double kActiveS = 900;

} // namespace

namespace {

using Rng = std::mt19937;

int pickOf(Rng& rng, int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

double realOf(Rng& rng, double a, double b) {
    return std::round(std::uniform_real_distribution<double>(a, b)(rng));
}

const char* const kCdnLink =
    "vless://5e1d2f3a-8c47-4b1e-9f3d-2a6b7c8d9e01@origin.velkvpn-cdn.com:443?encryption="
    "none&security=tls&sni=origin.velkvpn-cdn.com&fp=chrome&type=ws&host=origin.velkvpn-"
    "cdn.com&path=%2Fvelk#cdn";
const char* const kFronts[] = {"front-a.example-cdn.net", "front-b.example-cdn.net"};

nlohmann::json cdnFronts() {
    return {{{"hostname", kFronts[0]}, {"connect_ips", {"104.18.32.7"}}},
            {{"hostname", kFronts[1]}, {"connect_ips", {"172.64.155.9"}}}};
}

// A rule in force for the whole run.
nlohmann::json forever(nlohmann::json block, const char* effect) {
    return {{"at", 0}, {"block", std::move(block)}, {"effect", effect}};
}

// Every transport but the ones named is refused for the whole run.
void blockTransportsBut(nlohmann::json& timeline, std::initializer_list<const char*> keep) {
    static const char* all[] = {"reality", "cdn",         "xhttp",   "hysteria2",
                                "tuic",    "shadowsocks", "webproxy"};
    for (const char* t : all)
        if (std::find_if(keep.begin(), keep.end(),
                         [&](const char* k) { return std::string(k) == t; }) == keep.end())
            timeline.push_back(forever({{"transport", t}}, "drop"));
}

struct Servers {
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json entries = nlohmann::json::object();
    nlohmann::json rtt = nlohmann::json::object();
    std::vector<std::string> addresses;
};

Servers makeServers(int n) {
    Servers s;
    for (int i = 0; i < n; ++i) {
        // Appended rather than prefixed: g++ 12 at -O3 warns about "literal" + std::string.
        const std::string number = std::to_string(10 + i);
        const std::string id = std::string("s").append(number);
        const std::string a = std::string("46.").append(number).append(".0.1");
        const std::string b = std::string("46.").append(number).append(".0.2");
        s.list.push_back({{"id", id}, {"link", {{"reality", a + ":8443"}}}});
        s.entries[id] = {a, b};
        s.addresses.push_back(a);
        s.addresses.push_back(b);
    }
    return s;
}

// The walk dials the least recently dialled path each time: every path within the first
// episode's dials (the failover budget and the first dial) and one more per dead-end retry,
// each dial about 31 s (the start, the grace, two missed probes). Then a proof.
double coverageBoundS(int paths) {
    const int episode = VpnController::kFailoverBudgetWithUntried + 1;
    const int retries = std::max(0, paths - episode);
    const auto& schedule = VpnController::kDeadEndSchedule;
    const int steps = static_cast<int>(std::size(schedule));
    double bound = 31.0 * (episode + retries) + 240;
    for (int i = 0; i < retries; ++i)
        bound += double(schedule[std::min(i, steps - 1)]) / 1000.0;
    return bound;
}

// The paths of the built-in routes beside the servers' own: other transports' endpoints.
constexpr int kOtherPaths = 10;

// Many servers that answer pings but whose tunnels a DPI box refuses; one (the slowest to
// answer) is open. Only the walk over servers reaches it.
nlohmann::json manyServersWorld(Rng& rng, nlohmann::json& timeline) {
    const int n = 10 + pickOf(rng, 31);
    Servers s = makeServers(n);
    const int open = pickOf(rng, n);
    for (int i = 0; i < n; ++i) {
        const bool isOpen = i == open;
        for (int k = 0; k < 2; ++k) {
            const std::string& a = s.addresses[std::size_t(2 * i + k)];
            s.rtt[a] = isOpen ? 260 + pickOf(rng, 40) : 40 + pickOf(rng, 200);
            if (!isOpen)
                timeline.push_back(forever({{"address", a}, {"direct", false}},
                                           pickOf(rng, 3) == 0 ? "reset" : "drop"));
        }
    }
    blockTransportsBut(timeline, {"reality"});
    return {{"config", {{"servers", s.list}, {"entry_ips", s.entries}}},
            {"rtt_ms", s.rtt},
            {"settle_s", coverageBoundS(n + kOtherPaths)}};
}

// The connect race hears nothing (every direct connect is dropped); the tunnel of one
// server other than the first is open.
nlohmann::json silentRaceWorld(Rng& rng, nlohmann::json& timeline) {
    const int n = 3 + pickOf(rng, 4);
    Servers s = makeServers(n);
    const int open = 1 + pickOf(rng, n - 1);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 2; ++k) {
            const std::string& a = s.addresses[std::size_t(2 * i + k)];
            timeline.push_back(forever({{"address", a}, {"direct", true}}, "drop"));
            if (i != open)
                timeline.push_back(forever({{"address", a}, {"direct", false}}, "drop"));
        }
    blockTransportsBut(timeline, {"reality"});
    return {{"config", {{"servers", s.list}, {"entry_ips", s.entries}}}};
}

// The user chose UDP; some time later UDP is dropped for good while TCP stays open.
nlohmann::json udpLaterWorld(Rng& rng, nlohmann::json& timeline) {
    Servers s = makeServers(2 + pickOf(rng, 2));
    timeline.push_back(
        {{"at", realOf(rng, 20, 600)}, {"block", {{"udp", true}}}, {"effect", "drop"}});
    nlohmann::json config{
        {"servers", s.list},
        {"entry_ips", s.entries},
        {"hysteria2", {{"server", "45.30.0.1"}, {"password", "hy2-secret-pass"}}}};
    // Chosen before the tap, as on the settings screen of an earlier session.
    return {{"config", config}, {"device", {{"preferences", {{"protocol", "udp"}}}}}};
}

// Direct transports are refused for good; one CDN front is reset or its name poisoned, the
// other stays open.
nlohmann::json frontsWorld(Rng& rng, nlohmann::json& timeline) {
    Servers s = makeServers(2);
    blockTransportsBut(timeline, {"cdn"});
    const char* bad = kFronts[pickOf(rng, 2)];
    timeline.push_back(pickOf(rng, 2) == 0 ? forever({{"front", bad}}, "reset")
                                           : forever({{"dns", bad}}, "drop"));
    nlohmann::json config{{"servers", s.list},
                          {"entry_ips", s.entries},
                          {"cdn_fallback_link", kCdnLink},
                          {"cdn_fronts", cdnFronts()}};
    return {{"config", config}};
}

// Engine crashes and app restarts at awkward moments: each waits for its moment.
void awkwardMoments(Rng& rng, nlohmann::json& timeline, double activeS) {
    static const std::vector<nlohmann::json> moments = {
        "dialling",
        "engine_starting",
        "service_stopping",
        "failing_over",
        nlohmann::json::array({"failing_over", "engine_starting"}),
        nlohmann::json::array({"failing_over", "service_stopping"}),
        "dead_end",
        nlohmann::json::array({"after_dead_end", "engine_starting"}),
        nlohmann::json::array({"after_dead_end", "dialling"}),
    };
    const int n = pickOf(rng, 4);
    for (int i = 0; i < n; ++i) {
        nlohmann::json e{{"at", realOf(rng, 0, activeS - 60)},
                         {"when", moments[std::size_t(pickOf(rng, int(moments.size())))]}};
        e[pickOf(rng, 2) == 0 ? "crash" : "restart"] = true;
        timeline.push_back(e);
    }
}

} // namespace

const char* randomWorldClass(unsigned seed) {
    static const char* classes[] = {"classic", "many-servers", "silent-race", "udp-later",
                                    "fronts"};
    return classes[seed % std::size(classes)];
}

nlohmann::json randomScenario(unsigned seed) {
    const std::string kind = randomWorldClass(seed);
    if (kind != "classic") {
        Rng rng(seed);
        nlohmann::json timeline = nlohmann::json::array();
        timeline.push_back({{"at", realOf(rng, 0, 5)}, {"tap", true}});
        nlohmann::json world = kind == "many-servers"  ? manyServersWorld(rng, timeline)
                               : kind == "silent-race" ? silentRaceWorld(rng, timeline)
                               : kind == "udp-later"   ? udpLaterWorld(rng, timeline)
                                                       : frontsWorld(rng, timeline);
        awkwardMoments(rng, timeline, kActiveS);
        world["name"] =
            std::string("random-").append(kind).append("-").append(std::to_string(seed));
        world["seed"] = seed;
        world["timeline"] = timeline;
        // The client must end proven: the world runs the longer of the quiet window and
        // the walk's bound after its active part.
        const double settle = std::max(kQuietWindowS, world.value("settle_s", 0.0));
        world.erase("settle_s");
        world["duration_s"] = kActiveS + settle;
        return world;
    }
    std::mt19937 rng(seed);
    const auto pick = [&](int n) {
        return pickOf(rng, n);
    };
    const auto real = [&](double a, double b) {
        return realOf(rng, a, b);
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
    const auto* fronts = kFronts;
    const bool cdn = pick(2) == 0;
    if (cdn) {
        config["cdn_fallback_link"] = kCdnLink;
        config["cdn_fronts"] = cdnFronts();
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
    awkwardMoments(rng, timeline, kActiveS);
    return {{"name", "random-" + std::to_string(seed)},
            {"seed", seed},
            {"config", config},
            {"timeline", timeline},
            {"duration_s", kActiveS + kQuietWindowS}};
}

std::vector<std::string> randomFindings(const nlohmann::json& document) {
    return runRandomWorld(document).findings;
}

RandomRun runRandomWorld(const nlohmann::json& document) {
    auto parsed = parseScenario(document);
    if (!parsed)
        return {{parsed.error()}, {}};
    // A coarser step: the invariants are still checked at every controller change.
    World world(std::move(*parsed), World::Options{.log = false, .invariants = true, .step = 250});
    const nlohmann::json r = world.run();
    std::vector<std::string> out = world.violations();
    const nlohmann::json& f = r["final"];
    // Liveness by coverage: some path stays open through the quiet window (every path, in
    // the classic worlds); the client must end proven unless it deliberately stays down.
    const bool intent = f.value("intent", false);
    const std::string error = f.value("last_error", std::string());
    const bool deliberate = !intent || error == "reinstall_required";
    if (!deliberate && !f.value("proven", false))
        out.push_back("liveness: a path open for the last " +
                      std::to_string(int(document.value("duration_s", 0.0) - kActiveS)) +
                      " s, yet the client ended " + f.value("state", std::string()) +
                      (f.value("dead_end", false) ? " (dead end)" : "") +
                      " without a recent proof");
    // Time to a working path once the world settled: the first proof after the active part
    // (every proof counts in a world whose rules stay; its first one is from the tap).
    nlohmann::json settled;
    for (const auto& t : r["proof_times_s"])
        if (t.get<double>() >= kActiveS) {
            settled = t.get<double>() - kActiveS;
            break;
        }
    const unsigned seed = document.value("seed", 0u);
    return {out,
            {{"seed", seed},
             {"class", randomWorldClass(seed)},
             {"first_proven_s", r["first_proven_s"]},
             {"settled_proven_s", settled},
             {"proven", f.value("proven", false)},
             {"findings", out.size()}}};
}

nlohmann::json minimise(nlohmann::json scenario) {
    bool shrunk = true;
    while (shrunk) {
        shrunk = false;
        nlohmann::json& timeline = scenario["timeline"];
        for (std::size_t i = 0; i < timeline.size(); ++i) {
            // Rules in force for the whole run make the world what it is.
            const nlohmann::json& e = timeline[i];
            if (e.contains("block") && !e.contains("until") && e.value("at", 0.0) == 0.0)
                continue;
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
