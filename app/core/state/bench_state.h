#pragma once

#include "core/async/scheduler.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace velk {

// One benched entry address.
struct BenchEntry {
    // Network key where the penalty was taken: "" until persisted, "-" when the network could
    // not be identified.
    QString net;
    Millis until = 0;
    // "endpoint-failover", "node-failover", "engine" or "engine-own-network".
    QString why;

    bool operator==(const BenchEntry&) const = default;
};

// One text of the stored bench: address, until, why and net joined by "|".
struct StoredBenchEntry {
    QString address;
    BenchEntry entry;

    QString toText() const;
    // Nothing unless the text has exactly four fields and the second is an integer; whether
    // the entry is still due and was taken on this network is the reader's question.
    static std::optional<StoredBenchEntry> fromText(const QString& text);

    bool operator==(const StoredBenchEntry&) const = default;
};

// A live-route lead that failed: its key (transport "@" address) and when.
struct LeadFailure {
    QString key;
    Millis at = 0;

    bool operator==(const LeadFailure&) const = default;
};

// What failed dials are held against: entry addresses, CDN endpoints and live-route leads.
// One object in AppContext; expired penalties are pruned by their readers.
class BenchState {
public:
    // The address and CDN penalties, cleared together by a tap connect and a network change.
    struct Penalties {
        QMap<QString, BenchEntry> penalizedIps;
        QMap<QString, Millis> penalizedCdnEndpoints; // endpoint key -> expiry

        bool operator==(const Penalties&) const = default;
    };
    Penalties penalties;

    // Oldest first; a new failure drops the oldest when kMaxLeadFailures are held. Cleared by
    // every chain reset, not by a network change.
    static constexpr int kMaxLeadFailures = 24;
    QList<LeadFailure> leadFailedSincePayload;

    // Times the bench was voided in this process; a bench voided before it was read back at
    // start is not restored.
    int benchVoids = 0;
    // The "this network cannot be identified" line is written once per process.
    bool unnamedNetworkLogged = false;

    void clearPenalties() { penalties = {}; }
};

} // namespace velk
