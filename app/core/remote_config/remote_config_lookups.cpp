// The read API the rest of the client uses: entry-address lookups (answered by the entry
// address book, with the install key and the live routes of the configuration), and the
// small lookups over the server list, the transport blocks and the CDN settings.
#include "core/links/endpoint_assignment.h"
#include "core/remote_config/remote_config.h"

#include <QRegularExpression>

namespace velk {

namespace {

// The pointer to member selects which transport block to read, so one template serves all the
// per-transport lookups below. A node's own block replaces the top-level one whole; fields are not
// merged. An unknown node and a node without this block both get the top-level block, which may
// itself be empty.
template <typename Block>
std::optional<Block> perNode(const QMap<QString, NodeTransports>& map, const QString& node,
                             std::optional<Block> NodeTransports::*member,
                             const std::optional<Block>& topLevel) {
    const auto it = map.constFind(node);
    if (it != map.cend() && ((*it).*member))
        return (*it).*member;
    return topLevel;
}

} // namespace

// --- Entry addresses ---

std::optional<QStringList> RemoteConfigService::entryIpsFor(const QString& node) const {
    return m_entries.entryIpsFor(node);
}

std::optional<QString> RemoteConfigService::nodeForEntryIp(const QString& address) const {
    return m_entries.nodeForEntryIp(address);
}

void RemoteConfigService::noteEntryDead(const QString& address) {
    m_entries.noteEntryDead(address);
}

bool RemoteConfigService::entryRotationEnabledFor(const QString& node) const {
    return m_entries.entryRotationEnabledFor(node);
}

QStringList RemoteConfigService::endpointPoolFor(const QString& node,
                                                 const QString& transport) const {
    return m_entries.endpointPoolFor(node, transport);
}

// Hands over the same assignment key and proven addresses as pickEndpoint, so the ordered list and
// the single pick rest on equal inputs. Keep the two calls in step.
QStringList RemoteConfigService::endpointOrder(const QString& node, const QString& transport,
                                               const QString& key) const {
    return m_entries.endpointOrder(node, transport, assignmentKey(key),
                                   provenIpsFor(node, transport));
}

QString RemoteConfigService::pickEndpoint(const QString& node, const QString& transport,
                                          const QString& current, const QString& key) const {
    return m_entries.pickEndpoint(node, transport, current, assignmentKey(key),
                                  provenIpsFor(node, transport));
}

// Collects the addresses of live routes whose server and transport both match exactly. They keep
// the order of the route list, a repeated address is listed once, and no match gives an empty
// list.
QStringList RemoteConfigService::provenIpsFor(const QString& node, const QString& transport) const {
    QStringList out;
    for (const LiveRoute& route : m_values.liveRoutes)
        if (route.serverId == node && route.transport == transport && !out.contains(route.ip))
            out << route.ip;
    return out;
}

// An empty key stands for "no specific key" and falls back to the install key.
QString RemoteConfigService::assignmentKey(const QString& key) const {
    return key.isEmpty() ? m_installKey : key;
}

bool RemoteConfigService::servedAsSpare(const QString& node, const QString& address) const {
    return m_entries.servedAsSpare(node, address);
}

// An unknown node is treated like one with an empty pool: no probe address. Only the first
// dialable address is used, on the port that verifyProxyBaseUrls also uses for the mirrors.
std::optional<QUrl> RemoteConfigService::probeUriFor(const QString& node) const {
    const QStringList dialable = dialablePool(entryIpsFor(node).value_or(QStringList()));
    if (dialable.isEmpty())
        return std::nullopt;
    return QUrl(QStringLiteral("http://%1:%2/ping").arg(dialable.first()).arg(kMirrorPort));
}

// --- Servers, groups, transports, CDN ---

std::optional<RemoteServer> RemoteConfigService::serverFor(const QString& node) const {
    for (const RemoteServer& server : m_values.servers)
        if (server.id == node)
            return server;
    return std::nullopt;
}

// Builds the id that ties servers of one region together. For example " Hong Kong (2)" is
// lower-cased, becomes "-hong-kong-2-" and ends as "grp:hong-kong-2". Characters outside a-z and
// 0-9, accented letters included, count as separators.
QString RemoteConfigService::groupIdForRegion(const QString& region) {
    static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
    QString id = region.toLower();
    id.replace(others, QStringLiteral("-"));
    // The pattern has already collapsed each run of separators, so at most one dash is left at
    // either end.
    while (id.startsWith(QLatin1Char('-')))
        id.remove(0, 1);
    while (id.endsWith(QLatin1Char('-')))
        id.chop(1);
    return QStringLiteral("grp:") + id;
}

// Recomputes the id from each server's region instead of comparing names, so "Hong Kong" and
// "hong-kong" fall into the same group. Servers without a region belong to no group.
QList<RemoteServer> RemoteConfigService::groupMembersServers(const QString& groupId) const {
    QList<RemoteServer> out;
    for (const RemoteServer& server : m_values.servers)
        if (!server.regionGroup.isEmpty() && groupIdForRegion(server.regionGroup) == groupId)
            out << server;
    return out;
}

// An empty result also means "this id is not a group": BestServer relies on that to treat the id
// as a single server.
QStringList RemoteConfigService::groupMembers(const QString& groupId) const {
    if (!groupId.startsWith(QLatin1String("grp:")))
        return {};
    QStringList ids;
    for (const RemoteServer& server : groupMembersServers(groupId))
        ids << server.id;
    return ids;
}

// An empty string means that nothing is forced, either for lack of a device id or because the
// device is not listed.
QString RemoteConfigService::forcedTransportFor(const QString& deviceId) const {
    if (deviceId.isEmpty())
        return {};
    return m_values.forceTransportDevices.value(deviceId);
}

std::optional<Hysteria2Config> RemoteConfigService::hysteria2For(const QString& node) const {
    return perNode(m_values.nodeTransports, node, &NodeTransports::hysteria2, m_values.hysteria2);
}

std::optional<TuicConfig> RemoteConfigService::tuicFor(const QString& node) const {
    return perNode(m_values.nodeTransports, node, &NodeTransports::tuic, m_values.tuic);
}

std::optional<XhttpConfig> RemoteConfigService::xhttpFor(const QString& node) const {
    return perNode(m_values.nodeTransports, node, &NodeTransports::xhttp, m_values.xhttp);
}

std::optional<ShadowsocksConfig> RemoteConfigService::shadowsocksFor(const QString& node) const {
    return perNode(m_values.nodeTransports, node, &NodeTransports::shadowsocks,
                   m_values.shadowsocks);
}

std::optional<WebproxyConfig> RemoteConfigService::webproxyFor(const QString& node) const {
    return perNode(m_values.nodeTransports, node, &NodeTransports::webproxy, m_values.webproxy);
}

// Only the exact word "off" disables the CDN; an empty or unknown mode leaves it enabled, provided
// there is a fallback link.
bool RemoteConfigService::cdnEnabled() const {
    return m_values.cdnMode != QLatin1String("off") && !m_values.cdnFallbackLink.isEmpty();
}

// Implies cdnEnabled, since both need the fallback link and "force" is not "off".
bool RemoteConfigService::cdnForced() const {
    return m_values.cdnMode == QLatin1String("force") && !m_values.cdnFallbackLink.isEmpty();
}

bool RemoteConfigService::cdnMux() const {
    return m_values.cdnMuxV1 && !m_values.cdnMuxUuid.isEmpty() && !m_values.cdnMuxHosts.isEmpty();
}

// A configured probe list is returned as it is. Otherwise the front that serves the payload probe
// host supplies addresses, mixed with the built-in edges, and without such a front the built-in
// edges are the whole answer.
QStringList RemoteConfigService::cdnProbeAddresses() const {
    if (!m_values.cdnProbeAddressList.isEmpty())
        return m_values.cdnProbeAddressList;
    const QString host = m_values.payloadProbeHost.trimmed().toLower();
    const CdnFront* front = nullptr;
    for (const CdnFront& f : m_values.cdnFronts)
        if (f.hostname == host && !f.connectIps.isEmpty()) {
            front = &f;
            break;
        }
    if (!front)
        return m_builtinCdnEdges;
    QStringList out;
    auto add = [&out](const QString& ip) {
        if (!out.contains(ip))
            out << ip;
    };
    // Alternates front addresses with the first two built-in edges. Front a, b, c with edges x, y,
    // z gives a, x, b, y, c. The minimum of two rounds lets both edges in when the front has one
    // address: a, x, y.
    const qsizetype n = std::max<qsizetype>(2, front->connectIps.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (i < front->connectIps.size())
            add(front->connectIps[i]);
        if (i < 2 && i < m_builtinCdnEdges.size())
            add(m_builtinCdnEdges[i]);
    }
    return out;
}

} // namespace velk
