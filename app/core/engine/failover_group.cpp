/*
 * Expands one dial into a group of alternative outbounds that a sing-box "urltest" selector
 * switches between. Assembly looks up which transports are usable, states how many members each
 * would like, has that cut down to a budget, and then adds members in a fixed order. FailoverGroup
 * enforces the size limit and drops duplicates as they arrive, so earlier additions win. With two
 * or more members the selector takes over the tag "proxy" and the outbound list is replaced; with
 * fewer, the caller's list stays as it was. The log and the trace are written in both cases.
 */
#include "core/engine/failover_group.h"

#include "core/log/connect_log.h"
#include "core/state/group_trace.h"

#include <algorithm>

namespace velk {

using Json = nlohmann::ordered_json;

namespace {

// Gives empty text both for an absent key and for a value that is not a string, so callers can
// compare or join fields without checking first.
QString textAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

QString nestedText(const Json& object, const char* outer, const char* inner) {
    const auto it = object.find(outer);
    return it != object.end() && it->is_object() ? textAt(*it, inner) : QString();
}

// Takes part in both the log line and the duplicate key. A port that is not an integer is shown as
// its JSON text instead of being dropped.
QString portText(const Json& object) {
    const auto it = object.find("server_port");
    if (it == object.end())
        return QStringLiteral("?");
    return it->is_number_integer() ? QString::number(it->get<long long>())
                                   : QString::fromStdString(it->dump());
}

// A link over "ws" is left out even when it has reality security, which matches how the primary's
// kind is chosen in buildSingBoxConfig.
bool isRealityLink(const ParsedShareLink& link) {
    return link.hasRealitySecurity() && link.transport != QLatin1String("ws") &&
           !link.server.isEmpty();
}

} // namespace

FailoverGroup::FailoverGroup(Transport primaryKind, TransportBudget budget)
    : m_primaryKind(primaryKind)
    , m_budget(std::move(budget)) {}

// The key has the form "vless|host|443|name|", with an empty last field when there is no path. The
// tag is left out on purpose: two outbounds to the same destination under different tags are one
// member. Credentials are left out too, so outbounds that differ just in those also count as
// duplicates.
QString FailoverGroup::memberKey(const Json& outbound) {
    return QStringList{textAt(outbound, "type"), textAt(outbound, "server"), portText(outbound),
                       nestedText(outbound, "tls", "server_name"),
                       nestedText(outbound, "transport", "path")}
        .join(QLatin1Char('|'));
}

// Returns false for a full group and for a duplicate, and changes nothing then. The kind is noted
// after both checks, so memberKinds lists just the transports that really got in.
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

// Slot 0 keeps the server the builder sets, and slot i takes addresses[i], so the first address is
// not read. With a budget of 3, base "proxy-ss" and addresses a, b, c, the members are "proxy-ss"
// on the builder's server, "proxy-ss-1" on b and "proxy-ss-2" on c.
void FailoverGroup::emit(Transport kind, const QString& tagBase, const QStringList& addresses,
                         const std::function<Json(const QString& tag)>& builder) {
    // The primary's own copy already fills slot 0 of its transport. With a budget of 3 it
    // therefore gets two more members here.
    const int start = kind == m_primaryKind ? 1 : 0;
    const int end = m_budget.value(transportName(kind));
    for (int i = start; i < end; ++i) {
        if (i == 0) {
            addMember(builder(tagBase), kind);
            continue;
        }
        // Tested after slot 0 was handled, so a transport without listed addresses can still
        // contribute one member.
        if (i >= addresses.size())
            break;
        Json member = builder(tagBase + QLatin1Char('-') + QString::number(i));
        member["server"] = utf8(addresses.at(i));
        // A member refused as a duplicate is not made up for: the loop counts slots, so the
        // transport ends up with fewer members than its budget.
        addMember(std::move(member), kind);
    }
}

// Live routes of this node come first, then the general chain, and a repeated name keeps its first
// place. A live route "tuic" with the chain "reality", "tuic" gives "tuic", "reality".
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

// Compares the server texts as written, so a host name and its own IP address count as two.
// Members without a server text are ignored, and a single member does not count as collapsed.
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

// Allows about five seconds per member, so larger groups are probed less often, with a ceiling of
// 60. An interval of 5 with 4 members gives 20, an interval of 30 with 4 members stays 30, and 13
// members would need 65 and get 60.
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
    // Raises a want but does not lower it, so the one member reserved for the primary's transport
    // survives a smaller request.
    void raise(TransportBudget& wants, Transport kind, int n) const {
        if (n > wants.value(transportName(kind)))
            wants.set(transportName(kind), n);
    }
    QList<ParsedShareLink> realityLinks() const;
    void lookUpBlocksForDeviceUsers();
    TransportBudget wantsOfEveryUsableTransport() const;
    TransportBudget budgetByPriority(const TransportBudget& wants) const;
    void addRealityLinksOrPrimaryCopyWithExtras();
    void addCdnMemberWithinBudget();
    void addTransportMembersReadyOnesFirst();
    void writeLog(ConnectLog& log) const;
    QMap<QString, int> tracedTransports() const;
    Json urltestSelectorOverMembers() const;

    // References to the caller's data, not copies: the inputs must outlive the assembly.
    const GroupInputs& m_in;
    const OutboundBuilders& m_b;
    const TunnelOptions& m_options;
    FailoverGroup m_group;

    // What run() looks up before it adds members.
    QList<ParsedShareLink> m_reality;
    bool m_deviceUser = false;
    bool m_realityExtra = false;
    // Cleared again when the budget has no room for it, so empty means that no CDN member is
    // added.
    QString m_cdnLink;
    std::optional<ShadowsocksConfig> m_ss;
    std::optional<Hysteria2Config> m_hy2;
    std::optional<TuicConfig> m_tuic;
    std::optional<XhttpConfig> m_xhttp;
    std::optional<WebproxyConfig> m_web;
    // Address lists passed to emit, where entry 0 stands for the block's own server.
    QStringList m_ssOrder;
    QStringList m_hy2Order;
    QStringList m_tuicOrder;
    QStringList m_xhttpOrder;
    // Each flag implies that its optional block holds a value. The wants and the candidate
    // builders dereference the blocks on the strength of these flags alone.
    bool m_ssUsable = false;
    bool m_hy2Usable = false;
    bool m_tuicUsable = false;
    bool m_xhttpUsable = false;
    bool m_webUsable = false;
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
    // Servers missing from the order rank behind the known ones, and the stable sort keeps their
    // given sequence. With the order b, c and the links a, x, c, b, the result is a, b, c, x.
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

// The sequence is fixed: the wants need the look-ups, and the budget has to be set before any
// member is added because emit and the reality and CDN steps read it.
void Assembly::run(Json& outbounds, GroupTrace& trace, ConnectLog& log) {
    lookUpBlocksForDeviceUsers();
    m_group.setBudget(budgetByPriority(wantsOfEveryUsableTransport()));
    addRealityLinksOrPrimaryCopyWithExtras();
    if (m_in.groupSwitch) {
        addCdnMemberWithinBudget();
        if (m_deviceUser)
            addTransportMembersReadyOnesFirst();
    }
    writeLog(log);
    trace.record(tracedTransports());
    // A lone member offers nothing to switch to. The caller's outbounds, with the primary under
    // the tag "proxy", are then used unchanged.
    if (m_group.size() < 2)
        return;
    // The old list is dropped entirely because its primary carries the tag that the selector now
    // takes. "direct" has to be added again, since the bypass rules of the route name it.
    Json list = Json::array();
    list.push_back(urltestSelectorOverMembers());
    for (const Json& member : m_group.members())
        list.push_back(member);
    list.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    outbounds = std::move(list);
}

// The transport blocks join a group only for a device user on a group-switching dial.
void Assembly::lookUpBlocksForDeviceUsers() {
    m_reality = realityLinks();
    m_deviceUser = !m_options.deviceUuid.isEmpty();
    const bool groupBlocks = m_in.groupSwitch && m_deviceUser;
    const QString& node = m_b.node();
    const EngineLookups& lookups = m_b.lookups();

    m_ss = groupBlocks ? lookups.shadowsocksFor(node) : std::nullopt;
    m_hy2 = groupBlocks ? lookups.hysteria2For(node) : std::nullopt;
    m_tuic = groupBlocks ? lookups.tuicFor(node) : std::nullopt;
    // This block needs one more switch than the other three: xhttpApple must be on as well.
    m_xhttp = groupBlocks && m_in.xhttpApple ? lookups.xhttpFor(node) : std::nullopt;
    m_cdnLink = m_in.groupSwitch ? m_options.cdnGroupLink : QString();

    // An absent block passes an empty server text on. The order found for it goes unused, because
    // the usable flag of that transport stays false.
    m_ssOrder =
        endpointOrder(m_b.poolNodeFor(m_ss ? m_ss->server : QString()), Transport::Shadowsocks);
    m_hy2Order =
        endpointOrder(m_b.poolNodeFor(m_hy2 ? m_hy2->server : QString()), Transport::Hysteria2);
    m_tuicOrder =
        endpointOrder(m_b.poolNodeFor(m_tuic ? m_tuic->server : QString()), Transport::Tuic);
    m_xhttpOrder =
        endpointOrder(m_b.poolNodeFor(m_xhttp ? m_xhttp->server : QString()), Transport::Xhttp);

    // Adds reality links beside a primary that is not reality itself. It takes health failover and
    // at least one reality link, plus either the candidate option or a "udp" dial that forces no
    // transport.
    m_realityExtra = m_in.healthFailover && !m_reality.isEmpty() &&
                     (m_options.realityCandidate || (m_options.protocol == QLatin1String("udp") &&
                                                     m_options.forcedTransport.isEmpty()));
    // Looked up regardless of the group switch and the device user. Whether a trusted document
    // published the block is tested later, when the wants are stated.
    m_web = lookups.webproxyFor(m_b.poolNodeFor(m_in.link.server));
    m_webUsable = m_web && !m_web->sni.isEmpty() && !m_b.uuid().isEmpty();
    m_ssUsable = m_ss && !m_ss->server.isEmpty();
    // A Hysteria2 block without a certificate is left out of the group, a demand the other blocks
    // do not have.
    m_hy2Usable = m_hy2 && !m_hy2->server.isEmpty() && !m_hy2->certificate.isEmpty();
    m_tuicUsable = m_tuic && !m_tuic->server.isEmpty();
    m_xhttpUsable = m_xhttp && !m_xhttp->server.isEmpty();
}

// Wants: how many members each transport would like.
TransportBudget Assembly::wantsOfEveryUsableTransport() const {
    TransportBudget wants{{transportName(m_in.primaryKind), 1}};
    if (m_in.realityPrimary || m_realityExtra)
        raise(wants, Transport::Reality, static_cast<int>(m_reality.size()));
    // When the primary is a CDN dial itself it uses one of the two, which leaves one for the group
    // link. addCdnMemberWithinBudget subtracts the same one.
    if (!m_cdnLink.isEmpty())
        raise(wants, Transport::Cdn, m_in.primaryKind == Transport::Cdn ? 2 : 1);
    if (m_webUsable && m_in.webproxyPublished)
        raise(wants, Transport::Webproxy, std::max(static_cast<int>(m_web->connectIps.size()), 1));
    // At least 1 even when no address is listed, because emit can fill slot 0 from the block
    // itself. The same holds for the transports below.
    if (m_ssUsable)
        raise(wants, Transport::Shadowsocks, std::max(static_cast<int>(m_ssOrder.size()), 1));
    if (m_hy2Usable)
        raise(wants, Transport::Hysteria2, std::max(static_cast<int>(m_hy2Order.size()), 1));
    if (m_tuicUsable)
        raise(wants, Transport::Tuic, std::max(static_cast<int>(m_tuicOrder.size()), 1));
    if (m_xhttpUsable)
        raise(wants, Transport::Xhttp, std::max(static_cast<int>(m_xhttpOrder.size()), 1));
    return wants;
}

TransportBudget Assembly::budgetByPriority(const TransportBudget& wants) const {
    return planGroupBudget(wants, TransportBudget{{transportName(m_in.primaryKind), 1}},
                           priorityTransports(m_b.node(), m_in.liveRoutes, m_in.transportChain));
}

// First members: the reality links, or the primary's copy and the reality extras.
void Assembly::addRealityLinksOrPrimaryCopyWithExtras() {
    const QString realityName = transportName(Transport::Reality);
    const TransportBudget& budget = m_group.budget();
    // The members are built from the links themselves, and the dial's own link leads that list, so
    // no separate copy of the primary is added on this path.
    if (m_in.realityPrimary) {
        const int count = budget.contains(realityName) ? budget.value(realityName) : 1;
        // The tag number is the group's current size, so a refused duplicate leaves no gap: if the
        // second of three links repeats the first, the third becomes "proxy-1".
        for (int i = 0; i < count && i < m_reality.size(); ++i)
            m_group.addMember(
                vlessOutbound(m_reality.at(i),
                              QStringLiteral("proxy-") + QString::number(m_group.size()),
                              m_in.tlsFragment),
                Transport::Reality);
        return;
    }
    // Renamed because "proxy" is the selector's tag and two outbounds must not share one.
    Json copy = m_in.primary;
    copy["tag"] = "proxy-0";
    m_group.addMember(std::move(copy), m_in.primaryKind);
    if (!m_realityExtra)
        return;
    // The copy added above has already used one reality slot when the primary counts as Reality,
    // for example for a link without reality security that is not "ws".
    int count = budget.value(realityName);
    if (m_in.primaryKind == Transport::Reality)
        --count;
    for (int i = 0; i < count && i < m_reality.size(); ++i) {
        const QString tag = i == 0 ? QStringLiteral("proxy-tcp")
                                   : QStringLiteral("proxy-tcp-") + QString::number(i);
        m_group.addMember(vlessOutbound(m_reality.at(i), tag, m_in.tlsFragment),
                          Transport::Reality);
    }
}

// The slot of a CDN primary is taken off first: with a CDN budget of 1 and a CDN primary nothing
// is left and the link is cleared.
void Assembly::addCdnMemberWithinBudget() {
    if (m_group.budget().value(transportName(Transport::Cdn)) -
            (m_in.primaryKind == Transport::Cdn ? 1 : 0) <
        1)
        m_cdnLink.clear();
    if (m_cdnLink.isEmpty())
        return;
    // A link that cannot be parsed or names no server is skipped without failing the dial.
    const auto parsed = parseShareLink(m_cdnLink);
    if (!parsed || parsed->server.isEmpty())
        return;
    Json member = vlessOutbound(*parsed, QStringLiteral("proxy-cdn"), m_in.tlsFragment);
    const auto primaryTls = m_in.primary.find("tls");
    // An ECH configuration belongs to the front that published it. It is attached just when this
    // member presents the same TLS server name as the primary, since a different front could not
    // decrypt the handshake.
    const bool sameFront =
        primaryTls != m_in.primary.end() && primaryTls->is_object() &&
        nestedText(m_in.primary, "tls", "server_name") == nestedText(member, "tls", "server_name");
    if (!m_in.echConfig.isEmpty() && sameFront && !parsed->hasRealitySecurity() &&
        parsed->transport == QLatin1String("ws"))
        member["tls"]["ech"] = echObject(m_in.echConfig);
    m_group.addMember(std::move(member), Transport::Cdn);
}

// Those not ready yet only fill a group that has fewer than 2.
void Assembly::addTransportMembersReadyOnesFirst() {
    struct Candidate {
        Transport kind;
        std::function<void()> run;
    };
    // The order of these blocks decides who gets in first when the group nears its size limit:
    // Shadowsocks, Hysteria2, TUIC, XHTTP, then the web proxy. The lambdas capture by reference
    // and run before this method returns.
    std::vector<Candidate> candidates;
    if (m_ssUsable)
        candidates.push_back({Transport::Shadowsocks, [&] {
                                  m_group.emit(
                                      Transport::Shadowsocks, QStringLiteral("proxy-ss"), m_ssOrder,
                                      [&](const QString& tag) { return m_b.ssOut(*m_ss, tag); });
                              }});
    if (m_hy2Usable)
        candidates.push_back({Transport::Hysteria2, [&] {
                                  m_group.emit(
                                      Transport::Hysteria2, QStringLiteral("proxy-hy2"), m_hy2Order,
                                      [&](const QString& tag) { return m_b.hy2Out(*m_hy2, tag); });
                              }});
    if (m_tuicUsable)
        candidates.push_back(
            {Transport::Tuic, [&] {
                 m_group.emit(Transport::Tuic, QStringLiteral("proxy-tuic"), m_tuicOrder,
                              [&](const QString& tag) { return m_b.tuicOut(*m_tuic, tag); });
             }});
    if (m_xhttpUsable)
        candidates.push_back(
            {Transport::Xhttp, [&] {
                 m_group.emit(Transport::Xhttp, QStringLiteral("proxy-xhttp"), m_xhttpOrder,
                              [&](const QString& tag) { return m_b.xhttpOut(*m_xhttp, tag); });
             }});
    if (m_webUsable)
        candidates.push_back(
            {Transport::Webproxy, [&] {
                 m_group.emit(Transport::Webproxy, QStringLiteral("proxy-webproxy"),
                              m_web->connectIps,
                              [&](const QString& tag) { return m_b.webproxyOut(*m_web, tag); });
             }});
    // Points into candidates, which must not grow from here on, because a reallocation would leave
    // these pointers dangling.
    std::vector<const Candidate*> deferred;
    for (const Candidate& candidate : candidates) {
        // An empty ready list means that nothing is known about readiness, and then no transport
        // is held back.
        if (m_options.readyTransports.isEmpty() ||
            m_options.readyTransports.contains(transportName(candidate.kind)))
            candidate.run();
        else
            deferred.push_back(&candidate);
    }
    for (const Candidate* candidate : deferred) {
        // Tested before each transport, not before each member, so a single deferred transport can
        // lift the group from one member to several.
        if (m_group.size() >= 2)
            break;
        candidate->run();
    }
}

// Mirrors what run leaves in the outbounds: the primary alone for a group below two, otherwise the
// transports that got in. The value is 1 per transport, however many members it has.
QMap<QString, int> Assembly::tracedTransports() const {
    QMap<QString, int> traced;
    if (m_group.size() < 2) {
        traced.insert(transportName(m_in.primaryKind), 1);
    } else {
        for (Transport kind : m_group.memberKinds())
            traced.insert(transportName(kind), 1);
    }
    return traced;
}

Json Assembly::urltestSelectorOverMembers() const {
    Json tags = Json::array();
    // at() throws when a member has no tag, so the outbound builders have to set one.
    for (const Json& member : m_group.members())
        tags.push_back(member.at("tag"));
    Json selector = Json::object();
    selector["type"] = "urltest";
    selector["tag"] = "proxy";
    selector["outbounds"] = std::move(tags);
    selector["url"] = utf8(m_in.healthProbeUrl);
    // Written as text with a unit, such as "20s". Its ceiling of 60 seconds also keeps it well
    // below the idle timeout, which sing-box does not allow to be shorter than the interval.
    selector["interval"] =
        std::to_string(selectorIntervalSeconds(m_in.healthIntervalS, m_group.size())) + "s";
    // In milliseconds: another member has to be faster by more than this before the selector
    // moves, which keeps small variations in delay from causing switches.
    selector["tolerance"] = 300;
    selector["idle_timeout"] = "30m";
    // Closes open connections on a switch, so that applications reconnect through the new member
    // instead of hanging on the old one.
    selector["interrupt_exist_connections"] = true;
    return selector;
}

// Called before run checks the group's size, so a dial that ends up without a selector is logged
// too. An empty node is written as "-".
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
    // The assembly is a temporary that lives until run returns, so its references into the inputs
    // stay valid and no state carries over to the next dial.
    Assembly(in).run(outbounds, trace, log);
}

} // namespace velk
