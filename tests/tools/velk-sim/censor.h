#pragma once

#include "core/async/scheduler.h"

#include <QSet>
#include <QString>
#include <limits>
#include <optional>
#include <vector>

namespace velk::sim {

// What one path looks like to the censor: a tunnel member's server, or a direct request.
struct PathKey {
    QString address; // an IP literal, empty when the destination is a name
    int port = 0;
    QString transport; // the member's transport kind; empty for direct requests
    bool udp = false;
    QString front;   // the TLS server name or front host
    QString dnsName; // the host name that has to resolve first; empty for literals
};

enum class Effect { Open, Drop, Reset, Throttle, Loss };

struct Verdict {
    Effect effect = Effect::Open;
    double rateBytesPerSec = 0; // Throttle
    double loss = 0;            // Loss: the share of exchanges lost
    bool nameFails = false;     // the DNS name is poisoned
    bool blocked() const { return effect == Effect::Drop || effect == Effect::Reset || nameFails; }
};

struct CensorRule {
    int id = 0;
    Millis from = 0;
    Millis to = std::numeric_limits<Millis>::max();
    std::optional<QString> address;
    std::optional<QString> addressPrefix; // every address that begins with it
    std::optional<int> port;
    std::optional<QString> transport;
    std::optional<bool> udp;
    std::optional<QString> front;
    std::optional<QString> dns;
    std::optional<QString> network; // only while the device is on this network
    std::optional<bool> direct;     // true: only the device's own connections, not the tunnel's
    // The servers the engine's first document routes to, whatever they are (as the
    // end-to-end test's engine black-holes them); empty until that document runs.
    bool firstRoute = false;
    QSet<QString> firstRouteServers;
    Effect effect = Effect::Drop;
    double rateBytesPerSec = 0;
    double loss = 0;
    Millis after = 0;     // a path is blocked only once it has carried this long
    bool existing = true; // also cuts connections opened before the onset
};

// The timeline's censor rules, judged per path at a moment.
class Censor {
public:
    void add(CensorRule rule) { m_rules.push_back(std::move(rule)); }
    const std::vector<CensorRule>& rules() const { return m_rules; }
    // The engine runs a document for the first time: "first route" rules take its servers.
    void engineStarted(const QSet<QString>& servers);
    // carryingSince: when this path began carrying (for rules that act after N seconds).
    // flowOpenedAt: for a flow that already exists (rules with "existing" false spare it).
    Verdict judge(const PathKey& path, Millis now, const QString& network,
                  std::optional<Millis> carryingSince,
                  std::optional<Millis> flowOpenedAt = std::nullopt) const;

private:
    static bool matches(const CensorRule& rule, const PathKey& path, const QString& network);
    std::vector<CensorRule> m_rules;
};

} // namespace velk::sim
