#pragma once

#include "core/async/scheduler.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace velk {

// The fingerprints of the engine's dial-error lines already counted for one address, so a
// line that stays in the engine's ring counts once.
struct CountedLineMemory {
    static constexpr int kCapacity = 64; // the oldest fingerprint goes first

    QStringList order; // oldest first
    QSet<QString> fingerprints;

    bool operator==(const CountedLineMemory&) const = default;
};

// What the engine's log has taught about entry addresses. One object in AppContext; all of
// it is voided by a tap connect and by a network change.
class EngineEvidence {
public:
    // Readings that brought new failing lines, per entry address.
    QMap<QString, int> engineDialFailures;
    QMap<QString, CountedLineMemory> engineCountedDialLines;
    // Entry address -> expiry; pruned by its reader.
    QMap<QString, Millis> engineDeadIps;
    // Length ":" hash of the last ring text consumed; the same text is consumed once.
    QString lastConsumedFingerprint;

    void voidEngineEvidence() { *this = {}; }

    bool operator==(const EngineEvidence&) const = default;
};

} // namespace velk
