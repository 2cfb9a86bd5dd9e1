#pragma once

#include "core/async/scheduler.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace velk {

class PreferencesStore;
class SecretProtection;

// What the configuration leaves for the next launch: the last accepted trusted document,
// stored exactly as it was received, and the country the backend placed the client in by
// its address. The document carries transport passwords, so it is only ever stored
// protected for the current user.
class RemoteConfigCache {
public:
    // A cached document older than this has lost its short-lived server state.
    static constexpr Millis kFreshFor = 6 * 3600 * 1000;

    struct Deps {
        const Scheduler& scheduler;    // wall clock: when a document was saved
        PreferencesStore* preferences; // null: nothing is read or written
        // Null: the document is neither read nor written (never stored in the clear).
        const SecretProtection* protection;
    };

    explicit RemoteConfigCache(Deps deps);

    // Stores the body text as received, with the time; a failed write is swallowed.
    void save(const QString& body);
    // The cached document; when it is stale or has no time stamp, without "live_routes",
    // "entry_pool" and "entry_rotate". Nothing when no readable object is cached: start-up
    // goes on without one, whatever the reason. A document found in the clear is written
    // back protected.
    std::optional<QJsonObject> load();

    // A failed write is swallowed.
    void savePlacedCountry(const QString& country);
    // The saved placement, trimmed and lower-cased, when it is two letters a-z.
    std::optional<QString> savedPlacedCountry() const;

private:
    Deps m_deps;
};

} // namespace velk
