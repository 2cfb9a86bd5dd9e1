#pragma once

#include "core/async/scheduler.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

class PreferencesStore;

// The entry addresses of every node and the rules that keep untrusted sources from widening
// them. Trusted documents set the addresses; mirrors on the nodes may only narrow them, or
// withdraw one by no longer listing it for an hour. The book remembers when each address
// was last published (across launches), which addresses died lately, and the curated pools,
// and answers which addresses to dial. Every time stamp comes from the Scheduler's wall
// clock.
//
// Node-keyed maps are ordered by node id, so "map order" is node-id order throughout.
class EntryAddressBook {
public:
    using EntryMap = QMap<QString, QStringList>;
    using SeenMap = QMap<QString, QMap<QString, Millis>>;

    static constexpr Millis kSeenFreshFor = 3600 * 1000;
    static constexpr Millis kSeenPersistEvery = 5 * 60 * 1000;
    static constexpr Millis kDeadFor = 30 * 60 * 1000;

    struct Deps {
        const Scheduler& scheduler;
        PreferencesStore* preferences; // null: sightings live in memory only
        EntryMap builtinEntryIps;      // stands in while no entry map is known
    };

    explicit EntryAddressBook(Deps deps);

    // --- Merge of one document ---

    // "entry_ips": a trusted document replaces the map, an untrusted one may only narrow it.
    void mergeEntryIps(const QJsonObject& document, bool trusted);
    // "entry_pool" (with its per-transport sub-pools) and "entry_rotate"; trusted only.
    void mergeEntryPool(const QJsonObject& document);

    // --- State ---

    const EntryMap& entryIps() const { return m_entryIps; }
    const EntryMap& trustedEntryIps() const { return m_trustedEntryIps; }
    const EntryMap& builtinEntryIps() const { return m_deps.builtinEntryIps; }
    // entryIps, or the built-in map while entryIps is empty.
    const EntryMap& effectiveEntryIps() const;
    const EntryMap& entryPool() const { return m_entryPool; }
    bool entryPoolMode() const { return m_entryPoolMode; }
    bool entryRotate() const { return m_entryRotate; }
    const QMap<QString, EntryMap>& transportPools() const { return m_transportPools; }
    const SeenMap& entrySeen() const { return m_entrySeen; }
    const SeenMap& untrustedSeen() const { return m_untrustedSeen; }

    // --- Lookups ---

    std::optional<QStringList> entryIpsFor(const QString& node) const;
    std::optional<QString> nodeForEntryIp(const QString& address) const;
    bool entryRotationEnabledFor(const QString& node) const;
    QStringList endpointPoolFor(const QString& node, const QString& transport = QString()) const;
    // The pool in assignment order for key; proven addresses are those of live routes.
    QStringList endpointOrder(const QString& node, const QString& transport, const QString& key,
                              const QStringList& proven) const;
    QString pickEndpoint(const QString& node, const QString& transport, const QString& current,
                         const QString& key, const QStringList& proven) const;
    bool servedAsSpare(const QString& node, const QString& address) const;

    // --- Dead marks ---

    void noteEntryDead(const QString& address);
    bool isLive(const QString& address) const;

    // --- Sightings, persisted as JSON text ---

    void restoreEntrySeen(const QString& stored);
    QString entrySeenJson() const;

    // --- Trust queries ---

    // What a trusted source vouched for lately: only these survive narrowing.
    QStringList trustedKnownIpsFor(const QString& node) const;
    // The mirrors, watched for at least an hour, stopped listing the address an hour ago.
    bool untrustedWithdrew(const QString& node, const QString& address, Millis now) const;

private:
    Millis clock() const;

    EntryMap narrowEntryIps(const EntryMap& untrusted) const;
    QStringList sampledHeldFor(const QString& node, Millis now) const;
    QMap<QString, EntryMap> parseTransportPools(const QJsonObject& document) const;
    void noteEntrySeen(const EntryMap& map);
    void noteUntrustedEntrySeen(const EntryMap& map);
    void persistEntrySeen();
    QStringList liveOf(const QStringList& list, const QString& transport) const;
    QStringList dialablePoolFor(const QStringList& list, const QString& transport) const;
    QStringList withdrawnPinPool(const QString& node, const QString& transport,
                                 const QString& current) const;

    Deps m_deps;
    EntryMap m_entryIps;
    EntryMap m_trustedEntryIps;
    EntryMap m_entryPool;
    bool m_entryPoolMode = false;
    bool m_entryRotate = false;
    QMap<QString, EntryMap> m_transportPools;
    SeenMap m_entrySeen;
    SeenMap m_untrustedSeen;
    Millis m_firstUntrustedAt = 0;
    Millis m_lastUntrustedAt = 0;
    // Mutable: a reader pulls in a mark stretched by a clock moved back (capExpiry).
    mutable QMap<QString, Millis> m_deadUntil;
    Millis m_lastSeenPersistAt = 0;
    bool m_persistInFlight = false;
};

} // namespace velk
