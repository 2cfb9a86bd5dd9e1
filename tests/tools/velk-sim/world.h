#pragma once

#include "censor.h"
#include "core/net/fake_network.h"
#include "sim_engine.h"

#include <QString>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velk {
class AppContext;
class Client;
class MemoryPreferences;
} // namespace velk

namespace velk::sim {

class ProcessScheduler;
class SimInterfaces;

// One scenario, as read from its JSON file.
struct Scenario {
    std::string name;
    nlohmann::json config;         // the remote configuration the backend serves
    nlohmann::json device;         // the device's starting state
    nlohmann::json timeline;       // censor rules and events, in file order
    nlohmann::json expect;         // outcomes the run must reach
    std::map<QString, Millis> rtt; // per address; 40 ms by default
    Millis duration = 300'000;
    SimService::Timing service;
    unsigned seed = 1;
};

// Parses a scenario document; the message says what is wrong.
Result<Scenario, std::string> parseScenario(const nlohmann::json& document);
// Expands the compact forms of the configuration ({"reality": "ip:port"} links).
nlohmann::json expandConfig(const nlohmann::json& config);

// One app process: its context, its client and its own timers.
struct AppProcess;

// A world: the real client (restartable) over the simulated service, engine, censor and
// backend, all in virtual time.
class World {
public:
    struct Options {
        bool log = false;
        // Checked after every step; the first violation ends the run.
        bool invariants = true;
        Millis step = 100;
    };
    World(Scenario scenario, Options options);
    ~World();

    // Runs the whole timeline; the result document.
    nlohmann::json run();
    // Violations of the invariants (empty when none).
    const std::vector<std::string>& violations() const { return m_violations; }
    // The expectations that failed (empty when all hold or none were given).
    std::vector<std::string> checkExpectations(const nlohmann::json& result) const;

private:
    friend struct AppProcess;
    struct Incident {
        Millis onset = 0;
        std::string kind;
        std::string transport;
        std::optional<Millis> detected;
        std::optional<Millis> recovered;
        std::optional<Millis> lifted;
    };

    void launch();
    void retireApp();
    void fire(const nlohmann::json& event);
    void observe();
    void checkInvariants();
    // Whether every condition an event waits for ("when") holds now.
    bool holds(const nlohmann::json& when) const;
    void onCall(const SimChannel::Call& call);
    void onControllerChanged();
    std::string currentKind() const;

    // The network as the app sees it.
    FakeNetwork::Reply replyFor(const HttpRequest& request, bool processAlive);
    nlohmann::json backendAnswer(const HttpRequest& request, int& status);
    std::optional<Millis> tcpConnect(const QString& host, int port);

    Millis rttOf(const QString& address) const;
    Verdict judge(const PathKey& path, std::optional<Millis> since,
                  std::optional<Millis> flowOpenedAt) const;

    Scenario m_s;
    Options m_o;
    std::unique_ptr<FakeScheduler> m_scheduler;
    std::unique_ptr<MemoryPreferences> m_prefs;
    Censor m_censor;
    std::vector<UserFlow> m_flows;
    std::unique_ptr<SimService> m_service;
    std::unique_ptr<AppProcess> m_app;
    std::vector<std::unique_ptr<AppProcess>> m_retired;
    std::mt19937 m_rng;
    QString m_network = QStringLiteral("home");
    bool m_backendUp = true;
    QString m_backendHost;
    std::string m_deviceUuid = "6b1f6a52-2d0e-4c64-9b4e-3f1b3c2a9d10";

    // Figures.
    std::vector<Millis> m_proofs;
    std::optional<Millis> m_lastProofSeen;
    int m_dials = 0;
    int m_failovers = 0;
    int m_lastFailoversUsed = 0;
    int m_deadEnds = 0;
    bool m_wasDeadEnd = false;
    bool m_wasFailingOver = false;
    std::map<std::string, int> m_reports;
    std::vector<nlohmann::json> m_reportBodies;
    std::vector<Incident> m_incidents;
    bool m_blockedNow = false;
    std::vector<SimChannel::Call> m_calls;
    std::vector<std::string> m_violations;
    std::vector<std::string> m_logLines;
    int m_restarts = 0;
    int m_crashes = 0;
    // Since when the client has wanted a tunnel with nothing running or armed towards one.
    std::optional<Millis> m_strandedSince;
    // Port tier: moves to the reserved ports, reverts to the open ones, the first move.
    int m_tierMoves = 0;
    int m_tierReverts = 0;
    bool m_wasMoving = false;
    std::optional<Millis> m_lastHold;
    std::optional<Millis> m_firstMove;
};

} // namespace velk::sim
