/*
 * Runs a tunnel engine, the service that hosts it and the plugin channel in front of it in one
 * process on a fake clock. A call enters SimChannel, waits its turn, passes through the real
 * plugin handler and reaches SimService, which changes state at once and finishes the transition
 * by a timer. When a start finishes, the staged text is validated, reduced to an EngineDocument
 * and given to a new SimEngine. The engine asks the world's judge callback about its members'
 * paths and from the answers picks a member, logs dial errors and accrues traffic.
 */
#include "sim_engine.h"

#include "channel/method_codec.h"
#include "core/async/tasks.h"
#include "staged_config.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTimeZone>
#include <algorithm>

namespace velk::sim {

namespace svcc = velk::svc;
using channel::Value;

namespace {

// A missing key, a value of another type and a j that is no object all give an empty string, so
// callers test isEmpty() and a number in a text field does not throw.
QString text(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                            : QString();
}

// Reduces one outbound to the fields a path is judged by. An outbound without a server gives
// nullopt, so a group nested in a group is skipped, not followed.
std::optional<Member> memberOf(const nlohmann::json& o) {
    if (!o.is_object())
        return std::nullopt;
    Member m;
    m.tag = o.value("tag", std::string());
    m.type = text(o, "type");
    m.server = text(o, "server");
    m.port = o.value("server_port", 0);
    if (m.server.isEmpty())
        return std::nullopt;
    const nlohmann::json tls = o.value("tls", nlohmann::json::object());
    const nlohmann::json transport = o.value("transport", nlohmann::json::object());
    m.front = text(tls, "server_name");
    const QString carrier = text(transport, "type");
    // The order of the branches decides the label: the type first, then reality, then the carrier.
    // A vless outbound with reality enabled and a ws carrier is therefore "reality", not "cdn".
    if (m.type == QLatin1String("hysteria2") || m.type == QLatin1String("tuic")) {
        m.transport = m.type;
        m.udp = true;
    } else if (m.type == QLatin1String("shadowsocks")) {
        m.transport = m.type;
    } else if (m.type == QLatin1String("http")) {
        m.transport = QStringLiteral("webproxy");
    } else if (tls.value("reality", nlohmann::json::object()).value("enabled", false)) {
        m.transport = QStringLiteral("reality");
    } else if (carrier == QLatin1String("xhttp")) {
        m.transport = QStringLiteral("xhttp");
    } else if (carrier == QLatin1String("ws") || carrier == QLatin1String("httpupgrade")) {
        m.transport = QStringLiteral("cdn");
        // The Host header serves as the front only when TLS names none; server_name wins when both
        // are there.
        const QString host = text(transport.value("headers", nlohmann::json::object()), "Host");
        if (!host.isEmpty() && m.front.isEmpty())
            m.front = host;
    } else {
        // A carrier not named above leaves the type as the transport: vless over grpc stays
        // "vless".
        m.transport = m.type;
    }
    return m;
}

// A host name does not parse as an address and leaves the QHostAddress null, as does an empty
// string.
bool isLiteral(const QString& host) {
    return !QHostAddress(host).isNull();
}

} // namespace

// A literal server fills address and leaves dnsName empty, a name does the reverse, so the path
// itself shows whether a lookup comes before the dial.
PathKey Member::path() const {
    PathKey p;
    const bool literal = isLiteral(server);
    p.address = literal ? server : QString();
    p.dnsName = literal ? QString() : server;
    p.port = port;
    p.transport = transport;
    p.udp = udp;
    p.front = front;
    return p;
}

// Walks pairs of number and unit and adds them up in milliseconds: "1m30s" gives 60000 + 30000 =
// 90000. Empty text, a missing number or a unit other than ms, s, m and h gives nullopt, so a bare
// "90" is refused.
std::optional<Millis> parseGoDuration(const std::string& t) {
    if (t.empty())
        return std::nullopt;
    Millis total = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t j = i;
        while (j < t.size() && (std::isdigit(static_cast<unsigned char>(t[j])) || t[j] == '.'))
            ++j;
        if (j == i)
            return std::nullopt;
        const double n = std::stod(t.substr(i, j - i));
        // The letters are taken as one run, so "ms" is not read as minutes with a stray s behind
        // them.
        std::size_t k = j;
        while (k < t.size() && std::isalpha(static_cast<unsigned char>(t[k])))
            ++k;
        const std::string unit = t.substr(j, k - j);
        double scale = 0;
        if (unit == "ms")
            scale = 1;
        else if (unit == "s")
            scale = 1000;
        else if (unit == "m")
            scale = 60'000;
        else if (unit == "h")
            scale = 3'600'000;
        else
            return std::nullopt;
        // Each part is cut to whole milliseconds by itself: "1.5s" adds 1500, "0.5ms" adds 0.
        total += static_cast<Millis>(n * scale);
        i = k;
    }
    return total;
}

// Starts at the outbound the route names as final, "proxy" when it names none, and takes its
// members or the outbound itself. nullopt means there is nothing to dial: no object, no outbounds,
// or no member with a server.
std::optional<EngineDocument> readEngineDocument(const nlohmann::json& document) {
    if (!document.is_object())
        return std::nullopt;
    EngineDocument doc;
    doc.secret = document.value("experimental", nlohmann::json::object())
                     .value("clash_api", nlohmann::json::object())
                     .value("secret", std::string());
    const nlohmann::json outbounds = document.value("outbounds", nlohmann::json::array());
    const std::string final =
        document.value("route", nlohmann::json::object()).value("final", std::string("proxy"));
    // The pointers lead into the local copy of the outbounds and hold only while this function
    // runs; memberOf copies out what is kept.
    const auto byTag = [&](const std::string& tag) -> const nlohmann::json* {
        for (const auto& o : outbounds)
            if (o.is_object() && o.value("tag", std::string()) == tag)
                return &o;
        return nullptr;
    };
    const nlohmann::json* top = byTag(final);
    // A final tag that matches nothing falls back to the first outbound of the list.
    if (top == nullptr && !outbounds.empty())
        top = &outbounds.front();
    if (top == nullptr)
        return std::nullopt;
    const std::string type = top->value("type", std::string());
    if (type == "urltest" || type == "selector") {
        doc.group = true;
        // An unreadable interval leaves the default of 180000 ms in place. A readable one is
        // raised to at least a second, so "0s" cannot arm a periodic timer without a wait.
        if (const auto d = parseGoDuration(top->value("interval", std::string("3m"))))
            doc.interval = std::max<Millis>(*d, 1000);
        doc.tolerance = top->value("tolerance", 50);
        // Members keep the order of the group's list, which matters later: index 0 carries first,
        // and the lower index wins a tie in judgeTests. Tags without a usable outbound drop out.
        for (const auto& tag : top->value("outbounds", nlohmann::json::array()))
            if (tag.is_string())
                if (const nlohmann::json* o = byTag(tag.get<std::string>()))
                    if (auto m = memberOf(*o))
                        doc.members.push_back(*m);
    } else if (auto m = memberOf(*top)) {
        doc.members.push_back(*m);
    }
    if (doc.members.empty())
        return std::nullopt;
    return doc;
}

// --- SimEngine ---

SimEngine::SimEngine(EngineWorld world, EngineDocument document)
    : m_world(std::move(world))
    , m_doc(std::move(document))
    , m_delays(m_doc.members.size())
    , m_tick(m_world.scheduler)
    , m_judge(m_world.scheduler) {
    // Both marks start with the engine: a flow that began earlier is counted from here on, and the
    // first member carries from this moment.
    m_accruedAt = m_world.scheduler.now();
    m_since = m_world.scheduler.now();
    if (m_doc.group) {
        // The group tests its members at start and then once per interval.
        testTick();
        m_tick.startPeriodic(m_doc.interval, [this] { testTick(); });
    }
}

// The delayed lines of noteDial are scheduled straight on the world's clock, which can outlive the
// engine. They look at this flag before they touch the engine, and once it is destroyed their weak
// pointer no longer locks.
SimEngine::~SimEngine() {
    *m_alive = false;
}

const Member* SimEngine::current() const {
    return m_doc.members.empty() ? nullptr : &m_doc.members[m_current];
}

// Judged with m_since, so the answer can depend on how long this member has carried. With no
// member it is a drop.
Verdict SimEngine::verdict() const {
    const Member* m = current();
    if (m == nullptr)
        return Verdict{Effect::Drop, 0, 0, false};
    return m_world.judge(m->path(), m_since, std::nullopt);
}

// Stamps the text with the virtual wall clock in UTC, to agree with the fixed "+0000" in front.
// Beyond kRingLines the oldest lines go first.
void SimEngine::line(const std::string& body) {
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(m_world.scheduler.wallNow(), Qt::UTC);
    m_ring.push_back("+0000 " + at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() +
                     " " + body);
    while (m_ring.size() > static_cast<std::size_t>(kRingLines))
        m_ring.pop_front();
}

// A verdict that does not block leaves no line. Otherwise a failed lookup and a refused TCP dial
// are logged at once, and the rest after kDialTimeout.
void SimEngine::noteDial(const Member& member, const Verdict& v) {
    if (!v.blocked())
        return;
    const std::string net = member.udp ? "udp" : "tcp";
    // The id is taken now even if the line comes later, so the ring can be out of id order: a
    // time-out with id 1000000 lands behind a refusal with id 1000001 made a second after it.
    const std::string head = "ERROR [" + std::to_string(m_connectionId++) + " ";
    const std::string who = "outbound/" + member.type.toStdString() + "[" + member.tag + "]: ";
    // A failed dial as the engine's connection log writes it: the runtime's error after this.
    const std::string open = "connection: open outbound connection: ";
    const std::string target = member.server.toStdString() + ":" + std::to_string(member.port);
    if (v.nameFails) {
        line(head + "0ms] " + who + "dial " + net + ": lookup " + member.server.toStdString() +
             ": no such host");
        return;
    }
    if (v.effect == Effect::Reset && !member.udp) {
        line(head + "40ms] " + open + "dial tcp " + target + ": connect: connection refused");
        return;
    }
    // A black hole, or any block of a QUIC member (a datagram socket is never refused): a
    // time-out, later. QUIC's names no address.
    std::weak_ptr<bool> alive = m_alive;
    // The text is built now and captured by value, because member and verdict are references that
    // may be gone when the timer fires. The time stamp is taken at that later moment.
    std::string text = head + "5.0s] " + open +
                       (member.udp ? std::string("timeout: no recent network activity")
                                   : "dial tcp " + target + ": i/o timeout");
    m_world.scheduler.schedule(kDialTimeout, [this, alive, text] {
        if (alive.lock() && *alive.lock())
            line(text);
    });
}

void SimEngine::countExchange(std::int64_t rx, std::int64_t tx) {
    accrue();
    m_rx += rx;
    m_tx += tx;
}

// Books what the flows carried since the last call, using the current member and the verdict that
// holds now for the whole span. It therefore has to run before the member changes and before the
// counters are read.
void SimEngine::accrue() {
    const Millis now = m_world.scheduler.now();
    const Millis from = m_accruedAt;
    // Moved on before the early return, so a span without a member or flows is dropped and not
    // paid out later.
    m_accruedAt = now;
    const Member* m = current();
    if (m == nullptr || now <= from || !m_world.flows)
        return;
    for (const UserFlow& f : m_world.flows()) {
        // Only the overlap counts: a span from 10 to 20 s and a flow from 15 to 60 s give five
        // seconds.
        const Millis a = std::max(from, f.from);
        const Millis b = std::min(now, f.to);
        if (b <= a)
            continue;
        // The flow's own start goes along, so the judge can tell a connection opened before a rule
        // from a later one.
        const Verdict v = m_world.judge(m->path(), m_since, f.from);
        if (v.blocked())
            continue;
        double down = f.downBytesPerSec;
        if (v.rateBytesPerSec > 0)
            down = std::min(down, v.rateBytesPerSec);
        // A flow of 1000000 bytes per second capped at 500000 with a loss of 0.1 brings 900000
        // bytes in two seconds. The upload below suffers the loss but not the cap.
        down *= (1.0 - v.loss);
        const double seconds = double(b - a) / 1000.0;
        m_rx += static_cast<std::int64_t>(down * seconds);
        m_tx += static_cast<std::int64_t>(f.upBytesPerSec * seconds * (1.0 - v.loss));
    }
}

QString SimEngine::ringText() const {
    QString out;
    for (const std::string& l : m_ring)
        out += QString::fromStdString(l) + QLatin1Char('\n');
    return out;
}

void SimEngine::testTick() {
    // Each member is tested through itself; a black-holed one fails at the dial time-out,
    // and the choice is made when the slowest test is in.
    bool slow = false;
    for (const Member& m : m_doc.members) {
        // Judged without a carrying time here, even for the current member; judgeTests passes
        // m_since for that one.
        const Verdict v = m_world.judge(m.path(), std::nullopt, std::nullopt);
        noteDial(m, v);
        // A refusal or a failed lookup is known quickly, so only a silent block stretches the
        // round from 600 to 5000 ms.
        slow = slow || (v.blocked() && !v.nameFails && v.effect != Effect::Reset);
    }
    m_judge.start(slow ? kDialTimeout : 600, [this] { judgeTests(); });
}

// Judges the members afresh at the end of the round, so a rule that began or ended during the wait
// already counts.
void SimEngine::judgeTests() {
    const Millis now = m_world.scheduler.now();
    for (std::size_t i = 0; i < m_doc.members.size(); ++i) {
        const Member& m = m_doc.members[i];
        const Verdict v =
            m_world.judge(m.path(), i == m_current ? m_since : std::nullopt, std::nullopt);
        // No value marks a failed member. Otherwise the delay is two round trips plus the time of
        // 200 bytes at the capped rate: 40 ms and 1000 bytes per second give 80 + 200 = 280.
        if (v.blocked() || (v.effect == Effect::Loss && v.loss >= 1.0))
            m_delays[i].reset();
        else
            m_delays[i] = 2 * m_world.rttOf(m.server) +
                          (v.rateBytesPerSec > 0 ? Millis(200'000.0 / v.rateBytesPerSec) : 0);
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < m_delays.size(); ++i)
        if (m_delays[i] && (!best || *m_delays[i] < *m_delays[*best]))
            best = i;
    // When no member works the current one stays, so current() still names a path while everything
    // is blocked.
    if (!best || *best == m_current)
        return;
    // With a tolerance of 50, a member at 120 ms keeps its place against one at 70 and loses it to
    // one at 69.
    const auto& mine = m_delays[m_current];
    // The group keeps its member unless it failed or another is better by the tolerance.
    if (mine && *mine <= *m_delays[*best] + m_doc.tolerance)
        return;
    // The traffic so far belongs to the old member and is booked under its verdict before the
    // change.
    accrue();
    m_current = *best;
    m_since = now;
    ++m_switches;
}

// --- SimService ---

SimService::SimService(EngineWorld world, Timing timing)
    : m_world(std::move(world))
    , m_timing(timing)
    , m_transition(m_world.scheduler) {}

SimService::~SimService() = default;

// Returns at once; the outcome shows in status() after the start delay. Any state but Stopped is
// answered with the already-running error, StopPending included.
Result<void, svcc::Win32Error> SimService::start() {
    if (m_state != svcc::kStateStopped)
        return fail(svcc::kErrorServiceAlreadyRunning);
    m_state = svcc::kStateStartPending;
    // The pid and the start time exist before the engine does, so ageSeconds already answers
    // during StartPending.
    m_pid = m_nextPid++;
    m_startedAt = m_world.scheduler.now();
    ++m_starts;
    // The staged text is read when the delay ends, so a document staged during StartPending is the
    // one that runs.
    m_transition.start(m_timing.startPending, [this] {
        // The service promotes the staged document under its own rules, then runs it.
        auto valid = velk::service::validateConfig(m_staged);
        std::optional<EngineDocument> doc;
        if (valid) {
            // Parsing without exceptions turns bad text into a discarded value, which is no
            // object, so readEngineDocument answers nullopt.
            const auto parsed = nlohmann::json::parse(valid.value(), nullptr, false);
            doc = readEngineDocument(parsed);
        }
        if (!doc) {
            // A refusal looks from outside like a service that stopped by itself, with a
            // service-specific exit code and no pid; m_lastRefusal keeps the reason.
            ++m_refusals;
            m_lastRefusal = valid ? QStringLiteral("no usable outbound")
                                  : QString::fromStdString(valid.error());
            m_state = svcc::kStateStopped;
            m_exitCode = svcc::kErrorServiceSpecificError;
            m_pid = 0;
            return;
        }
        // Told before the engine is built, because a group tests its members in the constructor
        // and those verdicts must already know the new servers.
        if (m_world.engineStarted)
            m_world.engineStarted(*doc);
        m_engine = std::make_unique<SimEngine>(m_world, std::move(*doc));
        m_state = svcc::kStateRunning;
    });
    return {};
}

// Accepted only while Running. The engine lives on through the stop delay, so a caller that wants
// a carrying engine must test the state as well as the pointer.
Result<void, svcc::Win32Error> SimService::stop() {
    if (m_state == svcc::kStateStopped)
        return fail(svcc::kErrorServiceNotActive);
    if (m_state != svcc::kStateRunning)
        return fail(svcc::kErrorServiceCannotAcceptCtrl);
    m_state = svcc::kStateStopPending;
    m_transition.start(m_timing.stopPending, [this] {
        m_engine.reset();
        m_state = svcc::kStateStopped;
        m_exitCode = 0;
        m_pid = 0;
    });
    return {};
}

void SimService::crash() {
    // The engine can die while it starts as well as while it runs.
    if (m_state != svcc::kStateRunning && m_state != svcc::kStateStartPending)
        return;
    // Without this the timer of a start under way would still bring the service to Running after
    // the crash.
    m_transition.cancel();
    m_engine.reset();
    m_state = svcc::kStateStopped;
    m_exitCode = svcc::kErrorProcessAborted;
    m_pid = 0;
}

svcc::ServiceStatus SimService::status() const {
    svcc::ServiceStatus s;
    s.currentState = m_state;
    s.processId = m_pid;
    s.win32ExitCode = m_exitCode;
    s.controlsAccepted = m_state == svcc::kStateRunning ? 1u : 0u;
    return s;
}

// A pid kept from before a restart gets -1, not the age of the new process. Seconds are cut: 2900
// ms give 2.
std::int64_t SimService::ageSeconds(std::uint32_t pid) const {
    if (pid == 0 || pid != m_pid)
        return -1;
    return (m_world.scheduler.now() - m_startedAt) / 1000;
}

// --- the plugin over the simulated service manager ---

namespace {

using velk_tunnel_windows::ScManager;
using velk_tunnel_windows::ScService;
using velk_tunnel_windows::ServiceControl;

// A handle holds just a reference to the one SimService, so handles opened at different times show
// the same state and closing one changes nothing.
class SimScService final : public ScService {
public:
    explicit SimScService(SimService& s)
        : m_s(s) {}
    Result<svcc::ServiceStatus, svcc::Win32Error> query() override { return m_s.status(); }
    Result<void, svcc::Win32Error> start(const std::vector<std::string>&) override {
        return m_s.start();
    }
    Result<void, svcc::Win32Error> control(std::uint32_t code) override {
        if (code != svcc::kControlStop)
            return fail(svcc::kErrorInvalidServiceControl);
        return m_s.stop();
    }

private:
    SimService& m_s;
};

class SimScManager final : public ScManager {
public:
    explicit SimScManager(SimService& s)
        : m_s(s) {}
    // The service name and the access mask are ignored: whatever is asked for opens the same
    // service.
    Result<std::unique_ptr<ScService>, svcc::Win32Error> openService(const std::string&,
                                                                     std::uint32_t) override {
        return std::unique_ptr<ScService>(std::make_unique<SimScService>(m_s));
    }

private:
    SimService& m_s;
};

class SimServiceControl final : public ServiceControl {
public:
    explicit SimServiceControl(SimService& s)
        : m_s(s) {}
    Result<std::unique_ptr<ScManager>, svcc::Win32Error> connect() override {
        return std::unique_ptr<ScManager>(std::make_unique<SimScManager>(m_s));
    }
    std::int64_t processAgeSeconds(std::uint32_t pid) override { return m_s.ageSeconds(pid); }

private:
    SimService& m_s;
};

Millis latencyOf(const QString& method) {
    if (method == QLatin1String("start"))
        return 30;
    if (method == QLatin1String("stop"))
        return 20;
    return 3;
}

// A decoded reply as the app's host hands it to the bridge.
ChannelReply replyOf(const channel::Bytes& bytes) {
    using Kind = ChannelError::Kind;
    // No bytes at all means the handler does not know the method, which is different from an
    // encoded error.
    if (bytes.empty())
        return fail(ChannelError::of(Kind::NotImplemented, QStringLiteral("not implemented")));
    return decodeChannelReply(bytes);
}

} // namespace

SimChannel::SimChannel(Scheduler& scheduler, SimService& service,
                       std::function<void(const Call&)> onCall)
    : m_scheduler(scheduler)
    , m_service(service)
    , m_onCall(std::move(onCall))
    , m_busy(scheduler) {
    velk_tunnel_windows::PluginEnvironment env;
    env.serviceControl = std::make_unique<SimServiceControl>(service);
    // The scheduler counts milliseconds and the plugin nanoseconds: 3 becomes 3000000.
    env.monotonicNowNs = [this] {
        return m_scheduler.now() * 1'000'000;
    };
    env.writeStagingConfig = [this](const std::string& config) {
        m_service.stage(config);
        return true;
    };
    // An empty string stands for a control API that does not answer: no engine, a service that is
    // not Running, or a secret other than the one in the running document.
    env.clashGet = [this](std::uint16_t, const std::string&,
                          const std::string& secret) -> std::string {
        SimEngine* engine = m_service.engine();
        if (engine == nullptr || m_service.state() != svcc::kStateRunning ||
            secret != engine->secret())
            return std::string();
        engine->accrue();
        return nlohmann::json{{"downloadTotal", engine->rx()},
                              {"uploadTotal", engine->tx()},
                              {"connections", nlohmann::json::array()}}
            .dump();
    };
    env.readLogTail = [this]() -> std::string {
        SimEngine* engine = m_service.engine();
        return engine ? engine->ringText().toStdString() : std::string();
    };
    m_plugin = std::make_unique<velk_tunnel_windows::VelkTunnelWindowsPlugin>(std::move(env));
}

SimChannel::~SimChannel() {
    m_busy.cancel();
    // Completing a call can resume its waiter, which may reach back into this channel, so the loop
    // walks a list that is no longer the member queue.
    auto waiting = std::exchange(m_queue, {});
    for (auto& w : waiting)
        w.done.complete(fail(ChannelError::of(ChannelError::Kind::NoReply,
                                              QStringLiteral("the plugin host closed"))));
}

QCoro::Task<ChannelReply> SimChannel::invoke(QString method, channel::Value arguments) {
    Completion<ChannelReply> done;
    m_queue.push_back(Pending{method, std::move(arguments), done});
    pump();
    co_return co_await done;
}

// Starts a call only when none is under way, which keeps the order of arrival: a 3 ms call queued
// behind a start on an idle channel is answered after 33 ms.
void SimChannel::pump() {
    if (m_busy.isActive() || m_queue.empty())
        return;
    m_busy.start(latencyOf(m_queue.front().method), [this] {
        // The call leaves the queue before its waiter resumes, so an invoke made by that waiter
        // lines up behind the rest.
        Pending call = std::move(m_queue.front());
        m_queue.pop_front();
        ChannelReply reply = run(call);
        if (m_onCall)
            m_onCall(Call{call.method, m_scheduler.now(),
                          reply.ok() ? QStringLiteral("ok") : reply.error().code});
        call.done.complete(std::move(reply));
        pump();
    });
}

// Relies on the handler answering before handleCall returns: out is a local captured by reference
// and read straight afterwards.
ChannelReply SimChannel::run(const Pending& call) {
    channel::Bytes out;
    channel::MethodResult result([&](const channel::Bytes& bytes) { out = bytes; });
    channel::MethodCall mc;
    mc.method = call.method.toStdString();
    mc.arguments = call.arguments;
    m_plugin->handleCall(mc, result);
    return replyOf(out);
}

} // namespace velk::sim
