#pragma once

#include "core/engine/outbound_builders.h"
#include "core/links/endpoint_assignment.h"
#include "core/model/server_model.h"
#include "core/model/transport.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

// The engine-side failover group: up to eight outbounds of different transports and entry
// addresses under one latency-testing selector that takes over the tag "proxy", so the
// engine moves off a member that stops answering without a rebuild.
namespace velk {

class ConnectLog;
class GroupTrace;

// The members of one assembly, in order, without duplicates.
class FailoverGroup {
public:
    static constexpr int kMaxMembers = 8;

    FailoverGroup(Transport primaryKind, TransportBudget budget = {});

    // Type, server, port, TLS server name and transport path joined with "|".
    static QString memberKey(const nlohmann::ordered_json& outbound);

    // Refused (false) when the group is full or a member with the same key is present.
    bool addMember(nlohmann::ordered_json outbound, Transport kind);
    // The members of one transport: its budget, the first at the builder's own entry,
    // the others at the following addresses of the list. The primary's transport starts
    // at its second member ("proxy-0" is the primary's copy).
    void emit(Transport kind, const QString& tagBase, const QStringList& addresses,
              const std::function<nlohmann::ordered_json(const QString& tag)>& builder);

    void setBudget(TransportBudget budget) { m_budget = std::move(budget); }
    const TransportBudget& budget() const { return m_budget; }
    const std::vector<nlohmann::ordered_json>& members() const { return m_members; }
    const QSet<Transport>& memberKinds() const { return m_kinds; }
    int size() const { return static_cast<int>(m_members.size()); }

private:
    Transport m_primaryKind;
    TransportBudget m_budget;
    std::vector<nlohmann::ordered_json> m_members;
    QSet<QString> m_seenKeys;
    QSet<Transport> m_kinds;
};

// What the assembly reads besides the builders (values of the document build).
struct GroupInputs {
    const ParsedShareLink& link;
    const QList<ParsedShareLink>& failoverLinks;
    const OutboundBuilders& builders;
    const nlohmann::ordered_json& primary;
    Transport primaryKind = Transport::Reality;
    bool realityPrimary = false;
    bool groupSwitch = false;
    bool healthFailover = false;
    bool xhttpApple = false;
    bool webproxyPublished = false;
    bool tlsFragment = false;
    QString echConfig;
    int healthIntervalS = 5;
    QString healthProbeUrl;
    const QList<LiveRoute>& liveRoutes;
    const QStringList& transportChain;
};

// The transports of the node's live routes, then the transport chain's others: names as the
// configuration gave them.
QStringList priorityTransports(const QString& node, const QList<LiveRoute>& liveRoutes,
                               const QStringList& transportChain);
// With 2 or more members that all dial one address: that address.
std::optional<QString>
groupCollapsedOnOneAddress(const std::vector<nlohmann::ordered_json>& members);
// The selector's test interval: the health interval, at least 5 s per member, at most 60 s.
int selectorIntervalSeconds(int healthIntervalS, int memberCount);

// Assembles the group of an unpinned dial without mux carrier. With 2 or more members the
// outbounds become [selector, members, direct]; otherwise they stay. Records the group's
// transports in the trace and writes the "endpoints:" (and "group:") lines.
void assembleFailoverGroup(const GroupInputs& in, nlohmann::ordered_json& outbounds,
                           GroupTrace& trace, ConnectLog& log);

} // namespace velk
