#include "core/engine/failover_group.h"

#include "core/log/connect_log.h"
#include "core/state/group_trace.h"

#include <algorithm>

namespace velk {

using Json = nlohmann::ordered_json;

namespace {

QString textAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

QString nestedText(const Json& object, const char* outer, const char* inner) {
    const auto it = object.find(outer);
    return it != object.end() && it->is_object() ? textAt(*it, inner) : QString();
}

QString portText(const Json& object) {
    const auto it = object.find("server_port");
    if (it == object.end())
        return QStringLiteral("?");
    return it->is_number_integer() ? QString::number(it->get<long long>())
                                   : QString::fromStdString(it->dump());
}

bool isRealityLink(const ParsedShareLink& link) {
    return link.hasRealitySecurity() && link.transport != QLatin1String("ws") &&
           !link.server.isEmpty();
}

} // namespace

FailoverGroup::FailoverGroup(Transport primaryKind, TransportBudget budget)
    : m_primaryKind(primaryKind)
    , m_budget(std::move(budget)) {}

QString FailoverGroup::memberKey(const Json& outbound) {
    return QStringList{textAt(outbound, "type"), textAt(outbound, "server"), portText(outbound),
                       nestedText(outbound, "tls", "server_name"),
                       nestedText(outbound, "transport", "path")}
        .join(QLatin1Char('|'));
}

bool FailoverGroup::addMember(Json outbound, Transport kind) {
    if (size() >= kMaxMembers)
        return false;
    const QString key = memberKey(outbound);
    if (m_seenKeys.contains(key))
        return false;
    m_seenKeys.insert(key);
    m_members.push_back(std::move(outbound));
    m_kinds.insert(kind);
    return true;
}

void FailoverGroup::emit(Transport kind, const QString& tagBase, const QStringList& addresses,
                         const std::function<Json(const QString& tag)>& builder) {
    const int start = kind == m_primaryKind ? 1 : 0;
    const int end = m_budget.value(transportName(kind));
    for (int i = start; i < end; ++i) {
        if (i == 0) {
            addMember(builder(tagBase), kind);
            continue;
        }
        if (i >= addresses.size())
            break;
        Json member = builder(tagBase + QLatin1Char('-') + QString::number(i));
        member["server"] = utf8(addresses.at(i));
        addMember(std::move(member), kind);
    }
}

QStringList priorityTransports(const QString& node, const QList<LiveRoute>& liveRoutes,
                               const QStringList& transportChain) {
    QStringList out;
    for (const LiveRoute& route : liveRoutes)
        if (route.serverId == node && !out.contains(route.transport))
            out << route.transport;
    for (const QString& transport : transportChain)
        if (!out.contains(transport))
            out << transport;
    return out;
}

std::optional<QString> groupCollapsedOnOneAddress(const std::vector<Json>& members) {
    if (members.size() < 2)
        return std::nullopt;
    QSet<QString> servers;
    for (const Json& member : members) {
        const QString server = textAt(member, "server");
        if (!server.isEmpty())
            servers.insert(server);
    }
    if (servers.size() != 1)
        return std::nullopt;
    return *servers.begin();
}

int selectorIntervalSeconds(int healthIntervalS, int memberCount) {
    return std::min(std::max(healthIntervalS, 5 * memberCount), 60);
}

namespace {

// One assembly, in the order of its steps.
class Assembly {
public:
    explicit Assembly(const GroupInputs& in)
        : m_in(in)
        , m_b(in.builders)
        , m_options(in.builders.options())
        , m_group(in.primaryKind) {}

    void run(Json& outbounds, GroupTrace& trace, ConnectLog& log);

private:
    QStringList endpointOrder(const QString& node, Transport transport) const {
        return m_b.lookups().endpointOrder(node, transportName(transport), m_options.deviceUuid);
    }
    void raise(TransportBudget& wants, Transport kind, int n) const {
        if (n > wants.value(transportName(kind)))
            wants.set(transportName(kind), n);
    }
    QList<ParsedShareLink> realityLinks() const;
    void writeLog(ConnectLog& log) const;

    const GroupInputs& m_in;
    const OutboundBuilders& m_b;
    const TunnelOptions& m_options;
    FailoverGroup m_group;
};

QList<ParsedShareLink> Assembly::realityLinks() const {
    QList<ParsedShareLink> links;
    if (isRealityLink(m_in.link))
        links << m_in.link;
    for (const ParsedShareLink& link : m_in.failoverLinks)
        if (isRealityLink(link))
            links << link;
    if (!m_in.realityPrimary || links.size() < 2)
        return links;
    // The dial's own link stays first; the others follow the device's reality order.
    const QStringList order = endpointOrder(m_b.node(), Transport::Reality);
    const auto position = [&order](const ParsedShareLink& link) {
        const qsizetype at = order.indexOf(link.server);
        return at < 0 ? order.size() : at;
    };
    std::stable_sort(links.begin() + 1, links.end(),
                     [&position](const ParsedShareLink& a, const ParsedShareLink& b) {
                         return position(a) < position(b);
                     });
    return links;
}

void Assembly::run(Json& outbounds, GroupTrace& trace, ConnectLog& log) {
    const QList<ParsedShareLink> reality = realityLinks();
    const bool deviceUser = !m_options.deviceUuid.isEmpty();
    const bool groupBlocks = m_in.groupSwitch && deviceUser;
    const QString& node = m_b.node();
    const EngineLookups& lookups = m_b.lookups();

    const auto ss = groupBlocks ? lookups.shadowsocksFor(node) : std::nullopt;
    const auto hy2 = groupBlocks ? lookups.hysteria2For(node) : std::nullopt;
    const auto tuic = groupBlocks ? lookups.tuicFor(node) : std::nullopt;
    const auto xhttp = groupBlocks && m_in.xhttpApple ? lookups.xhttpFor(node) : std::nullopt;
    QString cdnLink = m_in.groupSwitch ? m_options.cdnGroupLink : QString();

    const QStringList ssOrder =
        endpointOrder(m_b.poolNodeFor(ss ? ss->server : QString()), Transport::Shadowsocks);
    const QStringList hy2Order =
        endpointOrder(m_b.poolNodeFor(hy2 ? hy2->server : QString()), Transport::Hysteria2);
    const QStringList tuicOrder =
        endpointOrder(m_b.poolNodeFor(tuic ? tuic->server : QString()), Transport::Tuic);
    const QStringList xhttpOrder =
        endpointOrder(m_b.poolNodeFor(xhttp ? xhttp->server : QString()), Transport::Xhttp);
    const QString primaryName = transportName(m_in.primaryKind);
    const QString realityName = transportName(Transport::Reality);
    const QString cdnName = transportName(Transport::Cdn);

    // Wants: how many members each transport would like.
    TransportBudget wants{{primaryName, 1}};
    const bool realityExtra =
        m_in.healthFailover && !reality.isEmpty() &&
        (m_options.realityCandidate ||
         (m_options.protocol == QLatin1String("udp") && m_options.forcedTransport.isEmpty()));
    if (m_in.realityPrimary || realityExtra)
        raise(wants, Transport::Reality, static_cast<int>(reality.size()));
    if (!cdnLink.isEmpty())
        raise(wants, Transport::Cdn, m_in.primaryKind == Transport::Cdn ? 2 : 1);
    const auto web = lookups.webproxyFor(m_b.poolNodeFor(m_in.link.server));
    const bool webUsable = web && !web->sni.isEmpty() && !m_b.uuid().isEmpty();
    if (webUsable && m_in.webproxyPublished)
        raise(wants, Transport::Webproxy, std::max(static_cast<int>(web->connectIps.size()), 1));
    const bool ssUsable = ss && !ss->server.isEmpty();
    const bool hy2Usable = hy2 && !hy2->server.isEmpty() && !hy2->certificate.isEmpty();
    const bool tuicUsable = tuic && !tuic->server.isEmpty();
    const bool xhttpUsable = xhttp && !xhttp->server.isEmpty();
    if (ssUsable)
        raise(wants, Transport::Shadowsocks, std::max(static_cast<int>(ssOrder.size()), 1));
    if (hy2Usable)
        raise(wants, Transport::Hysteria2, std::max(static_cast<int>(hy2Order.size()), 1));
    if (tuicUsable)
        raise(wants, Transport::Tuic, std::max(static_cast<int>(tuicOrder.size()), 1));
    if (xhttpUsable)
        raise(wants, Transport::Xhttp, std::max(static_cast<int>(xhttpOrder.size()), 1));

    const TransportBudget budget =
        planGroupBudget(wants, TransportBudget{{primaryName, 1}},
                        priorityTransports(node, m_in.liveRoutes, m_in.transportChain));
    m_group.setBudget(budget);

    // First members: the reality links, or the primary's copy and the reality extras.
    if (m_in.realityPrimary) {
        const int count = budget.contains(realityName) ? budget.value(realityName) : 1;
        for (int i = 0; i < count && i < reality.size(); ++i)
            m_group.addMember(
                vlessOutbound(reality.at(i),
                              QStringLiteral("proxy-") + QString::number(m_group.size()),
                              m_in.tlsFragment),
                Transport::Reality);
    } else {
        Json copy = m_in.primary;
        copy["tag"] = "proxy-0";
        m_group.addMember(std::move(copy), m_in.primaryKind);
        if (realityExtra) {
            int count = budget.value(realityName);
            if (m_in.primaryKind == Transport::Reality)
                --count;
            for (int i = 0; i < count && i < reality.size(); ++i) {
                const QString tag = i == 0 ? QStringLiteral("proxy-tcp")
                                           : QStringLiteral("proxy-tcp-") + QString::number(i);
                m_group.addMember(vlessOutbound(reality.at(i), tag, m_in.tlsFragment),
                                  Transport::Reality);
            }
        }
    }

    if (m_in.groupSwitch) {
        // The CDN member.
        if (budget.value(cdnName) - (m_in.primaryKind == Transport::Cdn ? 1 : 0) < 1)
            cdnLink.clear();
        if (!cdnLink.isEmpty()) {
            const auto parsed = parseShareLink(cdnLink);
            if (parsed && !parsed->server.isEmpty()) {
                Json member = vlessOutbound(*parsed, QStringLiteral("proxy-cdn"), m_in.tlsFragment);
                const auto primaryTls = m_in.primary.find("tls");
                const bool sameFront = primaryTls != m_in.primary.end() &&
                                       primaryTls->is_object() &&
                                       nestedText(m_in.primary, "tls", "server_name") ==
                                           nestedText(member, "tls", "server_name");
                if (!m_in.echConfig.isEmpty() && sameFront && !parsed->hasRealitySecurity() &&
                    parsed->transport == QLatin1String("ws"))
                    member["tls"]["ech"] = echObject(m_in.echConfig);
                m_group.addMember(std::move(member), Transport::Cdn);
            }
        }

        // The transport members; those not ready yet only fill a group that has fewer than 2.
        if (deviceUser) {
            struct Candidate {
                Transport kind;
                std::function<void()> run;
            };
            std::vector<Candidate> candidates;
            if (ssUsable)
                candidates.push_back(
                    {Transport::Shadowsocks, [&] {
                         m_group.emit(Transport::Shadowsocks, QStringLiteral("proxy-ss"), ssOrder,
                                      [&](const QString& tag) { return m_b.ssOut(*ss, tag); });
                     }});
            if (hy2Usable)
                candidates.push_back(
                    {Transport::Hysteria2, [&] {
                         m_group.emit(Transport::Hysteria2, QStringLiteral("proxy-hy2"), hy2Order,
                                      [&](const QString& tag) { return m_b.hy2Out(*hy2, tag); });
                     }});
            if (tuicUsable)
                candidates.push_back(
                    {Transport::Tuic, [&] {
                         m_group.emit(Transport::Tuic, QStringLiteral("proxy-tuic"), tuicOrder,
                                      [&](const QString& tag) { return m_b.tuicOut(*tuic, tag); });
                     }});
            if (xhttpUsable)
                candidates.push_back({Transport::Xhttp, [&] {
                                          m_group.emit(Transport::Xhttp,
                                                       QStringLiteral("proxy-xhttp"), xhttpOrder,
                                                       [&](const QString& tag) {
                                                           return m_b.xhttpOut(*xhttp, tag);
                                                       });
                                      }});
            if (webUsable)
                candidates.push_back({Transport::Webproxy, [&] {
                                          m_group.emit(Transport::Webproxy,
                                                       QStringLiteral("proxy-webproxy"),
                                                       web->connectIps, [&](const QString& tag) {
                                                           return m_b.webproxyOut(*web, tag);
                                                       });
                                      }});
            std::vector<const Candidate*> deferred;
            for (const Candidate& candidate : candidates) {
                if (m_options.readyTransports.isEmpty() ||
                    m_options.readyTransports.contains(transportName(candidate.kind)))
                    candidate.run();
                else
                    deferred.push_back(&candidate);
            }
            for (const Candidate* candidate : deferred) {
                if (m_group.size() >= 2)
                    break;
                candidate->run();
            }
        }
    }

    writeLog(log);

    QMap<QString, int> traced;
    if (m_group.size() < 2) {
        traced.insert(primaryName, 1);
    } else {
        for (Transport kind : m_group.memberKinds())
            traced.insert(transportName(kind), 1);
    }
    trace.record(traced);

    if (m_group.size() < 2)
        return;
    Json tags = Json::array();
    for (const Json& member : m_group.members())
        tags.push_back(member.at("tag"));
    Json selector = Json::object();
    selector["type"] = "urltest";
    selector["tag"] = "proxy";
    selector["outbounds"] = std::move(tags);
    selector["url"] = utf8(m_in.healthProbeUrl);
    selector["interval"] =
        std::to_string(selectorIntervalSeconds(m_in.healthIntervalS, m_group.size())) + "s";
    selector["tolerance"] = 300;
    selector["idle_timeout"] = "30m";
    selector["interrupt_exist_connections"] = true;

    Json list = Json::array();
    list.push_back(std::move(selector));
    for (const Json& member : m_group.members())
        list.push_back(member);
    list.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    outbounds = std::move(list);
}

void Assembly::writeLog(ConnectLog& log) const {
    const QString& node = m_b.node();
    const qsizetype pool = m_b.lookups().endpointPoolFor(node).size();
    QStringList listed;
    for (const Json& member : m_group.members())
        listed << textAt(member, "tag") + QLatin1Char('@') + textAt(member, "server") +
                      QLatin1Char(':') + portText(member);
    log.add(QStringLiteral("endpoints: node=") + (node.isEmpty() ? QStringLiteral("-") : node) +
            QStringLiteral(" pool=") + QString::number(pool) + QLatin1Char(' ') +
            (pool == 1 ? QStringLiteral("shared (pool=1) ") : QString()) +
            QStringLiteral("members=") + QString::number(m_group.size()) + QLatin1Char('/') +
            QString::number(FailoverGroup::kMaxMembers) + QLatin1Char(' ') +
            listed.join(QLatin1Char(' ')));
    if (const auto address = groupCollapsedOnOneAddress(m_group.members()))
        log.add(QStringLiteral("group: ") + QString::number(m_group.size()) +
                QStringLiteral(" members but ONE address (") + *address +
                QStringLiteral(") — the engine can re-test them and has nowhere to move to. "
                               "Only a rebuild can leave this address."));
}

} // namespace

void assembleFailoverGroup(const GroupInputs& in, Json& outbounds, GroupTrace& trace,
                           ConnectLog& log) {
    Assembly(in).run(outbounds, trace, log);
}

} // namespace velk
