#pragma once

#include "censor.h"
#include "core/async/completion.h"
#include "core/async/fake_scheduler.h"
#include "core/tunnel/tunnel_channel.h"
#include "plugin.h"

#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

namespace velk::sim {

// One member of the engine's outbound group (or the lone outbound).
struct Member {
    std::string tag;
    QString type;      // vless, hysteria2, tuic, shadowsocks, http, ...
    QString transport; // reality, cdn, xhttp, hysteria2, tuic, shadowsocks, webproxy, vless
    QString server;
    int port = 0;
    bool udp = false;
    QString front;
    PathKey path() const;
};

// The parts of an engine document the simulated engine acts on.
struct EngineDocument {
    std::vector<Member> members;
    bool group = false;
    Millis interval = 180'000;
    Millis tolerance = 50;
    std::string secret;
};
// Reads the document as the engine would: the route's final outbound, its group members.
std::optional<EngineDocument> readEngineDocument(const nlohmann::json& document);
// "15s", "3m", "1m30s", "500ms".
std::optional<Millis> parseGoDuration(const std::string& text);

// A flow of the user's own traffic through the tunnel.
struct UserFlow {
    Millis from = 0;
    Millis to = 0;
    double downBytesPerSec = 0;
    double upBytesPerSec = 0;
};

// The world the engine and the service see: time, the censor, the device's network.
struct EngineWorld {
    FakeScheduler& scheduler;
    std::function<Verdict(const PathKey&, std::optional<Millis> carryingSince,
                          std::optional<Millis> flowOpenedAt)>
        judge;
    std::function<Millis(const QString& address)> rttOf;
    std::function<const std::vector<UserFlow>&()> flows;
    std::function<void(const EngineDocument&)> engineStarted;
};

// The engine on the document it was given: a URL-test group that tests its members at its
// own ticks and changes member only then; dial errors in the engine's own format into its
// log ring; traffic counters for the control API.
class SimEngine {
public:
    static constexpr Millis kDialTimeout = 5'000;
    static constexpr int kRingLines = 2'000;

    SimEngine(EngineWorld world, EngineDocument document);
    ~SimEngine();

    const Member* current() const;
    std::optional<Millis> carryingSince() const { return m_since; }
    // The current member's verdict now; nullopt when no member carries.
    Verdict verdict() const;
    // A new connection through the tunnel: the engine dials the current member; a blocked
    // dial leaves its error line at the engine's timing.
    void noteDial(const Member& member, const Verdict& verdict);
    void countExchange(std::int64_t rx, std::int64_t tx);
    void accrue();
    std::int64_t rx() const { return m_rx; }
    std::int64_t tx() const { return m_tx; }
    QString ringText() const;
    const std::string& secret() const { return m_doc.secret; }
    int switches() const { return m_switches; }

private:
    void testTick();
    void judgeTests();
    void line(const std::string& text);

    EngineWorld m_world;
    EngineDocument m_doc;
    std::size_t m_current = 0;
    std::optional<Millis> m_since;
    std::vector<std::optional<Millis>> m_delays; // last URL test per member; nullopt: failed
    std::int64_t m_rx = 0;
    std::int64_t m_tx = 0;
    Millis m_accruedAt = 0;
    std::deque<std::string> m_ring;
    int m_connectionId = 1'000'000;
    int m_switches = 0;
    Timer m_tick;
    Timer m_judge;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The tunnel service under the service manager: StartPending, Running, StopPending and
// Stopped with their delays; it validates the staged document with the service's own rules
// before it starts the engine, and survives app restarts.
class SimService {
public:
    struct Timing {
        Millis startPending = 900;
        Millis stopPending = 600;
    };
    SimService(EngineWorld world, Timing timing);
    ~SimService();

    std::uint32_t state() const { return m_state; }
    std::uint32_t pid() const { return m_pid; }
    Result<void, svc::Win32Error> start();
    Result<void, svc::Win32Error> stop();
    svc::ServiceStatus status() const;
    std::int64_t ageSeconds(std::uint32_t pid) const;
    void stage(std::string config) { m_staged = std::move(config); }
    // The engine dies under the service (running or starting), which stops with it.
    void crash();

    SimEngine* engine() { return m_engine.get(); }
    int refusals() const { return m_refusals; }
    const QString& lastRefusal() const { return m_lastRefusal; }
    int starts() const { return m_starts; }

private:
    EngineWorld m_world;
    Timing m_timing;
    std::uint32_t m_state = svc::kStateStopped;
    std::uint32_t m_pid = 0;
    std::uint32_t m_nextPid = 4'100;
    std::uint32_t m_exitCode = 0;
    Millis m_startedAt = 0;
    std::string m_staged;
    std::unique_ptr<SimEngine> m_engine;
    Timer m_transition;
    int m_refusals = 0;
    int m_starts = 0;
    QString m_lastRefusal;
};

// The plugin channel in-process: the real plugin's handler over the simulated service, one
// call at a time in order, each after a short virtual latency.
class SimChannel final : public TunnelChannel {
public:
    struct Call {
        QString method;
        Millis at = 0;
        QString outcome; // "ok" or the error code
    };
    SimChannel(Scheduler& scheduler, SimService& service, std::function<void(const Call&)> onCall);
    ~SimChannel() override;

    QCoro::Task<ChannelReply> invoke(QString method, channel::Value arguments = {}) override;

private:
    struct Pending {
        QString method;
        channel::Value arguments;
        Completion<ChannelReply> done;
    };
    void pump();
    ChannelReply run(const Pending& call);

    Scheduler& m_scheduler;
    SimService& m_service;
    std::function<void(const Call&)> m_onCall;
    std::unique_ptr<velk_tunnel_windows::VelkTunnelWindowsPlugin> m_plugin;
    std::deque<Pending> m_queue;
    Timer m_busy;
};

} // namespace velk::sim
