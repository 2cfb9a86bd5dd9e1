#pragma once

#include "core/model/address.h"
#include "core/model/transport.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <utility>

// Which entry address each transport of one device dials first, by rendezvous hashing
// (highest random weight) over SHA-256: the same answer for the same device and pool,
// devices spread over the pool, one device's transports on different addresses where the
// pool allows, and few moves when the pool changes. Pure functions, no state.
// Transports are named by their texts here (transportName): a name is part of the hash's
// input, and a budget may carry kinds this build does not know.
namespace velk {

// "hysteria2", "tuic", "xhttp", "reality", "shadowsocks": the fixed assignment order.
const QStringList& assignmentTransports();

// First 8 bytes of SHA-256(key NUL transport NUL address), big-endian, top bit cleared.
qint64 hrwScore(const QString& key, const QString& transport, const QString& address);
// The pool by descending score; equal scores by ascending address text.
QStringList hrwOrder(const QString& key, const QString& transport, const QStringList& pool);
// a.b.c.d as a big-endian 32-bit number (leading zeros read as decimal), or -1 when the text
// is not four 0..255 parts.
qint64 ipv4Key(const QString& address);
// Trimmed, empty ones dropped, first occurrence kept, sorted by ipv4Key then text.
QStringList sortedEntryPool(const QStringList& addresses);
// Reality may use any address; other transports only dialable ones (isDialableEntryAddress,
// core/model/address.h).
QStringList dialablePool(const QStringList& pool, const QString& transport = QString());
// Transport name -> its primary address (empty for an empty pool).
QMap<QString, QString> assignEndpoints(const QString& key, const QStringList& pool);
// Primary, runner-up, proven addresses of the pool, then the rest in rendezvous order.
QStringList endpointOrderFor(const QString& key, const QString& transport, const QStringList& pool,
                             const QStringList& proven);

// Transport name -> member count, in insertion order.
class TransportBudget {
public:
    TransportBudget() = default;
    TransportBudget(std::initializer_list<std::pair<QString, int>> entries);

    bool contains(const QString& kind) const;
    int value(const QString& kind, int fallback = 0) const;
    // Replaces the count in place, or appends the kind.
    void set(const QString& kind, int count);
    void remove(const QString& kind);
    const QList<std::pair<QString, int>>& entries() const { return m_entries; }
    int total() const;
    bool isEmpty() const { return m_entries.isEmpty(); }

    // Same kinds with the same counts, whatever the order.
    friend bool operator==(const TransportBudget& a, const TransportBudget& b);

private:
    QList<std::pair<QString, int>> m_entries;
};

// Members of each transport in the engine's failover group: seeds first, then one member
// per wanting kind per pass in kind order, until every want is met or 8 are planned.
TransportBudget planGroupBudget(const TransportBudget& wants, const TransportBudget& seeds,
                                const QStringList& priority);

} // namespace velk
