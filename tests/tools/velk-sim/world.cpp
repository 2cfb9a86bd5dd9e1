/*
 * Plays a scenario against the real client: it builds the app on a fake clock, answers its
 * requests, fires timeline events and measures how the client copes. The World's constructor turns
 * block entries into censor rules and builds the service; run() launches the app, steps the clock
 * and observes after each step. Requests reach replyFor, which judges the engine's current member
 * while a tunnel runs and the direct path otherwise. The service and the preferences belong to the
 * World and survive an app restart, while an AppProcess holds what ends with the process.
 * checkExpectations then compares the figures of run() with the scenario's wishes.
 */
#include "world.h"

#include "core/app_context.h"
#include "core/async/random.h"
#include "core/client.h"
#include "core/control/vpn_controller.h"
#include "core/evidence/network_monitor.h"
#include "core/model/preference_keys.h"
#include "core/platform/locale_provider.h"
#include "core/platform/preferences_store.h"
#include "core/settings/settings_store.h"
#include "core/state/port_tier_state.h"
#include "core/state/probe_state.h"
#include "shared_preferences.h"

#include <QHostAddress>
#include <QUrlQuery>
#include <algorithm>
#include <set>

namespace velk::sim {

namespace {

// The device's own line, 32 Mbit/s. A censor's rate can lower it but not raise it.
constexpr double kLinkBytesPerSec = 4'000'000;
constexpr double kSlowFloor = 65'536; // the probe's lowest payload-rate floor
// The round trip of a request made without a tunnel; with one, the member's round trip plus 20 is
// used.
constexpr Millis kDirectRtt = 30;
// The answer of the exit-address lookup without a tunnel, or with a member known by name only.
const char* const kDirectExitIp = "198.51.100.7";

bool isLiteral(const QString& host) {
    return !QHostAddress(host).isNull();
}

double seconds(Millis ms) {
    return double(ms) / 1000.0;
}

} // namespace

// The app's timers over the world's clock: when the process ends, its timers end with it,
// and what is still armed can be counted.
class ProcessScheduler final : public Scheduler {
public:
    explicit ProcessScheduler(FakeScheduler& s)
        : m_s(s) {}
    ~ProcessScheduler() override {
        for (TimerId id : m_ids)
            m_s.cancel(id);
    }
    Millis now() const override { return m_s.now(); }
    Millis wallNow() const override { return m_s.wallNow(); }
    TimerId schedule(Millis delay, Callback callback) override {
        // The id is known only after the inner schedule returns, so the callback shares a cell
        // that is filled afterwards. This needs the callback to run no earlier than that return.
        // It takes its id out of the set before it runs, so one-shot timers that fired are no
        // longer tracked.
        auto id = std::make_shared<TimerId>(0);
        *id = m_s.schedule(delay, [this, id, callback = std::move(callback)] {
            m_ids.erase(*id);
            callback();
        });
        m_ids.insert(*id);
        return *id;
    }
    TimerId scheduleEvery(Millis period, Callback callback) override {
        // A periodic timer keeps its id in the set until it is cancelled, so the destructor ends
        // it too.
        const TimerId id = m_s.scheduleEvery(period, std::move(callback));
        m_ids.insert(id);
        return id;
    }
    void cancel(TimerId id) override {
        m_ids.erase(id);
        m_s.cancel(id);
    }
    bool isActive(TimerId id) const override { return m_s.isActive(id); }
    std::size_t armed() const {
        return static_cast<std::size_t>(std::count_if(
            m_ids.begin(), m_ids.end(), [this](TimerId id) { return m_s.isActive(id); }));
    }

private:
    FakeScheduler& m_s;
    std::set<TimerId> m_ids;
};

// The machine's interfaces: one per network the device is on.
class SimInterfaces final : public NetworkInterfaceSource {
public:
    explicit SimInterfaces(const QString& network)
        : m_network(network) {}
    Result<QList<NetworkInterfaceInfo>, QString> interfaces() const override {
        // The hash of the network name picks the third octet, from 10 to 209, so a network keeps
        // its address when the device comes back to it during a run.
        const uint h = qHash(m_network) % 200 + 10;
        return QList<NetworkInterfaceInfo>{
            {m_network, {QStringLiteral("192.168.%1.20/24").arg(h)}}};
    }

private:
    // Refers to the World's own network name, so a network event shows in the next interfaces()
    // call without this object being told.
    const QString& m_network;
};

// One run of the app. The context owns the scheduler and the network that the raw pointers lead
// to, and the client points into the context, so the client must go first; the order of the
// members gives that on destruction.
struct AppProcess {
    ProcessScheduler* scheduler = nullptr;
    FakeNetwork* network = nullptr;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<Client> client;
    // Read by the network handlers: once false, requests of this process fail to connect, so work
    // left over from it no longer reaches the world.
    bool alive = true;
};

// --- scenario ---

nlohmann::json expandConfig(const nlohmann::json& config) {
    // Works on a copy. A server whose link is an object with "reality": "host:port" gets a full
    // vless link with the same fixed credentials for each such server, the given sni or a default,
    // and its id as the name. Links given as text, and objects of another kind, stay as they are.
    nlohmann::json out = config;
    if (!out.contains("servers") || !out["servers"].is_array())
        return out;
    for (auto& server : out["servers"]) {
        if (!server.is_object() || !server.contains("link") || !server["link"].is_object())
            continue;
        const nlohmann::json l = server["link"];
        const std::string id = server.value("id", std::string("node"));
        if (l.contains("reality")) {
            const std::string hostPort = l["reality"].get<std::string>();
            server["link"] =
                "vless://5e1d2f3a-8c47-4b1e-9f3d-2a6b7c8d9e01@" + hostPort +
                "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=" +
                l.value("sni", std::string("www.microsoft.com")) +
                "&fp=chrome&pbk=Xk3vYqL8mN2pR7sT1uW4zA6bC9dE0fG5hJ2kM8nP3qQ&sid=6ba85179e30d4fc2"
                "&type=tcp#" +
                id;
        }
    }
    return out;
}

namespace {

// Many servers in one line: "fleet": {"count": 12, "id": "dpi", "net": "45.40", "rtt_ms": 20,
// "rtt_step_ms": 1} appends dpi-1..dpi-12, each with the entries NET.I.1 and NET.I.2 (the
// first one in its link) answering pings after rtt_ms + (I - 1) * rtt_step_ms.
void addFleet(Scenario& s, const nlohmann::json& fleet) {
    const int count = fleet.value("count", 0);
    const std::string id = fleet.value("id", std::string("sv"));
    const std::string net = fleet.value("net", std::string("45.40"));
    const Millis rtt = fleet.value("rtt_ms", Millis(40));
    const Millis step = fleet.value("rtt_step_ms", Millis(0));
    if (!s.config.contains("servers") || !s.config["servers"].is_array())
        s.config["servers"] = nlohmann::json::array();
    for (int i = 1; i <= count; ++i) {
        const std::string server = id + "-" + std::to_string(i);
        const std::string prefix = net + "." + std::to_string(i) + ".";
        // The server is wrapped in a one-server configuration so that expandConfig can build its
        // link, and the single result is taken out again.
        s.config["servers"].push_back(expandConfig(nlohmann::json{
            {"servers",
             {{{"id", server}, {"link", {{"reality", prefix + "1:8443"}}}}}}})["servers"][0]);
        s.config["entry_ips"][server] = {prefix + "1", prefix + "2"};
        // Both entries share one round trip: with rtt_ms 20 and rtt_step_ms 1, server 12 answers
        // after 20 + 11 = 31 ms.
        for (const char* last : {"1", "2"})
            s.rtt[QString::fromStdString(prefix + last)] = rtt + (i - 1) * step;
    }
}

} // namespace

// Checks the shape of the configuration and the timeline and returns the reason as text. A value
// of the wrong type elsewhere surfaces as a JSON exception instead.
Result<Scenario, std::string> parseScenario(const nlohmann::json& d) {
    if (!d.is_object())
        return fail(std::string("a scenario is a JSON object"));
    Scenario s;
    s.name = d.value("name", std::string("unnamed"));
    if (!d.contains("config") || !d["config"].is_object())
        return fail(std::string("\"config\" (the remote configuration) is missing"));
    s.config = expandConfig(d["config"]);
    s.device = d.value("device", nlohmann::json::object());
    s.timeline = d.value("timeline", nlohmann::json::array());
    if (!s.timeline.is_array())
        return fail(std::string("\"timeline\" is a list"));
    for (const auto& e : s.timeline)
        if (!e.is_object() || !e.contains("at") || !e["at"].is_number())
            return fail(std::string("every timeline entry needs \"at\" (seconds): ") + e.dump());
    s.expect = d.value("expect", nlohmann::json::object());
    // The file speaks in seconds, the Scenario in milliseconds: 1.5 becomes 1500, and a missing
    // duration means five minutes.
    s.duration = static_cast<Millis>(d.value("duration_s", 300.0) * 1000);
    s.seed = d.value("seed", 1u);
    const nlohmann::json rtts = d.value("rtt_ms", nlohmann::json::object());
    for (const auto& [address, ms] : rtts.items())
        s.rtt[QString::fromStdString(address)] = ms.get<Millis>();
    // Comes after rtt_ms, so a fleet's round trips replace those given for the same addresses.
    if (d.contains("fleet"))
        addFleet(s, d["fleet"]);
    const auto service = d.value("service", nlohmann::json::object());
    s.service.startPending = service.value("start_ms", s.service.startPending);
    s.service.stopPending = service.value("stop_ms", s.service.stopPending);
    return s;
}

namespace {

Effect effectOf(const std::string& name) {
    if (name == "reset")
        return Effect::Reset;
    if (name == "throttle")
        return Effect::Throttle;
    if (name == "loss")
        return Effect::Loss;
    // Any other word, a misspelt one included, becomes a drop.
    return Effect::Drop;
}

// No value means the rule leaves the field open, which is different from naming it with an empty
// text.
std::optional<QString> optText(const nlohmann::json& o, const char* key) {
    if (!o.contains(key) || !o[key].is_string())
        return std::nullopt;
    return QString::fromStdString(o[key].get<std::string>());
}

// Turns one timeline entry with a "block" into a rule; conditions the entry leaves out stay unset.
// parseScenario has already made sure that "at" is a number.
CensorRule ruleOf(const nlohmann::json& e, int id) {
    CensorRule r;
    r.id = id;
    r.from = static_cast<Millis>(e["at"].get<double>() * 1000);
    if (e.contains("until"))
        r.to = static_cast<Millis>(e["until"].get<double>() * 1000);
    const nlohmann::json b = e["block"];
    r.address = optText(b, "address");
    r.addressPrefix = optText(b, "address_prefix");
    if (b.contains("port"))
        r.port = b["port"].get<int>();
    r.transport = optText(b, "transport");
    if (b.contains("udp"))
        r.udp = b["udp"].get<bool>();
    r.front = optText(b, "front");
    r.dns = optText(b, "dns");
    r.network = optText(b, "network");
    r.firstRoute = b.value("first_route", false);
    if (b.contains("direct"))
        r.direct = b["direct"].get<bool>();
    r.effect = effectOf(e.value("effect", std::string("drop")));
    // From kilobits to bytes per second: 256 kbps give 256 * 1000 / 8 = 32000. Without rate_kbps
    // the rate is 0, which the users of a verdict take as no cap.
    r.rateBytesPerSec = e.value("rate_kbps", 0.0) * 1000.0 / 8.0;
    r.loss = e.value("loss", 0.0);
    r.after = static_cast<Millis>(e.value("after_s", 0.0) * 1000);
    r.existing = e.value("existing", true);
    return r;
}

} // namespace

// --- world ---

World::World(Scenario scenario, Options options)
    : m_s(std::move(scenario))
    , m_o(options)
    , m_scheduler(std::make_unique<FakeScheduler>())
    , m_rng(m_s.seed) {
    // The store lives in the World, so what one run of the app saves is there for the next one
    // after a restart.
    auto prefs = MemoryPreferences::open();
    m_prefs = std::move(*prefs);
    // The censor gets the rules all at once, numbered from 1 in the order of the file, before
    // run() sorts its own copy of the timeline.
    int id = 0;
    for (const auto& e : m_s.timeline)
        if (e.contains("block"))
            m_censor.add(ruleOf(e, ++id));
    // The callbacks read the World's network and flows at the moment they are called, so what
    // fire() changes reaches the engine without being passed on.
    EngineWorld ew{
        .scheduler = *m_scheduler,
        .judge = [this](const PathKey& p, std::optional<Millis> since,
                        std::optional<Millis> opened) { return judge(p, since, opened); },
        .rttOf = [this](const QString& a) { return rttOf(a); },
        .flows = [this]() -> const std::vector<UserFlow>& { return m_flows; },
        .engineStarted =
            [this](const EngineDocument& doc) {
                // A set, so members that share a server are reported once.
                QSet<QString> servers;
                for (const Member& m : doc.members)
                    servers.insert(m.server);
                m_censor.engineStarted(servers);
            },
    };
    m_service = std::make_unique<SimService>(ew, m_s.service);
    if (m_s.device.value("intent", false))
        m_prefs->setBool(QString(prefkeys::kConnectIntent), true);
    // A fraction, a list, an object or null is passed over, so a preference written that way keeps
    // whatever the store held.
    const nlohmann::json preferences = m_s.device.value("preferences", nlohmann::json::object());
    for (const auto& [k, v] : preferences.items()) {
        const QString key = QString::fromStdString(k);
        if (v.is_boolean())
            m_prefs->setBool(key, v.get<bool>());
        else if (v.is_number_integer())
            m_prefs->setInt(key, v.get<qint64>());
        else if (v.is_string())
            m_prefs->setString(key, QString::fromStdString(v.get<std::string>()));
    }
    m_network = QString::fromStdString(m_s.device.value("network", std::string("home")));
    if (auto d = Deployment::compiledIn())
        m_backendHost = QUrl(d->backendBase()).host();
    m_backendUp = m_s.device.value("backend_up", true);
}

World::~World() {
    // Clients first (their parts point into the contexts), then the contexts.
    if (m_app)
        m_app->client.reset();
    for (auto& a : m_retired)
        a->client.reset();
    m_app.reset();
    m_retired.clear();
}

// An address without an entry in the scenario answers after 40 ms.
Millis World::rttOf(const QString& address) const {
    const auto it = m_s.rtt.find(address);
    return it != m_s.rtt.end() ? it->second : 40;
}

// The one place where the clock and the device's network are added, so tunnel paths, direct
// requests and TCP connects are judged for the same moment and network.
Verdict World::judge(const PathKey& path, std::optional<Millis> since,
                     std::optional<Millis> flowOpenedAt) const {
    return m_censor.judge(path, m_scheduler->now(), m_network, since, flowOpenedAt);
}

void World::launch() {
    auto app = std::make_unique<AppProcess>();
    AppContext::Parts parts;
    auto ps = std::make_unique<ProcessScheduler>(*m_scheduler);
    app->scheduler = ps.get();
    parts.scheduler = std::move(ps);
    // The seeds come from the scenario's seed and the number of restarts, so a run can be repeated
    // while a restarted app draws other numbers. Seed 3 gives 21 and 39 at first, then 22 and 40
    // after one restart.
    parts.secureRandom = std::make_unique<SeededRandom>(m_s.seed * 7 + m_restarts);
    parts.seededRandom = std::make_unique<SeededRandom>(m_s.seed * 13 + m_restarts);
    parts.preferences = std::make_unique<test_support::SharedPreferences>(*m_prefs);
    parts.locale = std::make_unique<FixedLocaleProvider>(QStringLiteral("en_US"), QStringList{});
    auto deployment = Deployment::compiledIn();
    parts.deployment = std::move(*deployment);
    parts.package = PackageInfo::current();
    auto network = std::make_unique<FakeNetwork>(*app->scheduler);
    app->network = network.get();
    // The process object stays where it is when its pointer moves into m_app and later into
    // m_retired, so the handlers may keep this address.
    AppProcess* raw = app.get();
    network->setHandler([this, raw](const HttpRequest& r) { return replyFor(r, raw->alive); });
    network->setTcpHandler(
        [this, raw](const ConnectTarget& t) -> std::optional<FakeNetwork::TcpReply> {
            if (!raw->alive)
                return FakeNetwork::TcpReply{0, NetError::Kind::ConnectFailed};
            const auto took = tcpConnect(t.host, t.port);
            if (!took)
                return FakeNetwork::TcpReply{FakeNetwork::kNever, std::nullopt};
            if (*took < 0)
                return FakeNetwork::TcpReply{-*took, NetError::Kind::ConnectFailed};
            return FakeNetwork::TcpReply{*took, std::nullopt};
        });
    parts.network = std::move(network);
    app->ctx = std::make_unique<AppContext>(std::move(parts));
    (void)app->ctx->initSettings();
    auto channel = std::make_unique<SimChannel>(*app->scheduler, *m_service,
                                                [this](const SimChannel::Call& c) { onCall(c); });
    app->client = std::make_unique<Client>(*app->ctx, std::move(channel),
                                           std::make_unique<SimInterfaces>(m_network));
    // A failed start is kept as a violation, which makes run() stop after its first step.
    const auto started = app->client->start();
    if (!started)
        m_violations.push_back("the client did not start: " + started.error().toStdString());
    if (VpnController* vpn = app->client->vpn()) {
        QObject::connect(vpn, &VpnController::stateChanged, vpn, [this] { onControllerChanged(); });
        QObject::connect(vpn, &VpnController::statsUpdated, vpn, [this] { onControllerChanged(); });
        // The screen shell's part after its first frame: the persisted intent re-dials.
        vpn->restoreConnectIntent();
    }
    // The baseline belongs to the controller just built. The old one's count, if kept, could hide
    // the new controller's first failovers from observe().
    m_lastFailoversUsed = 0;
    // Set last, so signals sent while the client starts and restores its intent find no app in
    // onControllerChanged and are ignored there.
    m_app = std::move(app);
}

// Ends a process but keeps its context in m_retired, because detached work may still hold on to
// its scheduler and network. Those timers are counted at the end of run().
void World::retireApp() {
    if (!m_app)
        return;
    // The connect log belongs to the context of this one process, so its lines are gathered here
    // to make one log across restarts.
    if (m_o.log)
        for (const QString& l : m_app->ctx->connectLog().dump().split(QLatin1Char('\n')))
            if (!l.isEmpty())
                m_logLines.push_back(l.toStdString());
    // The client goes while the process still counts as alive, so requests made on its way out are
    // answered by the world and not refused.
    m_app->client.reset();
    m_app->alive = false;
    m_retired.push_back(std::move(m_app));
}

// Judges the direct path even while a tunnel runs, unlike replyFor. No value means silence, a
// negative number a refusal after that many milliseconds, a positive one the time the connect
// took: -40 is refused after 40 ms.
std::optional<Millis> World::tcpConnect(const QString& host, int port) {
    PathKey p;
    p.address = isLiteral(host) ? host : QString();
    p.dnsName = isLiteral(host) ? QString() : host;
    p.port = port;
    p.front = host;
    const Verdict v = judge(p, std::nullopt, std::nullopt);
    const Millis rtt = rttOf(host);
    if (v.effect == Effect::Drop || v.nameFails)
        return std::nullopt;
    if (v.effect == Effect::Reset)
        return -rtt;
    // A number is drawn only on a path with loss, so the same seed keeps giving the same sequence
    // to the lossy requests.
    if (v.loss > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < v.loss)
        return std::nullopt;
    return rtt;
}

// Plays the app's backend. The path picks the answer, and one that matches nothing sets status to
// 404 with an empty object.
nlohmann::json World::backendAnswer(const HttpRequest& request, int& status) {
    const QString path = request.url.path();
    status = 200;
    if (path == QLatin1String("/v1/config"))
        return m_s.config;
    if (path == QLatin1String("/v1/session"))
        return {{"vpn_uuid", m_deviceUuid},
                {"fresh", true},
                {"ready", m_s.device.value("ready", nlohmann::json::array(
                                                        {"reality", "cdn", "hysteria2", "tuic",
                                                         "shadowsocks", "xhttp", "webproxy"}))}};
    if (path == QLatin1String("/v1/user/ping"))
        return nlohmann::json::object();
    if (path == QLatin1String("/v1/user/fleet-status"))
        return {{"synced", true}};
    if (path == QLatin1String("/v1/tg/link-token"))
        return {{"url", "https://t.me/velkvpn_support_bot?start=sim"}};
    if (path.endsWith(QLatin1String("/report"))) {
        // Cuts the four characters of "/v1/": "/v1/probe/report" is counted as "probe/report", the
        // form that min_reports must use.
        const std::string kind = path.mid(4).toStdString();
        ++m_reports[kind];
        // A body that is not JSON is stored as null, so the report still counts.
        auto body = nlohmann::json::parse(request.body.toStdString(), nullptr, false);
        m_reportBodies.push_back({{"at_s", seconds(m_scheduler->now())},
                                  {"kind", kind},
                                  {"body", body.is_discarded() ? nlohmann::json() : body}});
        return nlohmann::json::object();
    }
    status = 404;
    return nlohmann::json::object();
}

// Answers one request of the app. While the engine runs, the request is taken to go through the
// tunnel whatever its target, so the member's path is judged; otherwise the target's own path is.
// The verdict can end the request first, and what is left gets its content by host and path.
FakeNetwork::Reply World::replyFor(const HttpRequest& request, bool processAlive) {
    using Reply = FakeNetwork::Reply;
    if (!processAlive)
        return Reply::fails(NetError::Kind::ConnectFailed);
    const QUrl& url = request.url;
    // connectTo changes where the socket goes, while the URL's host stays the name that is looked
    // up and used as the front. A URL without a port means 443 for https and 80 for the rest.
    const QString host = request.connectTo ? request.connectTo->host : url.host();
    const int port = request.connectTo
                         ? request.connectTo->port
                         : url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    // Only Running counts as a tunnel; while the service starts or stops, requests are judged on
    // the direct path.
    SimEngine* engine = m_service->state() == svc::kStateRunning ? m_service->engine() : nullptr;
    const Member* member = engine ? engine->current() : nullptr;
    Verdict v;
    Millis rtt = kDirectRtt;
    if (member) {
        v = engine->verdict();
        // The request is a new connection to the engine, so a blocked one leaves its error in the
        // log ring that the plugin reads.
        engine->noteDial(*member, v);
        rtt = rttOf(member->server) + 20;
    } else {
        PathKey p;
        p.address = isLiteral(host) ? host : QString();
        p.dnsName = isLiteral(url.host()) ? QString() : url.host();
        p.port = port;
        p.front = url.host();
        v = judge(p, std::nullopt, std::nullopt);
    }
    // Inside the tunnel it is the member's server name that does not resolve, and the app sees
    // just a failed connection. Outside it the app gets the lookup error itself.
    if (v.nameFails)
        return member ? Reply::fails(NetError::Kind::ConnectFailed, rtt)
                      : Reply::fails(NetError::Kind::NameLookupFailed, 20);
    if (v.effect == Effect::Drop) {
        if (member)
            return Reply::silent(); // the tun stack accepts, nothing comes back
        // Without a tunnel the connection itself does not open, so the client has to notice by its
        // connect time-out and not by a missing reply.
        Reply r;
        r.connectDelay = FakeNetwork::kNever;
        return r;
    }
    if (v.effect == Effect::Reset)
        return Reply::fails(NetError::Kind::ConnectFailed, rtt);
    // Loss is decided once for the whole request, not per packet: at 0.3 about three requests in
    // ten get no answer.
    if (v.loss > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < v.loss)
        return Reply::silent();
    const double rate =
        v.rateBytesPerSec > 0 ? std::min(kLinkBytesPerSec, v.rateBytesPerSec) : kLinkBytesPerSec;

    Reply r;
    r.connectDelay = rtt;
    r.headDelay = rtt;
    const QString path = url.path();
    const QString backendHost = m_backendHost;
    qint64 bodyBytes = 0;
    if (url.host() == backendHost) {
        // A backend that is down looks like a black hole, through the tunnel as well as outside
        // it, and adds nothing to the engine's counters.
        if (!m_backendUp) {
            r.connectDelay = FakeNetwork::kNever;
            return r;
        }
        int status = 200;
        const QByteArray body = QByteArray::fromStdString(backendAnswer(request, status).dump());
        r.status = status;
        r.headers = {{"Content-Type", "application/json"}};
        r.chunks.append({0, body});
        bodyBytes = body.size();
    } else if (path.endsWith(QLatin1String("/generate_204"))) {
        r.status = 204;
        r.reason = "No Content";
    } else if (path == QLatin1String("/speed/down")) {
        // A missing or unreadable "bytes" gives 0 and so an empty body.
        const qint64 total = QUrlQuery(url).queryItemValue(QStringLiteral("bytes")).toLongLong();
        constexpr qint64 kChunk = 8192;
        for (qint64 sent = 0; sent < total; sent += kChunk) {
            // The wait of a chunk follows from its own size, so a cap slows the stream itself:
            // 8192 bytes at 32000 bytes per second take 256 ms. A total of 20000 is sent as 8192,
            // 8192 and 3616.
            const qint64 n = std::min(kChunk, total - sent);
            r.chunks.append({static_cast<Millis>(double(n) * 1000.0 / rate), QByteArray(n, 'x')});
        }
        bodyBytes = total;
    } else if (path == QLatin1String("/speed/up")) {
        r.headers = {{"x-upload-protocol", "2"},
                     {"x-upload-bytes", QByteArray::number(request.body.size())}};
        // The answer comes only after the whole body is in, so the upload time goes into the wait
        // for the header: 64000 bytes at 32000 bytes per second add 2000 ms.
        r.headDelay = rtt + static_cast<Millis>(double(request.body.size()) * 1000.0 / rate);
    } else if (url.host() == QLatin1String("api.ipify.org")) {
        // Through a member with a literal address the answer is that address, so the reply shows
        // which server the traffic leaves from.
        const QByteArray ip = member && isLiteral(member->server) ? member->server.toUtf8()
                                                                  : QByteArray(kDirectExitIp);
        r.chunks.append({0, ip});
        bodyBytes = ip.size();
    } else {
        r.status = 404;
        r.reason = "Not Found";
    }
    // A fixed 400 bytes each way go on top of the bodies, so even an empty answer moves the
    // counters. Requests that ended above add nothing.
    if (engine)
        engine->countExchange(bodyBytes + 400, request.body.size() + 400);
    return r;
}

// Names what is wrong with the path in use. An empty string means that it works or that no tunnel
// runs, and observe() and the final "proven" rest on that. Mild trouble counts as working: loss
// below 0.5, or a cap of 65536 bytes per second and more. A cap of 256 kbps is 32000 bytes per
// second and so a "throttle".
std::string World::currentKind() const {
    SimEngine* engine = m_service->state() == svc::kStateRunning ? m_service->engine() : nullptr;
    const Member* m = engine ? engine->current() : nullptr;
    if (m == nullptr)
        return std::string();
    const Verdict v = engine->verdict();
    if (v.nameFails)
        return "dns";
    switch (v.effect) {
    case Effect::Drop:
        return "drop";
    case Effect::Reset:
        return "reset";
    case Effect::Loss:
        return v.loss >= 0.5 ? "loss" : std::string();
    case Effect::Throttle:
        return v.rateBytesPerSec < kSlowFloor ? "throttle" : std::string();
    case Effect::Open:
        break;
    }
    return std::string();
}

void World::onCall(const SimChannel::Call& call) {
    m_calls.push_back(call);
    // A start that was answered with "stopping" is not counted as a dial; other outcomes are,
    // errors included.
    if (call.method == QLatin1String("start") && call.outcome != QLatin1String("stopping"))
        ++m_dials;
    // A start or stop after the onset is taken as the reaction to all incidents still open,
    // whoever asked for it. The first one sets the time, and later calls do not move it.
    if (call.method == QLatin1String("start") || call.method == QLatin1String("stop"))
        for (Incident& i : m_incidents)
            if (!i.detected && !i.recovered && call.at > i.onset)
                i.detected = call.at;
}

void World::onControllerChanged() {
    if (!m_app || !m_app->client)
        return;
    VpnController* vpn = m_app->client->vpn();
    if (vpn == nullptr)
        return;
    // Checked on the controller's signals as well as once per step, so a second dial that comes
    // and goes between two steps can still be caught.
    if (m_o.invariants && vpn->dialsInFlight() > 1)
        m_violations.push_back("more than one dial in flight at " +
                               std::to_string(seconds(m_scheduler->now())) + " s");
    const Millis now = m_scheduler->now();
    // Failing over or leaving the connected state shows that the client has noticed the trouble;
    // onCall catches the case where a service call comes first.
    if (vpn->failingOver() || vpn->state() != VpnState::connected)
        for (Incident& i : m_incidents)
            if (!i.detected && !i.recovered && now > i.onset)
                i.detected = now;
}

// Samples the client once per step and turns its states into counts by comparing them with the
// values of the step before. What comes and goes within one step is not seen, and at most one
// proof is recorded per step.
void World::observe() {
    if (!m_app || !m_app->client)
        return;
    const Millis now = m_scheduler->now();
    AppContext& ctx = *m_app->ctx;
    const auto proof = ctx.probe().lastCarryingSuccessAt;
    const std::string kind = currentKind();
    const bool bad = !kind.empty();
    if (proof && proof != m_lastProofSeen) {
        m_lastProofSeen = proof;
        m_proofs.push_back(*proof);
        // A proof ends an incident only if the path works now and the proof is later than the
        // onset. One gained just before the block, but seen after it, must not close the incident.
        if (!bad)
            for (Incident& i : m_incidents)
                if (!i.recovered && *proof > i.onset)
                    i.recovered = *proof;
    }
    const PortTierState& tier = ctx.portTier();
    // Counts the change from idle to moving, so a move that lasts many steps is one move.
    if (tier.moveDialInProgress && !m_wasMoving) {
        ++m_tierMoves;
        if (!m_firstMove)
            m_firstMove = now;
    }
    m_wasMoving = tier.moveDialInProgress;
    // A new end of the suppression counts as a revert; the same value seen again in later steps
    // does not.
    if (tier.reservedSuppressedUntil && tier.reservedSuppressedUntil != m_lastHold)
        ++m_tierReverts;
    m_lastHold = tier.reservedSuppressedUntil;
    VpnController* vpn = m_app->client->vpn();
    if (vpn) {
        const int used = vpn->failoversUsed();
        // Only increases are added, so the total survives a controller that sets its own count
        // back: readings of 2, 0 and 1 make 3.
        if (used > m_lastFailoversUsed)
            m_failovers += used - m_lastFailoversUsed;
        m_lastFailoversUsed = used;
        if (vpn->deadEnd() && !m_wasDeadEnd)
            ++m_deadEnds;
        m_wasDeadEnd = vpn->deadEnd();
    }
    // A block of the path in use, while the client held a proven tunnel, opens an incident.
    if (bad && !m_blockedNow && vpn && vpn->state() == VpnState::connected && !m_proofs.empty()) {
        SimEngine* engine = m_service->engine();
        Incident i;
        i.onset = now;
        i.kind = kind;
        i.transport = engine && engine->current() ? engine->current()->transport.toStdString()
                                                  : std::string();
        m_incidents.push_back(i);
    }
    // Kept so that a lasting block opens one incident. Another can open only after a step in which
    // the path worked or no tunnel ran, and a block that was already there when the client
    // connected opens none.
    m_blockedNow = bad;
}

namespace {

// Whether the controller is on its way to a tunnel: one is up, a dial or another operation
// runs, or a timer that leads to a dial is armed.
bool progressArmed(const VpnController& vpn) {
    // Checked before the phase, because a running operation may still change it.
    if (vpn.operationRunning())
        return true;
    const connection::State& phase = vpn.phase();
    if (std::holds_alternative<connection::Connected>(phase) ||
        std::holds_alternative<connection::Reconnecting>(phase))
        return true;
    // A waiting phase is worth as much as its timer: Dropped, DeadEnd or Stopping without an
    // active one leads nowhere by itself and gives false. Dialling may also rest on a call in
    // flight.
    if (const auto* d = std::get_if<connection::Dropped>(&phase))
        return d->reconnectDue.isActive();
    if (const auto* d = std::get_if<connection::Dialling>(&phase))
        return d->callInFlight || d->watchdog.isActive() || d->attemptFailure.isActive();
    if (const auto* d = std::get_if<connection::DeadEnd>(&phase))
        return d->retry.isActive();
    if (const auto* s = std::get_if<connection::Stopping>(&phase))
        return s->watchdog.isActive();
    return false;
}

// Longer than the restore's status sync and settle, far shorter than any schedule's wait.
constexpr Millis kStrandedGrace = 10'000;

} // namespace

// Runs after each step. What it adds to m_violations makes run() stop at that step.
void World::checkInvariants() {
    if (!m_o.invariants || !m_app || !m_app->client)
        return;
    VpnController* vpn = m_app->client->vpn();
    if (vpn == nullptr)
        return;
    const Millis now = m_scheduler->now();
    if (vpn->dialsInFlight() > 1)
        m_violations.push_back("more than one dial in flight at " + std::to_string(seconds(now)) +
                               " s");
    // No stranded idle: while the user wants a tunnel, something leads to one.
    if (!vpn->connectIntent() || progressArmed(*vpn)) {
        // Any sign of progress starts the count again, so only an unbroken idle stretch can use up
        // the grace.
        m_strandedSince.reset();
        return;
    }
    // The start of the idle stretch stays fixed: idle since 60 s is reported at the first step
    // later than 70 s.
    if (!m_strandedSince)
        m_strandedSince = now;
    else if (now - *m_strandedSince > kStrandedGrace)
        m_violations.push_back(
            "stranded: the connect intent is set but nothing runs or is armed since " +
            std::to_string(seconds(*m_strandedSince)) + " s (" +
            vpnStateName(vpn->state()).toStdString() + (vpn->deadEnd() ? ", dead end" : "") + ")");
}

// Tells whether a waiting event may fire. "after_dead_end" rests on the World's own count and
// needs no controller, unlike the others. An unknown word is false, so its event waits until the
// run ends.
bool World::holds(const nlohmann::json& when) const {
    VpnController* vpn = m_app && m_app->client ? m_app->client->vpn() : nullptr;
    const auto one = [&](const std::string& c) {
        if (c == "after_dead_end")
            return m_deadEnds > 0;
        if (vpn == nullptr)
            return false;
        const connection::State& phase = vpn->phase();
        if (c == "dialling")
            return std::holds_alternative<connection::Dialling>(phase);
        // The gap in which the service already runs but the controller still dials, so the client
        // has not yet taken in that the engine is up.
        if (c == "engine_up_unseen")
            return m_service->state() == svc::kStateRunning &&
                   std::holds_alternative<connection::Dialling>(phase);
        if (c == "engine_starting")
            return m_service->state() == svc::kStateStartPending;
        if (c == "service_stopping")
            return m_service->state() == svc::kStateStopPending;
        if (c == "failing_over")
            return vpn->failingOver();
        if (c == "dead_end")
            return vpn->deadEnd();
        if (c == "connected")
            return vpn->state() == VpnState::connected;
        return false;
    };
    if (when.is_string())
        return one(when.get<std::string>());
    // A list holds when all its conditions do; an empty one holds at once.
    for (const auto& c : when)
        if (!one(c.get<std::string>()))
            return false;
    return true;
}

// One entry can carry several actions, and they run in the order below, whatever their order in
// the file. The restart comes last: it destroys the controller that vpn points to, and the new
// process starts with the other changes in place.
void World::fire(const nlohmann::json& e) {
    if (e.contains("block"))
        return; // the censor judges by time
    VpnController* vpn = m_app && m_app->client ? m_app->client->vpn() : nullptr;
    if (e.value("tap", false) && vpn)
        vpn->toggle();
    if (e.value("auto", false) && vpn)
        vpn->selectAuto();
    if (e.contains("switch") && vpn) {
        ServerNode node;
        node.id = QString::fromStdString(e["switch"].get<std::string>());
        vpn->switchNode(node);
    }
    if (e.contains("setting") && m_app) {
        const nlohmann::json s = e["setting"];
        if (SettingsStore* store = m_app->ctx->settingsOrNull()) {
            if (s.contains("protocol"))
                store->setProtocol(QString::fromStdString(s["protocol"].get<std::string>()));
            if (s.contains("ad_block"))
                store->setAdBlock(s["ad_block"].get<bool>());
        }
        // Called once after the settings are stored, so an entry that changes both leads to one
        // call and not two.
        if (vpn)
            vpn->connectBySetting();
    }
    if (e.contains("network"))
        m_network = QString::fromStdString(e["network"].get<std::string>());
    if (e.contains("suspend_s")) {
        // The machine sleeps: the wall clock moves on, nothing runs meanwhile.
        m_scheduler->jumpWallClock(static_cast<Millis>(e["suspend_s"].get<double>() * 1000));
    }
    // Any word but "down" brings the backend up.
    if (e.contains("backend"))
        m_backendUp = e["backend"].get<std::string>() != "down";
    if (e.value("crash", false)) {
        // Counted even when the service is stopped and crash() finds nothing to end.
        ++m_crashes;
        m_service->crash();
    }
    if (e.contains("traffic")) {
        const nlohmann::json t = e["traffic"];
        const Millis from = m_scheduler->now();
        // Kilobits times 125 are bytes per second: 800 kbps give 100000. The flow starts now and
        // lasts a minute unless for_s says otherwise.
        m_flows.push_back(UserFlow{from, from + static_cast<Millis>(t.value("for_s", 60.0) * 1000),
                                   t.value("down_kbps", 0.0) * 125.0,
                                   t.value("up_kbps", 0.0) * 125.0});
    }
    if (e.value("restart", false)) {
        // Raised before launch(), which mixes it into the seeds of the new process.
        ++m_restarts;
        retireApp();
        launch();
    }
}

// Drives the whole run and returns its figures. It launches the app, plays the timeline, takes the
// result and then shuts the client down to look for leftovers, so a World is meant for one run.
nlohmann::json World::run() {
    launch();
    std::vector<nlohmann::json> events(m_s.timeline.begin(), m_s.timeline.end());
    // A stable sort, so entries with the same time fire in the order of the file.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a["at"].template get<double>() < b["at"].template get<double>();
    });
    std::size_t next = 0;
    // Events that wait for a moment ("when") fire at the first step it holds.
    std::vector<nlohmann::json> waiting;
    for (Millis t = 0; t <= m_s.duration; t += m_o.step) {
        // Events fire before the clock moves to t and so act at the time of the step before: with
        // a step of 500 ms, an entry at 10 s fires with the clock at 9.5 s. Its effect is already
        // part of this step's observation.
        while (next < events.size() &&
               static_cast<Millis>(events[next]["at"].get<double>() * 1000) <= t) {
            if (events[next].contains("when"))
                waiting.push_back(events[next]);
            else
                fire(events[next]);
            ++next;
        }
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (holds((*it)["when"])) {
                // Copied out and erased before it fires, so it fires once and the reference into
                // the list is not used afterwards.
                const nlohmann::json e = *it;
                it = waiting.erase(it);
                fire(e);
            } else {
                ++it;
            }
        }
        m_scheduler->advance(t - m_scheduler->now());
        observe();
        checkInvariants();
        // The first violation ends the run, so the figures below describe the world at that
        // moment.
        if (!m_violations.empty())
            break;
    }
    // Taken before the shutdown, which moves the clock on by another hour.
    const Millis end = m_scheduler->now();

    nlohmann::json result;
    result["name"] = m_s.name;
    result["virtual_s"] = seconds(end);
    // null and not 0 means that no proof came; checkExpectations tells the two apart.
    result["first_proven_s"] =
        m_proofs.empty() ? nlohmann::json() : nlohmann::json(seconds(m_proofs.front()));
    result["proofs"] = m_proofs.size();
    nlohmann::json proofTimes = nlohmann::json::array();
    for (Millis p : m_proofs)
        proofTimes.push_back(seconds(p));
    result["proof_times_s"] = proofTimes;
    result["dials"] = m_dials;
    result["failovers"] = m_failovers;
    result["dead_ends"] = m_deadEnds;
    result["restarts"] = m_restarts;
    result["engine_crashes"] = m_crashes;
    result["reports"] = m_reports;
    result["report_bodies"] = m_reportBodies;
    nlohmann::json incidents = nlohmann::json::array();
    for (const Incident& i : m_incidents) {
        nlohmann::json j{
            {"onset_s", seconds(i.onset)}, {"kind", i.kind}, {"transport", i.transport}};
        j["detected_after_s"] =
            i.detected ? nlohmann::json(seconds(*i.detected - i.onset)) : nlohmann::json();
        j["recovered_after_s"] =
            i.recovered ? nlohmann::json(seconds(*i.recovered - i.onset)) : nlohmann::json();
        incidents.push_back(j);
    }
    result["incidents"] = incidents;
    result["tier"] = {
        {"moves", m_tierMoves},
        {"reverts", m_tierReverts},
        {"first_move_s", m_firstMove ? nlohmann::json(seconds(*m_firstMove)) : nlohmann::json()}};

    nlohmann::json final;
    VpnController* vpn = m_app && m_app->client ? m_app->client->vpn() : nullptr;
    final["state"] = vpn ? vpnStateName(vpn->state()).toStdString() : "none";
    // Needs a proof no older than 90 s, a connected controller and a path that works now. A last
    // proof at 200 s still counts when the run ends at 290 s, but not at 291 s.
    final["proven"] = !m_proofs.empty() && end - m_proofs.back() <= 90'000 && vpn &&
                      vpn->state() == VpnState::connected && currentKind().empty();
    final["dead_end"] = vpn && vpn->deadEnd();
    final["intent"] = vpn && vpn->connectIntent();
    final["last_error"] = vpn && vpn->lastError() ? vpn->lastError()->toStdString() : "";
    final["node"] = m_app ? m_app->ctx->dialRecord().current.dialedNode.toStdString() : "";
    final["reserved_tier"] = m_app && m_app->ctx->dialRecord().dialTier;
    SimEngine* engine = m_service->state() == svc::kStateRunning ? m_service->engine() : nullptr;
    // Without a running engine these three fields are left out, and an expected final transport
    // then fails against null.
    if (engine && engine->current()) {
        final["transport"] = engine->current()->transport.toStdString();
        final["server"] = engine->current()->server.toStdString();
        final["member"] = engine->current()->tag;
    }
    result["final"] = final;
    result["engine"] = {{"group_switches", engine ? engine->switches() : 0},
                        {"refused_documents", m_service->refusals()},
                        {"last_refusal", m_service->lastRefusal().toStdString()},
                        {"service_starts", m_service->starts()}};

    // Shutdown: the client goes; after its detached work has run out, nothing of it may
    // still be armed.
    if (m_o.log && m_app)
        retireApp();
    else if (m_app) {
        // The same end as in retireApp, without gathering the log.
        m_app->client.reset();
        m_app->alive = false;
        m_retired.push_back(std::move(m_app));
    }
    // The retired contexts stay alive through this hour, which lets their timers run out and lets
    // the ones still armed be counted. Processes that ended at an earlier restart are checked as
    // well.
    m_scheduler->advance(3'600'000);
    for (const auto& a : m_retired) {
        const std::size_t armed = a->scheduler->armed();
        if (m_o.invariants && armed > 0)
            m_violations.push_back(std::to_string(armed) +
                                   " timer(s) of the app still armed an hour after shutdown");
    }
    // Written after the shutdown, so findings about leftover timers are included.
    result["violations"] = m_violations;
    if (m_o.log)
        result["log"] = m_logLines;
    return result;
}

// Returns one sentence for each expectation that was missed, so an empty list is a pass. Wishes
// the scenario leaves out are not checked, but violations count in any case.
std::vector<std::string> World::checkExpectations(const nlohmann::json& r) const {
    std::vector<std::string> failed;
    const nlohmann::json& x = m_s.expect;
    // Turns null into -1, which the checks below read as "did not happen"; real times are not
    // negative.
    const auto num = [](const nlohmann::json& v) {
        return v.is_number() ? v.get<double>() : -1;
    };
    const nlohmann::json& f = r["final"];
    if (x.contains("first_proven_within_s")) {
        const double t = num(r["first_proven_s"]);
        if (t < 0 || t > x["first_proven_within_s"].get<double>())
            failed.push_back("first proven at " + r["first_proven_s"].dump() +
                             " s, wanted within " + x["first_proven_within_s"].dump());
    }
    if (x.contains("never_proven") && x["never_proven"].get<bool>() &&
        !r["first_proven_s"].is_null())
        failed.push_back("proven at " + r["first_proven_s"].dump() + " s, wanted never");
    for (const char* key :
         {"state", "transport", "node", "dead_end", "proven", "intent", "reserved_tier"}) {
        const std::string want = std::string("final_") + key;
        // A field that run() left out reads as null, differs from the wanted value and is
        // reported.
        if (x.contains(want) && f.value(key, nlohmann::json()) != x[want])
            failed.push_back(want + " is " + f.value(key, nlohmann::json()).dump() + ", wanted " +
                             x[want].dump());
    }
    // Passes when no server is in use at all, since the empty text differs from the named one.
    if (x.contains("final_server_not") &&
        f.value("server", std::string()) == x["final_server_not"].get<std::string>())
        failed.push_back("final server is the blocked " + x["final_server_not"].dump());
    // The limits are inclusive: max_dials of 3 accepts 3 and fails at 4.
    const auto bound = [&](const char* key, const char* field, bool atLeast) {
        if (!x.contains(key))
            return;
        const double have = r[field].get<double>();
        const double want = x[key].get<double>();
        if (atLeast ? have < want : have > want)
            failed.push_back(std::string(field) + " is " + r[field].dump() + ", wanted " +
                             (atLeast ? "at least " : "at most ") + x[key].dump());
    };
    bound("min_failovers", "failovers", true);
    bound("max_failovers", "failovers", false);
    bound("min_dials", "dials", true);
    bound("max_dials", "dials", false);
    bound("min_dead_ends", "dead_ends", true);
    bound("max_dead_ends", "dead_ends", false);
    for (const char* key : {"moves", "reverts"}) {
        const std::string want = std::string("tier_") + key;
        if (x.contains(want) && r["tier"][key] != x[want])
            failed.push_back(want + " is " + r["tier"][key].dump() + ", wanted " + x[want].dump());
    }
    // Measured from the first proof and not from the start: a move at 95 s after a proof at 20 s
    // took 75 s. A move before the proof gives a negative distance and passes.
    if (x.contains("tier_move_within_s")) {
        const double move = num(r["tier"]["first_move_s"]);
        const double proof = num(r["first_proven_s"]);
        if (move < 0 || proof < 0 || move - proof > x["tier_move_within_s"].get<double>())
            failed.push_back("first tier move at " + r["tier"]["first_move_s"].dump() +
                             " s, first proof at " + r["first_proven_s"].dump() +
                             " s, wanted the move within " + x["tier_move_within_s"].dump() +
                             " s of the proof");
    }
    if (x.contains("min_incidents") &&
        r["incidents"].size() < x["min_incidents"].get<std::size_t>())
        failed.push_back("incidents: " + std::to_string(r["incidents"].size()) +
                         ", wanted at least " + x["min_incidents"].dump());
    for (const auto& i : r["incidents"]) {
        if (x.contains("detect_within_s")) {
            // An incident that was neither detected nor recovered by the end of the run reads -1
            // twice and fails, however late it began.
            const double d = num(i["detected_after_s"]);
            const double rec = num(i["recovered_after_s"]);
            // An engine that heals by itself before the client reacts needs no verdict.
            const bool healed = d < 0 && rec >= 0;
            if (!healed && (d < 0 || d > x["detect_within_s"].get<double>()))
                failed.push_back("incident at " + i["onset_s"].dump() + " s detected after " +
                                 i["detected_after_s"].dump() + " s, wanted within " +
                                 x["detect_within_s"].dump());
        }
        if (x.contains("recover_within_s")) {
            // Recovery has no exception like the one above: an incident still open at the end
            // fails here.
            const double rec = num(i["recovered_after_s"]);
            if (rec < 0 || rec > x["recover_within_s"].get<double>())
                failed.push_back("incident at " + i["onset_s"].dump() + " s recovered after " +
                                 i["recovered_after_s"].dump() + " s, wanted within " +
                                 x["recover_within_s"].dump());
        }
    }
    const nlohmann::json minReports = x.value("min_reports", nlohmann::json::object());
    for (const auto& [kind, count] : minReports.items()) {
        // A kind that was not reported at all counts as 0.
        const int have = r["reports"].value(kind, 0);
        if (have < count.get<int>())
            failed.push_back("reports " + kind + ": " + std::to_string(have) +
                             ", wanted at least " + count.dump());
    }
    if (x.contains("log_contains")) {
        for (const auto& needle : x["log_contains"]) {
            bool found = false;
            // The log is in the result only if the run was made with the log option; without it
            // each wanted text is reported as not found.
            for (const auto& l : r.value("log", nlohmann::json::array()))
                found = found ||
                        l.get<std::string>().find(needle.get<std::string>()) != std::string::npos;
            if (!found)
                failed.push_back("no connect-log line contains " + needle.dump());
        }
    }
    for (const auto& v : r["violations"])
        failed.push_back("invariant: " + v.get<std::string>());
    return failed;
}

} // namespace velk::sim
