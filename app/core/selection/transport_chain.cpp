/*
 * Keeps the fallback order of transports: which can be built, which are spent or recently dead,
 * and which path was dialled longest ago. A dial is stamped by recordDial under a path key of
 * transport and endpoint, and walkOrder later sorts by those stamps so that the least recently
 * dialled paths come first. A path that carried payload loses its stamp and ranks as fresh again.
 * Stamps belong to one network and are dropped when the network key changes, so even lookups may
 * write state.
 */
#include "core/selection/transport_chain.h"

#include "core/deployment/deployment.h"
#include "core/links/share_link.h"
#include "core/log/connect_log.h"
#include "core/model/server_model.h"
#include "core/remote_config/remote_config.h"
#include "core/selection/endpoint_penalties.h"
#include "core/selection/selection.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/device_session_state.h"
#include "core/state/dial_record.h"
#include "core/state/engine_evidence.h"
#include "core/state/probe_state.h"
#include "core/state/route_notes.h"
#include "core/state/transport_memory.h"

#include <algorithm>
#include <limits>

namespace velk {

namespace {

// The payload-rate floor: a quarter of the expected downlink, between 64 and 224 KiB/s.
double degradedBytesPerSec(int premiumDownMbps) {
    // 4 Mbit/s is 500,000 bytes/s, and a quarter of it is 125,000. 2 Mbit/s gives 62,500, which is
    // lifted to 65,536; 10 Mbit/s gives 312,500, which is cut to 229,376.
    double floor = double(premiumDownMbps) * 1'000'000 / 8 * 0.25;
    if (!(floor < 229'376))
        floor = 229'376;
    return std::clamp(floor, 65'536.0, 524'288.0);
}

// The transports canBuildTransport refuses without a device credential; reality and cdn are not
// among them.
bool isCredentialTransport(const QString& t) {
    return t == QLatin1String("shadowsocks") || t == QLatin1String("hysteria2") ||
           t == QLatin1String("tuic") || t == QLatin1String("xhttp") ||
           t == QLatin1String("webproxy");
}

} // namespace

// Starts a new episode for one of two reasons. With userInitiated false, the path carried payload
// and the escalation budget returns only if it was fast enough. With it true, a connect begins
// with a full budget, and voidEvidence decides whether earlier failures are forgotten as well; a
// launch auto-connect keeps them.
void TransportChain::resetTransportChain(bool userInitiated, bool voidEvidence) {
    const SelectionDeps& d = m_s.deps();
    bool refill = true;
    if (!userInitiated) {
        const double rate = d.probe.current.lastPayloadRate;
        // With 4 Mbit/s expected, 130,000 bytes/s refills the budget and 100,000 does not, so a
        // path that merely trickles cannot earn endless escalations. A rate of zero never refills.
        refill = rate > 0 && rate >= degradedBytesPerSec(d.remoteConfig.values().premiumDownMbps);
        m_s.log(QStringLiteral("chain reset — this path carried payload at %1 KB/s; degraded "
                               "budget %2")
                    .arg(QString::number(rate / 1024, 'f', 0),
                         refill ? QStringLiteral("refilled")
                                : QStringLiteral("kept spent (below the floor)")));
    } else {
        d.log.mark(voidEvidence ? QStringLiteral("user connect")
                                : QStringLiteral("auto-connect at launch"));
        d.probe.connect.splitLogged = false;
        d.probe.connect.silent204Logged = false;
        d.probe.connect.groupSuccessNoted = false;
        d.routeNotes.lastIpv6Note.clear();
        if (m_s.seams().foreignTunnelReport)
            m_s.seams().foreignTunnelReport(false);
    }

    // Runs before the episode is reset, because it derives the path from the dial and chain state
    // as they stand.
    if (!userInitiated)
        forgetCarryingPath();
    d.chain.beginEpisode();
    d.dialRecord.current.chainPick.clear();
    d.bench.leadFailedSincePayload.clear();
    d.dialRecord.current.leadKey.clear();
    if (refill)
        d.probe.degradedEscalations = 0;

    if (userInitiated) {
        d.dialRecord.configFetchedForDial = false;
        d.probe.connect.refreshedThroughTunnel = false;
    }
    // A deliberate connect gives each path a new chance. The dead times are cleared before
    // persistTransportMemory is called, so that it works on the emptied map.
    if (userInitiated && voidEvidence) {
        d.bench.clearPenalties();
        m_s.penalties().endpointBenchVoided();
        d.engineEvidence.voidEngineEvidence();
        d.transportMemory.transportDeadUntil.clear();
        m_s.penalties().persistTransportMemory();
        d.chain.forceChainEscalation = false;
        // With no stamps left, all paths rank as never dialled and the chain's own order decides.
        d.chain.walk = {};
    }
}

// Failures seen on the old network say nothing about the new one, so bench and dead times go. The
// walk needs no clearing here, since lastDialled drops it once the network key differs. The
// escalation budget is left alone.
void TransportChain::onNetworkChanged() {
    const SelectionDeps& d = m_s.deps();
    d.chain.beginEpisode();
    d.dialRecord.current.chainPick.clear();
    d.chain.forceChainEscalation = false;
    d.bench.clearPenalties();
    m_s.penalties().endpointBenchVoided();
    d.transportMemory.transportDeadUntil.clear();
    m_s.penalties().persistTransportMemory();
}

// Moves the pick into the tried set and empties it through the reference, so a second call does
// nothing.
void TransportChain::burnLastChainPick() {
    QString& pick = m_s.deps().dialRecord.current.chainPick;
    if (!pick.isEmpty())
        m_s.deps().chain.current.chainTried.insert(pick);
    pick.clear();
}

// Asks whether escalating could still reach another transport. It builds quietly, as a mere
// question should not fill the connect log with refusals.
bool TransportChain::chainHasUntriedMember() {
    const SelectionDeps& d = m_s.deps();
    const QString node = d.dialRecord.current.dialedNode.isEmpty()
                             ? QStringLiteral("hk-1")
                             : d.dialRecord.current.dialedNode;
    const QString active = activeTransport();
    for (const QString& t : m_s.transportChainList()) {
        // Reality is left out because it is the base transport; realityStillACandidate answers for
        // it.
        if (t == QLatin1String("reality") || t == active || d.chain.current.chainTried.contains(t))
            continue;
        if (transportRecentlyDead(t))
            continue;
        // Both checks are needed: hysteria2 without an endpoint passes canBuildTransport and is
        // stopped only by transportEndpointReady.
        if (canBuildTransport(t, node, /*quiet=*/true) && transportEndpointReady(t, node))
            return true;
    }
    return false;
}

// An entry whose time equals now has already expired. Expired entries are erased on the way, so do
// not call this while iterating the map.
bool TransportChain::transportRecentlyDead(const QString& transport, std::optional<Millis> now) {
    auto& map = m_s.deps().transportMemory.transportDeadUntil;
    const auto it = map.find(transport);
    if (it == map.end())
        return false;
    const Millis at = now.value_or(m_s.wallNow());
    capExpiry(*it, at, EndpointPenalties::kTransportDead);
    if (*it <= at) {
        map.erase(it);
        return false;
    }
    return true;
}

bool TransportChain::transportEndpointReady(const QString& t, const QString& node) const {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    if (t == QLatin1String("reality") || t == QLatin1String("shadowsocks"))
        return true;
    if (t == QLatin1String("cdn"))
        return config.cdnEnabled();
    if (t == QLatin1String("hysteria2"))
        return config.hysteria2For(node).has_value();
    if (t == QLatin1String("tuic"))
        return config.tuicFor(node).has_value();
    if (t == QLatin1String("xhttp"))
        return config.xhttpFor(node).has_value();
    // Before a configuration has been applied, a missing webproxy entry is no evidence against it;
    // afterwards the entry is required.
    if (t == QLatin1String("webproxy"))
        return config.webproxyPublished() || !config.configApplied();
    // An unknown transport name is never ready.
    return false;
}

// Checks run from the device to the node to the engine, and the first refusal is the one logged.
// ignoreNarrowing skips only the readiness set, not the credential or endpoint checks.
bool TransportChain::canBuildTransport(const QString& t, const QString& node, bool quiet,
                                       bool ignoreNarrowing) {
    auto refuse = [this, quiet](const QString& line) {
        if (!quiet)
            m_s.log(line);
        return false;
    };
    if (t == QLatin1String("cdn"))
        return true;
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    if (isCredentialTransport(t)) {
        // Asks for the credential itself, so a suspended one still passes here.
        if (m_s.credential().isEmpty())
            return refuse(QStringLiteral("chain: %1 unavailable — no device credential yet (first "
                                         "launch); skipping")
                              .arg(t));
        if (!ignoreNarrowing) {
            const QStringList narrowed = m_s.narrowedReadyTransports();
            // An empty set means no restriction is known, not that nothing is ready.
            if (!narrowed.isEmpty() && !narrowed.contains(t))
                return refuse(QStringLiteral("chain: %1 not ready yet — this credential has not "
                                             "reached that inbound. Withheld for up to 12h from "
                                             "mint; relaunching does NOT shorten it")
                                  .arg(t));
        }
        if (t == QLatin1String("tuic") && !config.tuicFor(node))
            return refuse(
                QStringLiteral("chain: tuic unavailable — no endpoint published; skipping"));
        if (t == QLatin1String("xhttp") && !config.xhttpFor(node))
            return refuse(
                QStringLiteral("chain: xhttp unavailable — no endpoint published; skipping"));
        if (t == QLatin1String("webproxy") && !config.webproxyPublished() && config.configApplied())
            return refuse(QStringLiteral("chain: webproxy unavailable — the control plane has "
                                         "not published an endpoint; skipping"));
    }
    if (!engineCanBuild(t, config.values().xhttpApple))
        return refuse(
            QStringLiteral("chain: xhttp unavailable — xhttp_apple is off for this engine; "
                           "skipping"));
    return true;
}

bool TransportChain::engineCanBuild(const QString& transport, bool xhttpApple) {
    return transport != QLatin1String("xhttp") || xhttpApple;
}

// The explicitly recorded transport wins, then the UDP-first flag, then a non-empty CDN host.
// Reality is what remains when none of them is set.
QString TransportChain::activeTransport() const {
    const SelectionDeps& d = m_s.deps();
    const DialRecord::Dial& dial = d.dialRecord.current;
    if (!dial.dialedTransport.isEmpty())
        return dial.dialedTransport;
    if (d.chain.udpPrimaryDial)
        return QStringLiteral("hysteria2");
    if (dial.dialedCdnHost && !dial.dialedCdnHost->isEmpty())
        return QStringLiteral("cdn");
    return QStringLiteral("reality");
}

// Cdn and webproxy give an empty string, so callers must expect no address. For the rest, an
// address recorded with the dial comes before the configured one, which may have changed since.
QString TransportChain::activeEntryIp() const {
    const SelectionDeps& d = m_s.deps();
    const DialRecord::Dial& dial = d.dialRecord.current;
    const RemoteConfigService& config = d.remoteConfig;
    const QString t = activeTransport();
    if (t == QLatin1String("reality"))
        return dial.dialedEntryIp;
    if (t == QLatin1String("cdn") || t == QLatin1String("webproxy"))
        return {};
    const QString routed = dial.dialedRouteIps.value(t);
    if (!routed.isEmpty())
        return routed;
    const QString& node = dial.dialedNode;
    if (t == QLatin1String("hysteria2"))
        if (const auto c = config.hysteria2For(node))
            return c->server;
    if (t == QLatin1String("tuic"))
        if (const auto c = config.tuicFor(node))
            return c->server;
    if (t == QLatin1String("xhttp"))
        if (const auto c = config.xhttpFor(node))
            return c->server;
    if (t == QLatin1String("shadowsocks"))
        if (const auto c = config.shadowsocksFor(node))
            return c->server;
    return {};
}

// Keeps the first occurrence of an address shared by several nodes.
QStringList TransportChain::allKnownEntryIps() const {
    const EntryAddressBook& book = m_s.deps().remoteConfig.entryAddresses();
    QStringList out;
    for (const QStringList& list : book.effectiveEntryIps())
        for (const QString& ip : list)
            if (!out.contains(ip))
                out << ip;
    return out;
}

std::optional<Millis> TransportChain::lastDialled(const QString& path) {
    ChainState::Walk& walk = m_s.deps().chain.walk;
    const QString network = m_s.penalties().benchNetworkKey();
    // The memory is replaced as a whole, so a stamp from another network can never influence the
    // order on this one.
    if (walk.network != network)
        walk = {network, {}};
    const auto it = walk.lastDialled.constFind(path);
    if (it == walk.lastDialled.cend())
        return std::nullopt;
    return *it;
}

bool TransportChain::dialledOnThisNetwork() {
    (void)lastDialled(QString()); // drops a memory of another network
    return !m_s.deps().chain.walk.lastDialled.isEmpty();
}

// A path never dialled gets the smallest possible value and so sorts ahead of any stamped one.
Millis TransportChain::walkRank(const QString& path) {
    return lastDialled(path).value_or(std::numeric_limits<Millis>::min());
}

// Two servers publishing the same tuic endpoint get one key, so dialling it through one also ages
// it for the other. A transport without an endpoint is keyed by the server id, as in reality@hk-1.
QString TransportChain::memberPath(const QString& transport, const QString& server) const {
    // Servers that share a transport's endpoint share its path; the base transport's path is
    // the server's entry pool, whose addresses the entry rotator takes in turn.
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    std::optional<QString> endpoint;
    if (transport == QLatin1String("hysteria2"))
        if (const auto c = config.hysteria2For(server))
            endpoint = c->server;
    if (transport == QLatin1String("tuic"))
        if (const auto c = config.tuicFor(server))
            endpoint = c->server;
    if (transport == QLatin1String("xhttp"))
        if (const auto c = config.xhttpFor(server))
            endpoint = c->server;
    if (transport == QLatin1String("shadowsocks"))
        if (const auto c = config.shadowsocksFor(server))
            endpoint = c->server;
    return walkPath(transport, endpoint && !endpoint->isEmpty() ? *endpoint : server);
}

QString TransportChain::walkPath(const QString& transport, const QString& endpoint) {
    return transport + QLatin1Char('@') + endpoint;
}

// Keyed by the front's host alone, so a front has one stamp whichever server is dialled through
// it.
QString TransportChain::cdnFrontPath(const QString& host) {
    return walkPath(QStringLiteral("cdn"), host);
}

QString TransportChain::dialPath(const QString& transport) const {
    const DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    if (transport == QLatin1String("cdn"))
        return cdnFrontPath(dial.dialedCdnHost.value_or(QString()));
    // The endpoint noted at dial time comes first, so the key stays that of the dial even if the
    // configuration names another one by now.
    if (!dial.dialedTransportEndpoint.isEmpty())
        return walkPath(transport, dial.dialedTransportEndpoint);
    return memberPath(transport, dial.dialedNode);
}

// Stamps the path of the current dial with the wall time, replacing its earlier stamp. Without a
// node there is no dial to record.
void TransportChain::recordDial() {
    const DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    if (dial.dialedNode.isEmpty())
        return;
    // The UDP-first flag is recorded with the tunnel options, after this; the dial's chain
    // pick already names it.
    QString transport = dial.dialedTransport;
    if (transport.isEmpty() && dial.chainPick == QLatin1String("hysteria2"))
        transport = dial.chainPick;
    else if (transport.isEmpty())
        transport = dial.dialedCdnHost && !dial.dialedCdnHost->isEmpty()
                        ? QStringLiteral("cdn")
                        : QStringLiteral("reality");
    // The path is built before the lookup, and the lookup must precede the insert: a stamp put
    // under an outdated network key would be thrown away at the next question.
    const QString path = dialPath(transport);
    (void)lastDialled(path); // drops a memory of another network
    m_s.deps().chain.walk.lastDialled.insert(path, m_s.wallNow());
}

// Removing the stamp makes the path rank as never dialled, so a path that worked is not pushed
// back for having been used.
void TransportChain::forgetCarryingPath() {
    if (!m_s.deps().dialRecord.current.dialedNode.isEmpty())
        m_s.deps().chain.walk.lastDialled.remove(dialPath(activeTransport()));
}

Millis TransportChain::transportRank(const QString& transport, const QString& server) {
    if (transport != QLatin1String("cdn"))
        return walkRank(memberPath(transport, server));
    // The CDN is as fresh as its freshest front.
    const RemoteConfigValues& v = m_s.deps().remoteConfig.values();
    QStringList hosts;
    for (const CdnFront& front : v.cdnFronts)
        hosts << front.hostname;
    // Without published fronts the fallback link's host stands in, so there is at least one path
    // to rank.
    if (hosts.isEmpty())
        hosts << hostOfShareLink(v.cdnFallbackLink);
    Millis rank = std::numeric_limits<Millis>::max();
    // The smallest stamp counts: with one front dialled at 500 and another never, the CDN ranks as
    // never dialled.
    for (const QString& host : hosts)
        rank = std::min(rank, walkRank(cdnFrontPath(host)));
    return rank;
}

// Given hysteria2, tuic, xhttp with stamps 200, none and 100, the result is tuic, xhttp,
// hysteria2. If hysteria2 is the remembered transport it keeps the lead, and only the other two
// are sorted.
QStringList TransportChain::walkOrder(const QStringList& order, const QString& server,
                                      const QString& remembered) {
    QStringList out = order;
    // A remembered transport is protected only when it already leads; elsewhere in the list it is
    // sorted like the rest.
    const auto from = !out.isEmpty() && !remembered.isEmpty() && out.first() == remembered
                          ? out.begin() + 1
                          : out.begin();
    // Ranks are taken once before sorting, which keeps the comparisons consistent and spares
    // repeated lookups.
    QMap<QString, Millis> rank;
    for (const QString& t : out)
        rank.insert(t, transportRank(t, server));
    // Stability matters: members with equal ranks, such as several never dialled, keep the order
    // of the chain.
    std::stable_sort(from, out.end(), [&rank](const QString& a, const QString& b) {
        return rank.value(a) < rank.value(b);
    });
    return out;
}

// Reality drops out when tried in this episode or while its dead time runs; this does not ask
// whether its addresses are benched.
bool TransportChain::realityStillACandidate() {
    const QString reality = QStringLiteral("reality");
    return !m_s.deps().chain.current.chainTried.contains(reality) &&
           !transportRecentlyDead(reality);
}

} // namespace velk
