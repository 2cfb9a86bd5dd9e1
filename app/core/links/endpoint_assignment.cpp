/*
 * Ranks the addresses of a pool by hash score for a device key and a transport, and builds
 * dialling orders on that ranking. assignEndpoints walks the transports in their fixed order and
 * weighs the ranking against the addresses already taken; endpointOrderFor then puts that primary
 * ahead of the rest. planGroupBudget is separate arithmetic over TransportBudget, a small list
 * with unique kinds that keeps insertion order. Results depend only on the arguments, so equal
 * inputs give equal answers.
 */
#include "core/links/endpoint_assignment.h"

#include <QCryptographicHash>
#include <QHash>
#include <algorithm>
#include <cstdlib>

namespace velk {

namespace {

// Limits the filling rounds of planGroupBudget only; seeds may already exceed it.
constexpr int kMaxGroupMembers = 8;
// Larger than any real load or index distance, so it can stand for "nobody holds this address yet"
// and for "no best found yet".
constexpr int kFar = 1 << 30;

} // namespace

// The position in this list matters beyond iteration: assignEndpoints measures how far apart two
// transports are by their indexes here, so reordering moves primaries.
const QStringList& assignmentTransports() {
    static const QStringList names = [] {
        QStringList out;
        for (Transport transport : {Transport::Hysteria2, Transport::Tuic, Transport::Xhttp,
                                    Transport::Reality, Transport::Shadowsocks})
            out << transportName(transport);
        return out;
    }();
    return names;
}

// The NUL bytes keep the fields apart, so "ab" with "c" and "a" with "bc" hash differently. Any
// change to this input reshuffles the assignments of existing devices.
qint64 hrwScore(const QString& key, const QString& transport, const QString& address) {
    QByteArray text = key.toUtf8();
    text.append('\0');
    text.append(transport.toUtf8());
    text.append('\0');
    text.append(address.toUtf8());
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    quint64 value = 0;
    // The cast to quint8 stops a negative char from sign-extending over the bytes already shifted
    // in.
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<quint8>(digest[i]);
    return static_cast<qint64>(value & 0x7FFFFFFFFFFFFFFFull);
}

// Each score depends on its own address alone, so removing one address leaves the relative order
// of the others unchanged.
QStringList hrwOrder(const QString& key, const QString& transport, const QStringList& pool) {
    QList<std::pair<qint64, QString>> scored;
    scored.reserve(pool.size());
    for (const QString& address : pool)
        scored.append({hrwScore(key, transport, address), address});
    // The text tie-break makes the result independent of the order of the pool.
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first > b.first;
        return a.second < b.second;
    });
    QStringList out;
    out.reserve(scored.size());
    for (const auto& entry : scored)
        out << entry.second;
    return out;
}

qint64 ipv4Key(const QString& address) {
    const auto octets = parseIpv4(address, LeadingZeros::Allowed);
    return octets ? qint64{ipv4Value(*octets)} : -1;
}

QStringList sortedEntryPool(const QStringList& addresses) {
    QStringList unique;
    for (const QString& raw : addresses) {
        const QString address = raw.trimmed();
        if (!address.isEmpty() && !unique.contains(address))
            unique << address;
    }
    QList<std::pair<qint64, QString>> keyed;
    keyed.reserve(unique.size());
    for (const QString& address : unique)
        keyed.append({ipv4Key(address), address});
    std::sort(keyed.begin(), keyed.end());
    QStringList out;
    out.reserve(keyed.size());
    for (const auto& entry : keyed)
        out << entry.second;
    return out;
}

// An empty transport name is filtered like any transport other than Reality. The order is kept,
// and the result can be empty.
QStringList dialablePool(const QStringList& pool, const QString& transport) {
    if (transport == transportName(Transport::Reality))
        return pool;
    QStringList kept;
    for (const QString& address : pool)
        if (isDialableEntryAddress(address))
            kept << address;
    return kept.size() == pool.size() ? pool : kept;
}

// Greedy: each transport takes the least loaded address, and among equals the one whose holders
// are furthest away in the transport order. With two addresses, transports 0, 2 and 4 share one
// and 1 and 3 the other: at index 2 both loads are 1, but the distances are 2 and 1.
QMap<QString, QString> assignEndpoints(const QString& key, const QStringList& pool) {
    QMap<QString, QString> assigned;
    if (pool.isEmpty())
        return assigned;
    // Maps each address to the indexes of the transports it already serves.
    QHash<QString, QList<int>> load;
    for (const QString& address : pool)
        load.insert(address, {});
    const QStringList& transports = assignmentTransports();
    for (int i = 0; i < transports.size(); ++i) {
        const QStringList order = hrwOrder(key, transports[i], pool);
        QString best = order.first();
        int bestLoad = kFar;
        int bestDistance = -1;
        for (const QString& address : order) {
            const QList<int>& held = load[address];
            const int addressLoad = static_cast<int>(held.size());
            int distance = kFar;
            for (int c : held)
                distance = std::min(distance, std::abs(c - i));
            // Both comparisons are strict, so on a full tie the address earlier in the ranking
            // stays.
            if (addressLoad < bestLoad || (addressLoad == bestLoad && bestDistance < distance)) {
                best = address;
                bestLoad = addressLoad;
                bestDistance = distance;
            }
            // No later address can beat a load of zero, so the highest-ranked free one wins.
            if (bestLoad == 0)
                break;
        }
        assigned.insert(transports[i], best);
        load[best].append(i);
    }
    return assigned;
}

QStringList endpointOrderFor(const QString& key, const QString& transport, const QStringList& pool,
                             const QStringList& proven) {
    if (pool.isEmpty())
        return {};
    const QStringList order = hrwOrder(key, transport, pool);
    // A transport outside the fixed list has no assignment and falls back to its own top-ranked
    // address.
    const QString first = assignEndpoints(key, pool).value(transport, order.first());
    QStringList out{first};
    // The runner-up may be the top-ranked address itself, when load balancing gave the transport a
    // different primary.
    for (const QString& address : order) {
        if (address != first) {
            out << address;
            break;
        }
    }
    // Proven addresses that have left the pool are skipped.
    for (const QString& address : proven)
        if (pool.contains(address) && !out.contains(address))
            out << address;
    for (const QString& address : order)
        if (!out.contains(address))
            out << address;
    return out;
}

TransportBudget::TransportBudget(std::initializer_list<std::pair<QString, int>> entries) {
    for (const auto& [kind, count] : entries)
        set(kind, count);
}

bool TransportBudget::contains(const QString& kind) const {
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const auto& e) { return e.first == kind; });
}

// The fallback applies only to an absent kind; a stored 0 is returned as 0.
int TransportBudget::value(const QString& kind, int fallback) const {
    for (const auto& [k, count] : m_entries)
        if (k == kind)
            return count;
    return fallback;
}

void TransportBudget::set(const QString& kind, int count) {
    for (auto& entry : m_entries) {
        if (entry.first == kind) {
            entry.second = count;
            return;
        }
    }
    m_entries.append({kind, count});
}

void TransportBudget::remove(const QString& kind) {
    m_entries.removeIf([&](const auto& e) { return e.first == kind; });
}

int TransportBudget::total() const {
    int sum = 0;
    for (const auto& entry : m_entries)
        sum += entry.second;
    return sum;
}

// Equal sizes and a one-way lookup suffice because set() never stores a kind twice.
bool operator==(const TransportBudget& a, const TransportBudget& b) {
    if (a.m_entries.size() != b.m_entries.size())
        return false;
    return std::all_of(a.m_entries.begin(), a.m_entries.end(), [&](const auto& e) {
        return b.contains(e.first) && b.value(e.first) == e.second;
    });
}

TransportBudget planGroupBudget(const TransportBudget& wants, const TransportBudget& seeds,
                                const QStringList& priority) {
    // Only wanted kinds enter, in order of precedence: the caller's priority, the fixed
    // transports, then kinds known only to the wants.
    QStringList kinds;
    auto addKind = [&](const QString& kind) {
        if (wants.contains(kind) && !kinds.contains(kind))
            kinds << kind;
    };
    for (const QString& kind : priority)
        addKind(kind);
    for (const QString& kind : assignmentTransports())
        addKind(kind);
    for (const auto& entry : wants.entries())
        addKind(entry.first);

    TransportBudget plan;
    qint64 total = 0;
    for (const auto& [kind, n] : seeds.entries()) {
        if (n <= 0)
            continue;
        // A seed is cut down to its want, but a seeded kind nobody wants keeps its full count.
        const int count = wants.contains(kind) ? std::min(wants.value(kind), n) : n;
        if (count > 0) {
            plan.set(kind, count);
            total += count;
        }
    }

    // The round number is the level each kind may reach. With reality seeded at 2 and both reality
    // and tuic wanting 3, rounds 1 and 2 raise only tuic, and round 3 adds one to each.
    for (int round = 1; total < kMaxGroupMembers; ++round) {
        bool added = false;
        bool waiting = false;
        for (const QString& kind : kinds) {
            const int have = plan.value(kind);
            const int want = wants.value(kind);
            if (have >= want)
                continue;
            if (have >= round) {
                // Notes that this kind can still grow in a later round; otherwise a round that
                // adds nothing would end the loop too soon.
                waiting = true;
                continue;
            }
            if (total >= kMaxGroupMembers)
                break;
            plan.set(kind, have + 1);
            ++total;
            added = true;
        }
        if (!added && !waiting)
            break;
    }

    TransportBudget out;
    for (const auto& [kind, count] : plan.entries())
        if (count >= 1)
            out.set(kind, count);
    return out;
}

} // namespace velk
