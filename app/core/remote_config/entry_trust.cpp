// Entry addresses: the trusted/untrusted merge, sightings, withdrawal, dead marks, pools,
// and the small lookups over the server list and CDN settings.
#include "core/links/endpoint_assignment.h"
#include "core/model/config_keys.h"
#include "core/model/config_predicates.h"
#include "core/model/json_values.h"
#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"
#include "core/remote_config/remote_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cmath>

namespace velk {

namespace {

// Members whose value is a non-empty array: node id -> elements as text, in order.
RemoteConfigService::EntryMap readEntryIps(const QJsonObject& object) {
    // Members that are not arrays, or are empty ones, are skipped. An array in which no element
    // converts to text still enters the node, with an empty list, and the texts are kept
    // untrimmed, so later steps trim where they compare.
    RemoteConfigService::EntryMap out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonArray array = it.value().toArray();
        if (!it.value().isArray() || array.isEmpty())
            continue;
        QStringList list;
        for (const QJsonValue& element : array)
            if (auto text = json::asText(element))
                list << *text;
        out.insert(it.key(), list);
    }
    return out;
}

// Order and duplicates stay as they are; the caller removes duplicates once it has joined its
// lists, since two entries may differ only by surrounding spaces.
QStringList trimmedAll(const QStringList& list) {
    QStringList out;
    out.reserve(list.size());
    for (const QString& s : list)
        out << s.trimmed();
    return out;
}

// Picks one transport's settings for a node through a pointer to member, so the five getters below
// share one rule. A node's own block replaces the top-level block whole, with no merging of single
// fields. A node that is listed but lacks this block falls back to the top level, as an unlisted
// node does.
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

// --- Merge ---

void RemoteConfigService::mergeEntryIps(const QJsonObject& document, bool trusted) {
    // A document without an "entry_ips" object changes nothing, neither addresses nor sightings. A
    // trusted object that yields an empty map does take effect: it clears m_entryIps, after which
    // entryIpsFor reads the built-in map.
    const QJsonValue value = document.value(QLatin1String("entry_ips"));
    if (!value.isObject())
        return;
    const EntryMap map = readEntryIps(value.toObject());
    if (trusted) {
        m_entryIps = map;
        noteEntrySeen(map);
        m_trustedEntryIps = map;
        return;
    }
    // Narrowing checks against what trusted sources vouched for, not against the current
    // m_entryIps. A later mirror can therefore bring back an address that an earlier mirror left
    // out.
    const EntryMap narrowed = _narrowEntryIps(map);
    // Noted even when nothing survived narrowing, because a mirror merge also moves the watch
    // times that _untrustedWithdrew measures.
    noteUntrustedEntrySeen(narrowed);
    // The narrowed map replaces the whole map, so a node the mirror left out is gone from
    // m_entryIps until a later merge. An empty result is dropped instead, so a mirror cannot clear
    // the map.
    if (!narrowed.isEmpty())
        m_entryIps = narrowed;
}

// Replaces the pool when the document has an "entry_pool" object. An object with no usable address
// empties the pool and turns pool mode off; an absent one also turns the mode off but keeps the
// old addresses.
void RemoteConfigService::mergeEntryPool(const QJsonObject& document) {
    const QJsonValue value = document.value(QLatin1String("entry_pool"));
    if (value.isObject()) {
        EntryMap pool;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isArray())
                continue;
            QStringList list;
            for (const QJsonValue& element : it.value().toArray()) {
                // Trimmed before the checks, so two spellings that differ only by spaces count as
                // one address. A non-string element becomes empty text here.
                const QString ip = json::string(element).value_or(QString()).trimmed();
                if (_isPublicIpv4(ip) && !list.contains(ip))
                    list << ip;
            }
            if (!list.isEmpty())
                pool.insert(it.key(), list);
        }
        // Must be assigned before parseTransportPools runs, since that method reads m_entryPool to
        // decide which addresses a sub-pool may hold.
        m_entryPool = pool;
        m_entryPoolMode = !pool.isEmpty();
        m_transportPools = parseTransportPools(document);
    } else {
        // The old pool still counts among the known addresses.
        m_entryPoolMode = false;
        m_transportPools.clear();
    }
    // Read whichever branch ran above. The flag decides rotation only while pool mode is off; see
    // entryRotationEnabledFor.
    m_entryRotate = config_keys::flag(document.value(QLatin1String("entry_rotate")));
}

QMap<QString, RemoteConfigService::EntryMap>
RemoteConfigService::parseTransportPools(const QJsonObject& document) const {
    // Works in two passes: first it gathers candidate blocks as (node, transport, block), then it
    // cuts each block's "server_pool" down to addresses in that node's entry pool. This list fixes
    // which top-level members are looked at.
    static const QStringList kOrder{QStringLiteral("reality"),     QStringLiteral("cdn"),
                                    QStringLiteral("shadowsocks"), QStringLiteral("hysteria2"),
                                    QStringLiteral("tuic"),        QStringLiteral("xhttp"),
                                    QStringLiteral("webproxy")};
    struct Take {
        QString node;
        QString transport;
        QJsonValue block;
    };
    QList<Take> takes;
    auto serverNode = [](const QJsonValue& block) {
        return json::string(block.toObject().value(QLatin1String("server_node")))
            .value_or(QString())
            .trimmed();
    };
    // Top-level blocks go in first and per-node blocks after them. The second pass inserts in this
    // order, so for the same node and transport the per-node sub-pool wins if it is not empty.
    // With pool A, B, a top-level list of A and a per-node list of B, the result is B.
    for (const QString& t : kOrder) {
        const QJsonValue block = document.value(t);
        if (block.isObject() && !serverNode(block).isEmpty())
            takes.append({serverNode(block), t, block});
    }
    const QJsonValue perNode = document.value(QLatin1String("node_transports"));
    if (perNode.isObject()) {
        const QJsonObject nodes = perNode.toObject();
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            const QString node = it.key().trimmed();
            if (node.isEmpty() || !it.value().isObject())
                continue;
            const QJsonObject members = it.value().toObject();
            for (auto m = members.begin(); m != members.end(); ++m) {
                const QString transport = m.key().trimmed();
                if (!config_keys::isKnownTransport(transport))
                    continue;
                // The enclosing key already names the node, so "server_node" is optional here. If
                // it is given and names another node, the block is skipped rather than filed under
                // either.
                const QString named = m.value().isObject() ? serverNode(m.value()) : QString();
                if (!named.isEmpty() && named != node)
                    continue;
                takes.append({node, transport, m.value()});
            }
        }
    }

    QMap<QString, EntryMap> pools;
    for (const Take& take : takes) {
        if (!take.block.isObject())
            continue;
        const QJsonValue serverPool = take.block.toObject().value(QLatin1String("server_pool"));
        if (!serverPool.isArray() || serverPool.toArray().isEmpty())
            continue;
        // The sub-pool follows the order of the sorted entry pool, not the order in "server_pool".
        // Listed addresses outside the entry pool drop out, so a transport block cannot add an
        // address.
        const QStringList sorted = sortedEntryPool(m_entryPool.value(take.node));
        if (sorted.isEmpty())
            continue;
        QStringList listed;
        for (const QJsonValue& element : serverPool.toArray())
            if (auto text = json::asText(element))
                listed << text->trimmed();
        QStringList sub;
        for (const QString& ip : sorted)
            if (listed.contains(ip))
                sub << ip;
        // Empty sub-pools are not stored. endpointPoolFor takes a missing sub-pool to mean that
        // the node's whole pool applies.
        if (!sub.isEmpty())
            pools[take.node].insert(take.transport, sub);
    }
    return pools;
}

// Joins the trusted map, the curated pool and the sightings still within kSeenFreshFor. Thanks to
// the sightings, an address that the newest trusted document dropped stays acceptable from a
// mirror for a while. The pool counts even while pool mode is off.
QStringList RemoteConfigService::_trustedKnownIpsFor(const QString& node) const {
    const Millis now = clock();
    QStringList known = trimmedAll(m_trustedEntryIps.value(node));
    known += trimmedAll(m_entryPool.value(node));
    const auto seen = m_entrySeen.value(node);
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (now - it.value() <= kSeenFreshFor)
            known << it.key().trimmed();
    // The built-in addresses vouch only until a trusted map is known; after that they no longer
    // widen what a mirror may list.
    if (m_trustedEntryIps.isEmpty())
        known += trimmedAll(m_builtinEntryIps.value(node));
    known.removeDuplicates();
    return known;
}

// Keeps an address only if it is public IPv4, vouched for under the same node, and not already
// kept. An address known for one node is not accepted under another. Nodes with nothing left are
// omitted, so an empty result means the mirror offered nothing usable.
RemoteConfigService::EntryMap
RemoteConfigService::_narrowEntryIps(const EntryMap& untrusted) const {
    EntryMap out;
    for (auto it = untrusted.begin(); it != untrusted.end(); ++it) {
        const QStringList known = _trustedKnownIpsFor(it.key());
        QStringList kept;
        for (const QString& raw : it.value()) {
            const QString ip = raw.trimmed();
            if (_isPublicIpv4(ip) && known.contains(ip) && !kept.contains(ip))
                kept << ip;
        }
        if (!kept.isEmpty())
            out.insert(it.key(), kept);
    }
    return out;
}

// Stamps the addresses with the current time and decides whether to write them out. A new address
// is written at once, while mere refreshes wait until kSeenPersistEvery has passed since the last
// write, which spares the store when documents arrive often.
void RemoteConfigService::noteEntrySeen(const EntryMap& map) {
    const Millis now = clock();
    bool someNew = false;
    for (auto it = map.begin(); it != map.end(); ++it) {
        auto& times = m_entrySeen[it.key()];
        for (const QString& ip : it.value()) {
            // Must come before the insert below, which would make every address look already
            // known.
            someNew = someNew || !times.contains(ip);
            times.insert(ip, now);
        }
    }
    if (!someNew && now - m_lastSeenPersistAt < kSeenPersistEvery)
        return;
    m_lastSeenPersistAt = now;
    persistEntrySeen();
}

// Without a store the sightings stay in memory only, and nothing is reported.
void RemoteConfigService::persistEntrySeen() {
    if (m_persistInFlight)
        return;
    m_persistInFlight = true;
    PreferencesStore* prefs = m_deps.preferences;
    m_persistInFlight = false;
    // A failed write leaves memory as it is; the next trigger writes again.
    if (prefs)
        prefs->setString(prefkeys::kEntrySeen, entrySeenJson());
}

// Stale sightings are left out of the text but stay in m_entrySeen, so code that reads the map has
// to check the age itself. Nodes with no fresh sighting are dropped as well.
QString RemoteConfigService::entrySeenJson() const {
    const Millis now = clock();
    QJsonObject root;
    for (auto node = m_entrySeen.begin(); node != m_entrySeen.end(); ++node) {
        QJsonObject times;
        for (auto it = node.value().begin(); it != node.value().end(); ++it)
            if (now - it.value() <= kSeenFreshFor)
                times.insert(it.key(), QJsonValue(qint64(it.value())));
        if (!times.isEmpty())
            root.insert(node.key(), times);
    }
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

// Merges stored sightings into memory instead of replacing them. Text that is empty or not a JSON
// object leaves memory untouched, and a bad entry is skipped without losing the others.
void RemoteConfigService::restoreEntrySeen(const QString& stored) {
    if (stored.isEmpty())
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(stored.toUtf8());
    if (!doc.isObject())
        return;
    const Millis now = clock();
    const QJsonObject root = doc.object();
    for (auto node = root.begin(); node != root.end(); ++node) {
        if (!node.value().isObject())
            continue;
        const QJsonObject times = node.value().toObject();
        for (auto it = times.begin(); it != times.end(); ++it) {
            std::optional<qint64> time;
            const QJsonValue v = it.value();
            if (v.isDouble()) {
                const double d = v.toDouble();
                // The bound lies just below 2^53, up to which a double holds whole numbers
                // exactly, and it also keeps the cast within qint64. Fractions and infinities are
                // rejected.
                if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
                    time = static_cast<qint64>(d);
            } else if (v.isString()) {
                bool ok = false;
                const qint64 parsed = v.toString().toLongLong(&ok);
                if (ok)
                    time = parsed;
            }
            if (!time || *time <= 0)
                continue;
            const Millis at = std::min<Millis>(*time, now); // the future counts as now
            if (now - at > kSeenFreshFor)
                continue;
            // A new slot starts at 0, so the stored time wins. If a document has already stamped
            // the address in this run, the later of the two times stays, so a restore cannot age a
            // sighting.
            Millis& slot = m_entrySeen[node.key()][it.key()];
            slot = std::max(slot, at);
        }
    }
}

// Records when mirrors were heard and which narrowed addresses they listed. The first time is set
// once, with 0 meaning not yet heard, while the last one moves on with each merge, even for an
// empty map. Their difference is the watched span that _untrustedWithdrew requires.
void RemoteConfigService::noteUntrustedEntrySeen(const EntryMap& map) {
    const Millis now = clock();
    if (m_firstUntrustedAt == 0)
        m_firstUntrustedAt = now;
    m_lastUntrustedAt = now;
    for (auto it = map.begin(); it != map.end(); ++it)
        for (const QString& ip : it.value())
            m_untrustedSeen[it.key()].insert(ip, now);
}

bool RemoteConfigService::_untrustedWithdrew(const QString& node, const QString& address,
                                             Millis now) const {
    // Mirrors must have been watched for a full hour before their silence means anything.
    if (m_lastUntrustedAt == 0 || m_lastUntrustedAt - m_firstUntrustedAt < kSeenFreshFor)
        return false;
    const auto times = m_untrustedSeen.value(node);
    const auto it = times.constFind(address);
    // An address the mirrors never listed counts as withdrawn as soon as the watch is long enough.
    // One last listed at minute 20 is still held at minute 80, exactly an hour later, and
    // withdrawn after that.
    return it == times.cend() || now - it.value() > kSeenFreshFor;
}

// Gives the addresses a node may use outside pool mode, from the first source that has some: fresh
// trusted sightings, then the trusted map, then entryIpsFor. Sightings come first because they
// gather addresses across several documents, where the trusted map holds only the latest one.
QStringList RemoteConfigService::_sampledHeldFor(const QString& node, Millis now) const {
    QStringList held;
    const auto seen = m_entrySeen.value(node);
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (now - it.value() <= kSeenFreshFor)
            held << it.key();
    if (!held.isEmpty())
        return held;
    // A node listed in the trusted map ends the search here, even if its list is empty.
    if (m_trustedEntryIps.contains(node))
        return m_trustedEntryIps.value(node);
    return entryIpsFor(node).value_or(QStringList());
}

// --- Dead marks and pools ---

void RemoteConfigService::noteEntryDead(const QString& address) {
    // Marks are stored under the trimmed address, and isLive looks up the exact text it is given,
    // so callers of isLive need to pass trimmed text.
    const QString ip = address.trimmed();
    if (ip.isEmpty())
        return;
    const Millis now = clock();
    // A repeated report restarts the period from now. The sweep below removes expired marks so
    // that the map does not keep growing; erase returns the next iterator, which is why the loop
    // header does not advance.
    m_deadUntil.insert(ip, now + kDeadFor);
    for (auto it = m_deadUntil.begin(); it != m_deadUntil.end();)
        it = now >= it.value() ? m_deadUntil.erase(it) : std::next(it);
}

// An expired mark already counts as live, whether or not a later noteEntryDead has swept it. With
// a 30-minute period, an address marked at 12:00 is live again from 12:30.
bool RemoteConfigService::isLive(const QString& address) const {
    const auto it = m_deadUntil.constFind(address);
    return it == m_deadUntil.cend() || clock() >= it.value();
}

// Unlike dialablePoolFor, this returns an empty list when every address is dead. endpointPoolFor
// relies on that to move on to its next choice.
QStringList RemoteConfigService::liveOf(const QStringList& list, const QString& transport) const {
    QStringList out;
    for (const QString& ip : dialablePool(list, transport))
        if (isLive(ip))
            out << ip;
    return out;
}

QStringList RemoteConfigService::dialablePoolFor(const QStringList& list,
                                                 const QString& transport) const {
    const QStringList filtered = dialablePool(list, transport);
    QStringList live;
    for (const QString& ip : filtered)
        if (isLive(ip))
            live << ip;
    // A pool where every address is dead is still returned whole.
    return live.isEmpty() ? filtered : live;
}

// The built-in map stands in only when m_entryIps is empty as a whole. Once it holds one node, a
// node missing from it gets nullopt, not its built-in addresses.
std::optional<QStringList> RemoteConfigService::entryIpsFor(const QString& node) const {
    const EntryMap& map = m_entryIps.isEmpty() ? m_builtinEntryIps : m_entryIps;
    const auto it = map.constFind(node);
    if (it == map.cend())
        return std::nullopt;
    return *it;
}

// The current entry map is searched before the pool, and the pool is searched even while pool mode
// is off. If several nodes list the address, the first in key order wins. Built-in addresses are
// not looked at.
std::optional<QString> RemoteConfigService::nodeForEntryIp(const QString& address) const {
    if (address.isEmpty())
        return std::nullopt;
    for (auto it = m_entryIps.begin(); it != m_entryIps.end(); ++it)
        if (it.value().contains(address))
            return it.key();
    for (auto it = m_entryPool.begin(); it != m_entryPool.end(); ++it)
        if (it.value().contains(address))
            return it.key();
    return std::nullopt;
}

// In pool mode the document's rotate flag is ignored: a node rotates exactly when it has a pool of
// its own.
bool RemoteConfigService::entryRotationEnabledFor(const QString& node) const {
    if (m_entryPoolMode)
        return !m_entryPool.value(node).isEmpty();
    return m_entryRotate;
}

// Gives the addresses to rotate over, empty when the node does not rotate. Pool mode uses the
// curated pool and its transport sub-pool; otherwise the held addresses are used, less those the
// mirrors withdrew.
QStringList RemoteConfigService::endpointPoolFor(const QString& node,
                                                 const QString& transport) const {
    if (node.isEmpty() || !entryRotationEnabledFor(node))
        return {};
    QStringList list;
    if (m_entryPoolMode) {
        const QStringList base = sortedEntryPool(m_entryPool.value(node));
        const QStringList sub = m_transportPools.value(node).value(transport);
        list = base;
        // Live sub-pool addresses come first, then live ones from the whole pool, then the
        // sub-pool even though it is dead. Take pool A, B, C with sub-pool A, B, all dialable:
        // with A dead the result is B, with A and B dead it is C, and with all three dead it is A,
        // B.
        if (!sub.isEmpty()) {
            if (const QStringList live = liveOf(sub, transport); !live.isEmpty())
                return live;
            if (const QStringList live = liveOf(base, transport); !live.isEmpty())
                return live;
            list = sub;
        }
    } else {
        const Millis now = clock();
        const QStringList held = _sampledHeldFor(node, now);
        QStringList kept;
        for (const QString& ip : held)
            if (!_untrustedWithdrew(node, ip, now))
                kept << ip;
        // If the mirrors withdrew every held address, the full held list is used, so their silence
        // alone cannot leave a rotating node without addresses.
        list = sortedEntryPool(kept.isEmpty() ? held : kept);
    }
    return dialablePoolFor(list, transport);
}

// Matches both node and transport, so an address proven over one transport does not count for
// another. Order follows the live routes, without repeats.
QStringList RemoteConfigService::provenIpsFor(const QString& node, const QString& transport) const {
    QStringList out;
    for (const LiveRoute& route : m_values.liveRoutes)
        if (route.serverId == node && route.transport == transport && !out.contains(route.ip))
            out << route.ip;
    return out;
}

// Callers without a key of their own share the install key, so their assignments are made from the
// same value.
QString RemoteConfigService::assignmentKey(const QString& key) const {
    return key.isEmpty() ? m_installKey : key;
}

// endpointPoolFor settles which addresses take part; the key and the proven addresses only go into
// ordering them.
QStringList RemoteConfigService::endpointOrder(const QString& node, const QString& transport,
                                               const QString& key) const {
    const QStringList pool = endpointPoolFor(node, transport);
    if (pool.isEmpty())
        return {};
    return endpointOrderFor(assignmentKey(key), transport, pool, provenIpsFor(node, transport));
}

// Finds replacements for a current address that the mirrors withdrew, outside pool mode. An empty
// result tells pickEndpoint to keep the current address, which also covers the cases where no
// reason to leave it was found.
QStringList RemoteConfigService::withdrawnPinPool(const QString& node, const QString& transport,
                                                  const QString& current) const {
    if (node.isEmpty() || current.isEmpty() || m_entryPoolMode)
        return {};
    const Millis now = clock();
    if (!_untrustedWithdrew(node, current, now))
        return {};
    // An address that is not among the held ones is left alone, since it did not come from the
    // lists the mirrors are compared with.
    const QStringList held = _sampledHeldFor(node, now);
    if (!held.contains(current))
        return {};
    // Stricter than endpointPoolFor: there is no falling back to withdrawn or dead addresses,
    // because moving to one of those would gain nothing over staying.
    QStringList kept;
    for (const QString& ip : held)
        if (!_untrustedWithdrew(node, ip, now) && isLive(ip))
            kept << ip;
    return dialablePoolFor(sortedEntryPool(kept), transport);
}

// While the node has a pool to rotate over, the first address in assignment order wins and the
// current one has no say. The withdrawal path runs only when that order is empty.
QString RemoteConfigService::pickEndpoint(const QString& node, const QString& transport,
                                          const QString& current, const QString& key) const {
    const QStringList order = endpointOrder(node, transport, key);
    if (!order.isEmpty())
        return order.first();
    // Outside rotation the current address stays, unless the mirrors withdrew it.
    const QStringList pool = withdrawnPinPool(node, transport, current);
    if (pool.isEmpty())
        return current;
    const QStringList pinned =
        endpointOrderFor(assignmentKey(key), transport, pool, provenIpsFor(node, transport));
    return pinned.isEmpty() ? current : pinned.first();
}

// False whenever pool mode is off. In pool mode, a node without a pool makes this true for any
// address.
bool RemoteConfigService::servedAsSpare(const QString& node, const QString& address) const {
    return m_entryPoolMode && !m_entryPool.value(node).contains(address);
}

// --- Servers, groups, transports, CDN ---

std::optional<RemoteServer> RemoteConfigService::serverFor(const QString& node) const {
    for (const RemoteServer& server : m_values.servers)
        if (server.id == node)
            return server;
    return std::nullopt;
}

// Lowercases the region, turns each run of other characters into one dash and strips dashes at
// both ends. "West Europe (2)" becomes "west-europe-2-" and then "grp:west-europe-2".
QString RemoteConfigService::groupIdForRegion(const QString& region) {
    static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
    QString id = region.toLower();
    id.replace(others, QStringLiteral("-"));
    while (id.startsWith(QLatin1Char('-')))
        id.remove(0, 1);
    while (id.endsWith(QLatin1Char('-')))
        id.chop(1);
    return QStringLiteral("grp:") + id;
}

// Regions are compared by derived id, so "West Europe" and "west-europe" fall into one group.
// Servers without a region are skipped first, as an empty region would otherwise yield the bare
// prefix as an id.
QList<RemoteServer> RemoteConfigService::groupMembersServers(const QString& groupId) const {
    QList<RemoteServer> out;
    for (const RemoteServer& server : m_values.servers)
        if (!server.regionGroup.isEmpty() && groupIdForRegion(server.regionGroup) == groupId)
            out << server;
    return out;
}

// An id without the prefix is not a group and yields an empty list, the same answer as a group
// with no members.
QStringList RemoteConfigService::groupMembers(const QString& groupId) const {
    if (!groupId.startsWith(QLatin1String("grp:")))
        return {};
    QStringList ids;
    for (const RemoteServer& server : groupMembersServers(groupId))
        ids << server.id;
    return ids;
}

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

// Any mode other than "off" counts, including an empty or unfamiliar one, but without a fallback
// link the CDN stays disabled. The link is likewise required by cdnForced, so forced implies
// enabled.
bool RemoteConfigService::cdnEnabled() const {
    return m_values.cdnMode != QLatin1String("off") && !m_values.cdnFallbackLink.isEmpty();
}

bool RemoteConfigService::cdnForced() const {
    return m_values.cdnMode == QLatin1String("force") && !m_values.cdnFallbackLink.isEmpty();
}

bool RemoteConfigService::cdnMux() const {
    return m_values.cdnMuxV1 && !m_values.cdnMuxUuid.isEmpty() && !m_values.cdnMuxHosts.isEmpty();
}

// Uses the configured list if there is one, else builds one from the first front that matches the
// probe host and has connect addresses, else returns the built-in edges. The probe host is trimmed
// and lowercased, whereas the front's hostname is compared as it stands.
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
    // Alternates the front's addresses with at most two built-in edges, so a fallback is tried
    // early. The minimum of 2 lets both edges in when the front has one address: a with edges x, y
    // gives a, x, y, while a, b, c gives a, x, b, y, c.
    const qsizetype n = std::max<qsizetype>(2, front->connectIps.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (i < front->connectIps.size())
            add(front->connectIps[i]);
        if (i < 2 && i < m_builtinCdnEdges.size())
            add(m_builtinCdnEdges[i]);
    }
    return out;
}

// Takes the first dialable address in the node's listed order. Dead marks, pools and rotation play
// no part, so the result can differ from what pickEndpoint chooses.
std::optional<QUrl> RemoteConfigService::probeUriFor(const QString& node) const {
    const QStringList dialable = dialablePool(entryIpsFor(node).value_or(QStringList()));
    if (dialable.isEmpty())
        return std::nullopt;
    return QUrl(QStringLiteral("http://%1:%2/ping").arg(dialable.first()).arg(kMirrorPort));
}

} // namespace velk
