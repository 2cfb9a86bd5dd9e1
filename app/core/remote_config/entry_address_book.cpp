/*
 * Keeps the entry addresses known for each node and picks the one to dial. In mergeEntryIps() a
 * trusted document replaces the address map, while an untrusted one can only narrow it to
 * addresses already known. The pool from mergeEntryPool() counts as known, so the order of the two
 * merges can change the result. Sightings with their times, persisted through the preferences, and
 * temporary dead marks then filter the candidates. pickEndpoint() brings this together through
 * endpointOrder() and, if that gives nothing, withdrawnPinPool().
 */
#include "core/remote_config/entry_address_book.h"

#include "core/links/endpoint_assignment.h"
#include "core/model/config_keys.h"
#include "core/model/config_predicates.h"
#include "core/model/json_values.h"
#include "core/model/preference_keys.h"
#include "core/model/transport.h"
#include "core/platform/preferences_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace velk {

namespace {

// Members whose value is a non-empty array: node id -> elements as text, in order.
EntryAddressBook::EntryMap readEntryIps(const QJsonObject& object) {
    EntryAddressBook::EntryMap out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonArray array = it.value().toArray();
        if (!it.value().isArray() || array.isEmpty())
            continue;
        QStringList list;
        for (const QJsonValue& element : array)
            if (auto text = json::asText(element))
                list << *text;
        // Elements without a text form are dropped, so a node whose elements all fail is still
        // inserted, with an empty list.
        out.insert(it.key(), list);
    }
    return out;
}

QStringList trimmedAll(const QStringList& list) {
    QStringList out;
    out.reserve(list.size());
    for (const QString& s : list)
        out << s.trimmed();
    return out;
}

} // namespace

EntryAddressBook::EntryAddressBook(Deps deps)
    : m_deps(std::move(deps)) {}

// Wall time rather than a monotonic clock, because sighting times are stored and compared again
// after a restart.
Millis EntryAddressBook::clock() const {
    return m_deps.scheduler.wallNow();
}

// The built-in map stands in only while the merged map is empty as a whole; it does not fill in
// single nodes missing from it.
const EntryAddressBook::EntryMap& EntryAddressBook::effectiveEntryIps() const {
    return m_entryIps.isEmpty() ? m_deps.builtinEntryIps : m_entryIps;
}

// --- Merge ---

void EntryAddressBook::mergeEntryIps(const QJsonObject& document, bool trusted) {
    const QJsonValue value = document.value(QLatin1String("entry_ips"));
    if (!value.isObject())
        return;
    const EntryMap map = readEntryIps(value.toObject());
    // A trusted map replaces the previous one whole, even when it is empty. Addresses it no longer
    // lists stay known through their sightings until those grow old.
    if (trusted) {
        m_entryIps = map;
        noteEntrySeen(map);
        m_trustedEntryIps = map;
        return;
    }
    // The sighting is noted even when nothing survives the narrowing, because it also moves the
    // time span that untrustedWithdrew() relies on. An empty result keeps the current map, so an
    // untrusted document cannot clear it.
    const EntryMap narrowed = narrowEntryIps(map);
    noteUntrustedEntrySeen(narrowed);
    if (!narrowed.isEmpty())
        m_entryIps = narrowed;
}

void EntryAddressBook::mergeEntryPool(const QJsonObject& document) {
    const QJsonValue value = document.value(QLatin1String("entry_pool"));
    if (value.isObject()) {
        EntryMap pool;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isArray())
                continue;
            QStringList list;
            for (const QJsonValue& element : it.value().toArray()) {
                const QString ip = json::string(element).value_or(QString()).trimmed();
                // Keeps the first of any duplicates and the document's order; a node left without
                // a usable address gets no pool.
                if (isPublicIpv4(ip) && !list.contains(ip))
                    list << ip;
            }
            if (!list.isEmpty())
                pool.insert(it.key(), list);
        }
        // The pool must be set before parseTransportPools() runs, because that method filters
        // against m_entryPool. A pool object without one usable address turns pool mode off.
        m_entryPool = pool;
        m_entryPoolMode = !pool.isEmpty();
        m_transportPools = parseTransportPools(document);
    } else {
        // The old pool still counts among the known addresses.
        m_entryPoolMode = false;
        m_transportPools.clear();
    }
    // Read with or without a pool, but it decides about rotation only while pool mode is off.
    m_entryRotate = config_keys::flag(document.value(QLatin1String("entry_rotate")));
}

// Works in two passes: it first collects the transport blocks with the node each belongs to, then
// cuts each block's server_pool down to addresses in that node's entry pool. The result maps node
// to transport to addresses, so the inner EntryMap is keyed by transport here.
QMap<QString, EntryAddressBook::EntryMap>
EntryAddressBook::parseTransportPools(const QJsonObject& document) const {
    // The order in which the per-node blocks are read (not the chain's order).
    static const QStringList kOrder{
        transportName(Transport::Reality),     transportName(Transport::Cdn),
        transportName(Transport::Shadowsocks), transportName(Transport::Hysteria2),
        transportName(Transport::Tuic),        transportName(Transport::Xhttp),
        transportName(Transport::Webproxy)};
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
    for (const QString& t : kOrder) {
        const QJsonValue block = document.value(t);
        // A top-level block has no enclosing node, so without a server_node it cannot be placed
        // and is skipped.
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
                // A block that names no server_node belongs to the node it is listed under; one
                // that names a different node is skipped.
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
        // The order comes from the sorted entry pool, and server_pool acts only as a filter. With
        // a sorted pool of A, B, C and a server_pool of C, X, A the result is A, C.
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
        // Blocks under node_transports were collected last, so they replace a top-level block for
        // the same node and transport. An empty result is not inserted and leaves the earlier one
        // in place.
        if (!sub.isEmpty())
            pools[take.node].insert(take.transport, sub);
    }
    return pools;
}

// --- Trust ---

QStringList EntryAddressBook::trustedKnownIpsFor(const QString& node) const {
    // Joins the last trusted list, the entry pool and the sightings that are still fresh. This is
    // the set an untrusted list is measured against, so whatever is added here widens what such a
    // list may bring in.
    const Millis now = clock();
    QStringList known = trimmedAll(m_trustedEntryIps.value(node));
    known += trimmedAll(m_entryPool.value(node));
    const auto seen = m_entrySeen.value(node);
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (now - it.value() <= kSeenFreshFor)
            known << it.key().trimmed();
    // Built-in addresses count only while no trusted map is held. Once there is one, they are left
    // out even for nodes it does not mention.
    if (m_trustedEntryIps.isEmpty())
        known += trimmedAll(m_deps.builtinEntryIps.value(node));
    known.removeDuplicates();
    return known;
}

// Keeps the untrusted list's own order, drops repeats and leaves out nodes with nothing left. With
// A and B known, a list of A, X, A, B becomes A, B.
EntryAddressBook::EntryMap EntryAddressBook::narrowEntryIps(const EntryMap& untrusted) const {
    EntryMap out;
    for (auto it = untrusted.begin(); it != untrusted.end(); ++it) {
        const QStringList known = trustedKnownIpsFor(it.key());
        QStringList kept;
        for (const QString& raw : it.value()) {
            const QString ip = raw.trimmed();
            if (isPublicIpv4(ip) && known.contains(ip) && !kept.contains(ip))
                kept << ip;
        }
        if (!kept.isEmpty())
            out.insert(it.key(), kept);
    }
    return out;
}

// Tells whether untrusted documents have stopped listing an address. The watched span runs from
// the first to the latest untrusted merge, not up to now, so a single merge proves nothing however
// long ago it was.
bool EntryAddressBook::untrustedWithdrew(const QString& node, const QString& address,
                                         Millis now) const {
    // Mirrors must have been watched for a full hour before their silence means anything.
    if (m_lastUntrustedAt == 0 || m_lastUntrustedAt - m_firstUntrustedAt < kSeenFreshFor)
        return false;
    // An address they have not listed at all counts as withdrawn. One last seen exactly
    // kSeenFreshFor ago does not yet.
    const auto times = m_untrustedSeen.value(node);
    const auto it = times.constFind(address);
    return it == times.cend() || now - it.value() > kSeenFreshFor;
}

// Gives the addresses held for a node from the first source that has them: fresh sightings, then
// the trusted list, then the effective map. Unlike trustedKnownIpsFor() it does not join the
// sources.
QStringList EntryAddressBook::sampledHeldFor(const QString& node, Millis now) const {
    QStringList held;
    const auto seen = m_entrySeen.value(node);
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (now - it.value() <= kSeenFreshFor)
            held << it.key();
    if (!held.isEmpty())
        return held;
    if (m_trustedEntryIps.contains(node))
        return m_trustedEntryIps.value(node);
    return entryIpsFor(node).value_or(QStringList());
}

// --- Sightings ---

void EntryAddressBook::noteEntrySeen(const EntryMap& map) {
    const Millis now = clock();
    bool someNew = false;
    for (auto it = map.begin(); it != map.end(); ++it) {
        auto& times = m_entrySeen[it.key()];
        for (const QString& ip : it.value()) {
            // Has to be checked before the insert below, after which each address would look
            // known.
            someNew = someNew || !times.contains(ip);
            times.insert(ip, now);
        }
    }
    // An address that is new for its node is saved at once; mere refreshes of known ones are saved
    // at most once per kSeenPersistEvery, to spare the store.
    if (!someNew && now - m_lastSeenPersistAt < kSeenPersistEvery)
        return;
    m_lastSeenPersistAt = now;
    persistEntrySeen();
}

void EntryAddressBook::persistEntrySeen() {
    if (m_persistInFlight)
        return;
    m_persistInFlight = true;
    PreferencesStore* prefs = m_deps.preferences;
    m_persistInFlight = false;
    // A failed write leaves memory as it is; the next trigger writes again.
    if (prefs)
        prefs->setString(prefkeys::kEntrySeen, entrySeenJson());
}

// Writes node to address to time in milliseconds, such as {"n1":{"A":1000}}. Stale sightings are
// left out of the text but stay in memory, where readers check the age themselves.
QString EntryAddressBook::entrySeenJson() const {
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

void EntryAddressBook::restoreEntrySeen(const QString& stored) {
    // Text that is empty, does not parse or is not an object restores nothing, and a bad entry
    // further down is skipped without losing the others.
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
                // JSON numbers arrive as doubles, so only whole values below 9.0e15 are taken.
                // That is just under 2^53, up to which a double holds each integer exactly, and it
                // keeps the cast in range.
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
            // Without this cap, a time stored while the clock ran ahead would stay fresh for too
            // long. With now at 1000, a stored 5000 becomes 1000.
            const Millis at = std::min<Millis>(*time, now); // the future counts as now
            if (now - at > kSeenFreshFor)
                continue;
            // A new slot starts at 0, so the stored time wins; an existing later sighting is kept,
            // and restoring late cannot turn it back.
            Millis& slot = m_entrySeen[node.key()][it.key()];
            slot = std::max(slot, at);
        }
    }
}

void EntryAddressBook::noteUntrustedEntrySeen(const EntryMap& map) {
    const Millis now = clock();
    // Zero stands for no untrusted document so far. The first time is kept afterwards, so the
    // watched span grows with each later merge.
    if (m_firstUntrustedAt == 0)
        m_firstUntrustedAt = now;
    m_lastUntrustedAt = now;
    for (auto it = map.begin(); it != map.end(); ++it)
        for (const QString& ip : it.value())
            m_untrustedSeen[it.key()].insert(ip, now);
}

// --- Dead marks and pools ---

void EntryAddressBook::noteEntryDead(const QString& address) {
    const QString ip = address.trimmed();
    if (ip.isEmpty())
        return;
    const Millis now = clock();
    // Marking an address again restarts its full period.
    m_deadUntil.insert(ip, now + kDeadFor);
    for (auto it = m_deadUntil.begin(); it != m_deadUntil.end();) {
        capExpiry(it.value(), now, kDeadFor);
        // Expired marks are removed on each new mark, which keeps the map from growing. erase()
        // returns the next iterator, so the loop header does not advance.
        it = now >= it.value() ? m_deadUntil.erase(it) : std::next(it);
    }
}

// An address without a mark is live. A mark made at time t holds until t + kDeadFor, and at
// exactly that moment the address is live again.
bool EntryAddressBook::isLive(const QString& address) const {
    const auto it = m_deadUntil.find(address);
    if (it == m_deadUntil.end())
        return true;
    const Millis now = clock();
    capExpiry(it.value(), now, kDeadFor);
    return now >= it.value();
}

// Unlike dialablePoolFor(), this gives an empty list when all addresses are dead, which lets
// endpointPoolFor() move on to its next choice.
QStringList EntryAddressBook::liveOf(const QStringList& list, const QString& transport) const {
    QStringList out;
    for (const QString& ip : dialablePool(list, transport))
        if (isLive(ip))
            out << ip;
    return out;
}

QStringList EntryAddressBook::dialablePoolFor(const QStringList& list,
                                              const QString& transport) const {
    const QStringList filtered = dialablePool(list, transport);
    QStringList live;
    for (const QString& ip : filtered)
        if (isLive(ip))
            live << ip;
    // A pool where every address is dead is still returned whole.
    return live.isEmpty() ? filtered : live;
}

// No value means the node is missing from the effective map; a node that is present may still give
// an empty list.
std::optional<QStringList> EntryAddressBook::entryIpsFor(const QString& node) const {
    const EntryMap& map = effectiveEntryIps();
    const auto it = map.constFind(node);
    if (it == map.cend())
        return std::nullopt;
    return *it;
}

// The merged map is searched before the pool, so it decides when an address appears in both. The
// built-in map is not consulted.
std::optional<QString> EntryAddressBook::nodeForEntryIp(const QString& address) const {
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

// In pool mode each node decides for itself by having a pool, and the entry_rotate flag is
// ignored.
bool EntryAddressBook::entryRotationEnabledFor(const QString& node) const {
    if (m_entryPoolMode)
        return !m_entryPool.value(node).isEmpty();
    return m_entryRotate;
}

// An empty result means there is no rotation for this node or nothing to rotate over. In pool mode
// the candidates come from the pools alone; otherwise they come from the held addresses minus
// those withdrawn.
QStringList EntryAddressBook::endpointPoolFor(const QString& node, const QString& transport) const {
    if (node.isEmpty() || !entryRotationEnabledFor(node))
        return {};
    QStringList list;
    if (m_entryPoolMode) {
        const QStringList base = sortedEntryPool(m_entryPool.value(node));
        const QStringList sub = m_transportPools.value(node).value(transport);
        list = base;
        if (!sub.isEmpty()) {
            // Live addresses of the transport's own pool come first, then live ones of the node's
            // whole pool. With A in the former and A, B in the latter, a dead A gives B.
            if (const QStringList live = liveOf(sub, transport); !live.isEmpty())
                return live;
            if (const QStringList live = liveOf(base, transport); !live.isEmpty())
                return live;
            // Nothing is live in either pool, so the transport's own pool is used despite its dead
            // marks; dialablePoolFor() below then returns it without dropping them.
            list = sub;
        }
    } else {
        const Millis now = clock();
        const QStringList held = sampledHeldFor(node, now);
        QStringList kept;
        for (const QString& ip : held)
            if (!untrustedWithdrew(node, ip, now))
                kept << ip;
        // If each held address was withdrawn, all of them are used, so untrusted documents cannot
        // empty the list by leaving addresses out.
        list = sortedEntryPool(kept.isEmpty() ? held : kept);
    }
    return dialablePoolFor(list, transport);
}

QStringList EntryAddressBook::endpointOrder(const QString& node, const QString& transport,
                                            const QString& key, const QStringList& proven) const {
    const QStringList pool = endpointPoolFor(node, transport);
    if (pool.isEmpty())
        return {};
    return endpointOrderFor(key, transport, pool, proven);
}

// Finds replacements for a pinned address that was withdrawn. An empty answer means the pin stays,
// which covers pool mode, an address still being listed and the lack of a better one.
QStringList EntryAddressBook::withdrawnPinPool(const QString& node, const QString& transport,
                                               const QString& current) const {
    if (node.isEmpty() || current.isEmpty() || m_entryPoolMode)
        return {};
    const Millis now = clock();
    if (!untrustedWithdrew(node, current, now))
        return {};
    const QStringList held = sampledHeldFor(node, now);
    // An address that is not held for this node did not come from these lists, so its absence from
    // untrusted documents says nothing.
    if (!held.contains(current))
        return {};
    QStringList kept;
    // Stricter than endpointPoolFor(): an address must be both listed and live, since trading the
    // current one for a dead one would gain nothing.
    for (const QString& ip : held)
        if (!untrustedWithdrew(node, ip, now) && isLive(ip))
            kept << ip;
    return dialablePoolFor(sortedEntryPool(kept), transport);
}

QString EntryAddressBook::pickEndpoint(const QString& node, const QString& transport,
                                       const QString& current, const QString& key,
                                       const QStringList& proven) const {
    // With rotation the first address in the order wins, even if current is in the pool too.
    const QStringList order = endpointOrder(node, transport, key, proven);
    if (!order.isEmpty())
        return order.first();
    // Outside rotation the current address stays, unless the mirrors withdrew it.
    const QStringList pool = withdrawnPinPool(node, transport, current);
    if (pool.isEmpty())
        return current;
    const QStringList pinned = endpointOrderFor(key, transport, pool, proven);
    // The current address is also the last resort, so the result is empty only if the caller
    // passed an empty one.
    return pinned.isEmpty() ? current : pinned.first();
}

// False whenever pool mode is off. In pool mode a node without a pool gives true for any address.
bool EntryAddressBook::servedAsSpare(const QString& node, const QString& address) const {
    return m_entryPoolMode && !m_entryPool.value(node).contains(address);
}

} // namespace velk
