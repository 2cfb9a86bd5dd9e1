/*
 * Builds the server list shown to the user and picks a server automatically by racing TCP
 * connects. The picker takes the ids of that list, keeps those with live addresses as candidates,
 * and may settle on a lone candidate or the sticky last good server without probing. Otherwise it
 * expands groups into members and starts one probe coroutine per server, all writing to a shared
 * Race. The waiting side is bounded by a timer, so the Race is held by shared pointer and can
 * outlive the wait. If nobody answered, the choice falls back on spare addresses and then on dial
 * history.
 */
#include "core/selection/best_server.h"

#include "core/async/completion.h"
#include "core/async/tasks.h"
#include "core/model/server_model.h"
#include "core/net/http.h"
#include "core/remote_config/remote_config.h"
#include "core/selection/selection.h"
#include "core/state/transport_memory.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace velk {

namespace {

struct Placeholder {
    const char* id;
    const char* flag;
    const char* city;
    // Also used by defaultPing for a configured server with this id that reports no latency of its
    // own.
    int ping;
};

constexpr Placeholder kPlaceholders[] = {
    {"hk-1", "🇭🇰", "Hong Kong", 250},
    {"mr-1", "🇫🇷", "Marseille", 70},
    {"ft-1", "🇩🇪", "Frankfurt", 100},
};

// One race over every server: among the servers whose direct path was dialled least
// recently on this network (never first), the fastest first connect wins. Probes that
// finish after the race stopped waiting still write here, harmlessly.
struct Race {
    // Still unset after the race when no probe connected; the fallbacks in pickBestNodeId depend
    // on that.
    std::optional<QString> bestId;
    Millis bestRank = std::numeric_limits<Millis>::max();
    Millis bestMs = std::numeric_limits<Millis>::max();
    // Probes still running. It must hold the full count before the first probe starts, because a
    // probe without addresses finishes at once and would otherwise bring the count to zero early.
    int pending = 0;
    Completion<bool> allDone;
};

// Arguments are taken by value because the caller drops the task and moves on; a reference into
// its plan list could dangle after the first suspension.
QCoro::Task<void> probeServer(std::shared_ptr<Race> race, NetworkSeam* network, LivenessToken alive,
                              QString id, Millis rank, QStringList addresses) {
    for (const QString& address : addresses) {
        auto ping = tcpPingTwice(network, alive, address, BestServer::kConnectTimeout);
        const auto ms = co_await std::move(ping);
        if (!ms)
            continue;
        // Rank decides before time: rank 0 at 300 ms replaces rank 5 at 40 ms, while at equal rank
        // 40 ms beats 300 ms. An answer that does not improve on the best leaves the loop running,
        // so the server's next address still gets a try.
        if (rank < race->bestRank || (rank == race->bestRank && *ms < race->bestMs)) {
            race->bestRank = rank;
            race->bestMs = *ms;
            race->bestId = id;
            break;
        }
    }
    if (--race->pending == 0)
        race->allDone.complete(true);
}

} // namespace

QCoro::Task<std::optional<Millis>> tcpPingTwice(NetworkSeam* network, LivenessToken alive,
                                                QString address, Millis connectTimeout) {
    std::optional<Millis> best;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Checked before each attempt, so an owner that went away during the first one prevents
        // the second. A time already measured is still returned.
        if (!network || !alive)
            co_return best;
        auto timing =
            network->tcpConnectTime(ConnectTarget{address, BestServer::kProbePort}, connectTimeout);
        const auto result = co_await std::move(timing);
        if (result && (!best || *result < *best))
            best = *result;
    }
    co_return best;
}

int defaultPing(const QString& nodeId) {
    for (const Placeholder& p : kPlaceholders)
        if (nodeId == QLatin1String(p.id))
            return p.ping;
    return 100;
}

// A group appears at the position of its first member and takes that server's flag, with the
// region name in place of the city.
QList<ServerNode> serverList(const RemoteConfigService& config) {
    QList<ServerNode> out;
    const QList<RemoteServer>& servers = config.servers();
    if (servers.isEmpty()) {
        for (const Placeholder& p : kPlaceholders)
            out << ServerNode{QString::fromUtf8(p.id),
                              QString::fromUtf8(p.flag),
                              QString::fromUtf8(p.city),
                              {},
                              p.ping};
        return out;
    }
    auto pingOf = [](const RemoteServer& s) {
        // A ping below 1 counts as missing: 0 on "mr-1" becomes 70, and on an id without a
        // placeholder 100.
        return s.ping >= 1 ? s.ping : defaultPing(s.id);
    };
    QSet<QString> groups;
    for (const RemoteServer& server : servers) {
        if (server.regionGroup.isEmpty()) {
            out << ServerNode{server.id, server.flag, server.city, server.cityI18n, pingOf(server)};
            continue;
        }
        const QString groupId = RemoteConfigService::groupIdForRegion(server.regionGroup);
        if (groups.contains(groupId))
            continue;
        groups.insert(groupId);
        // The group shows its fastest member's ping. The current server is itself a member, so the
        // starting maximum is always replaced.
        int best = std::numeric_limits<int>::max();
        for (const RemoteServer& member : config.groupMembersServers(groupId))
            best = std::min(best, pingOf(member));
        out << ServerNode{groupId, server.flag, server.regionGroup, {}, best};
    }
    return out;
}

// For a group, joins the live addresses of its members in member order by calling itself with each
// member id.
QStringList BestServer::liveOf(const QString& id, bool spares) {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    const QStringList members = config.groupMembers(id);
    if (!members.isEmpty()) {
        QStringList out;
        for (const QString& member : members)
            out << liveOf(member, spares);
        return out;
    }
    QStringList live = m_s.liveIps(m_s.resolveEntryPool(id));
    const auto& pool = config.entryAddresses().entryPool();
    // Without spares, only addresses listed in the served pool remain. An empty pool map turns the
    // filter off, but once the map has entries, a node missing from it keeps no address.
    if (!spares && !pool.isEmpty()) {
        const QStringList listed = pool.value(id);
        live.removeIf([&listed](const QString& ip) { return !listed.contains(ip); });
    }
    return live;
}

// Turns a group id into one member, preferring the server to stay on while it is dialable, so that
// a repeated choice does not switch servers needlessly. A plain server id, or a group without a
// dialable member, comes back unchanged.
QString BestServer::concrete(const QString& id, const std::optional<QString>& stay) {
    const QStringList members =
        m_s.resolution().dialableGroupMembers(m_s.deps().remoteConfig.groupMembers(id));
    if (members.isEmpty())
        return id;
    if (stay && members.contains(*stay))
        return *stay;
    return m_s.rotator().pick(id, members);
}

QCoro::Task<std::optional<Millis>> BestServer::tcpPingMs(QString address) {
    co_return co_await tcpPingTwice(m_s.deps().network, m_s.liveness(), std::move(address),
                                    kConnectTimeout);
}

// The stay argument matters only where the result goes through concrete; a race winner or the
// sticky last good server is returned regardless of it.
QCoro::Task<std::optional<QString>> BestServer::pickBestNodeId(std::optional<QString> stay) {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    QStringList ids;
    for (const ServerNode& node : serverList(config))
        ids << node.id;
    if (ids.isEmpty())
        co_return std::nullopt;

    bool noPrimary = false;
    QStringList candidates;
    for (const QString& id : ids)
        if (!liveOf(id).isEmpty())
            candidates << id;
    // Spares count only when no entry has a primary address. The flag is carried into the later
    // liveOf calls, so the sticky check and the probes use the same kind of address.
    if (candidates.isEmpty()) {
        noPrimary = true;
        for (const QString& id : ids)
            if (!liveOf(id, true).isEmpty())
                candidates << id;
    }
    if (candidates.size() == 1)
        co_return concrete(candidates.first(), stay);
    if (candidates.isEmpty())
        co_return std::nullopt;

    const auto& lastGood = m_s.deps().transportMemory.lastGoodNode;
    // The last good server may be a group member, which the folded list does not contain, hence
    // the second lookup by server id. It must also still have a live address.
    if (m_s.stickyLastGoodEnabled() && lastGood && !lastGood->isEmpty() &&
        (ids.contains(*lastGood) || config.serverFor(*lastGood)) &&
        !liveOf(*lastGood, noPrimary).isEmpty())
        co_return *lastGood;

    QStringList expanded;
    for (const QString& id : ids) {
        const QStringList members = config.groupMembers(id);
        expanded << (members.isEmpty() ? QStringList{id} : members);
    }
    auto race = std::make_shared<Race>();
    race->pending = int(expanded.size());
    struct Plan {
        QString id;
        Millis rank;
        QStringList addresses;
    };
    // Ranks and addresses are all gathered before the first probe starts.
    QList<Plan> plans;
    for (const QString& id : expanded)
        plans.append({id, directPathRank(id), liveOf(id, noPrimary).mid(0, kAddressesPerServer)});
    const LivenessToken alive = m_s.liveness();
    for (const Plan& plan : plans)
        probeServer(race, m_s.deps().network, alive, plan.id, plan.rank, plan.addresses);
    // The probes can all finish without suspending, in which case no timer is needed. Otherwise
    // the budget ends the wait: three silent addresses, tried twice at 2000 ms each, could take 12
    // seconds against a budget of 4000 ms.
    if (!race->allDone.isCompleted()) {
        Timer budget(m_s.deps().scheduler);
        budget.start(kRaceBudget, [guard = detail::abandonUnlessCompleted(race->allDone)] {
            guard->done().complete(false);
        });
        co_await race->allDone;
    }
    // The owner may have gone during the wait, so this check has to come before any further use of
    // members or the configuration.
    if (!alive)
        co_return std::nullopt;

    // Nobody answered although primary addresses exist. If some server also has a live spare, the
    // first listed entry with a live primary is taken, without consulting dial history.
    if (!race->bestId && !noPrimary) {
        bool spareSeen = false;
        for (const QString& id : expanded) {
            for (const QString& ip : liveOf(id, true))
                if (config.servedAsSpare(id, ip)) {
                    spareSeen = true;
                    break;
                }
            if (spareSeen)
                break;
        }
        if (spareSeen)
            for (const QString& id : ids)
                if (!liveOf(id).isEmpty())
                    co_return concrete(id, stay);
    }
    if (!race->bestId)
        co_return leastRecentlyDialled(candidates, stay);
    co_return race->bestId;
}

Millis BestServer::directPathRank(const QString& id) {
    const QStringList members = m_s.deps().remoteConfig.groupMembers(id);
    Millis rank = std::numeric_limits<Millis>::max();
    for (const QString& server : members.isEmpty() ? QStringList{id} : members)
        rank = std::min(
            rank, m_s.chain().walkRank(m_s.chain().memberPath(QStringLiteral("reality"), server)));
    return rank;
}

std::optional<QString> BestServer::leastRecentlyDialled(const QStringList& candidates,
                                                        const std::optional<QString>& stay) {
    // A race nobody answered says nothing about speed. Before anything was dialled here the
    // answer stays none (the dial takes the default server); after that, the walk moves on.
    if (!m_s.chain().dialledOnThisNetwork())
        return std::nullopt;
    std::optional<QString> best;
    Millis bestRank = std::numeric_limits<Millis>::max();
    for (const QString& id : candidates) {
        const Millis rank = directPathRank(id);
        // The strict comparison keeps the earlier candidate on a tie, and the test for an unset
        // best accepts the first one even at the maximum rank.
        if (!best || rank < bestRank) {
            best = id;
            bestRank = rank;
        }
    }
    if (!best)
        return std::nullopt;
    return concrete(*best, stay);
}

} // namespace velk
