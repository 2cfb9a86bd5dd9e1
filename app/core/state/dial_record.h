#pragma once

#include "core/async/scheduler.h"

#include <QMap>
#include <QString>
#include <optional>

namespace velk {

// What link resolution decided for the current dial, read back by penalties, the transport
// chain, the tunnel options, the engine configuration and the evidence side. One object in
// AppContext; the per-dial part is reset at the start of every resolution.
class DialRecord {
public:
    // What one dial chose; replaced as a whole by beginDial.
    struct Dial {
        QString dialedNode;
        QString dialedEntryIp;   // "" when the dial went through a transport, a front or UDP
        QString dialedEntryNode; // the server whose pool answers for a failure; "" when none
        QString dialedTransport; // "" means reality or CDN
        QString dialedTransportEndpoint;
        bool pinnedDial = false;
        QString chainPick; // burnt into the chain's tried set when the dial fails
        QString leadKey;   // transport "@" address of a live-route lead
        bool probingNarrowed = false;
        std::optional<QString> dialedCdnHost;
        std::optional<QString> dialedCdnKey;
        QMap<QString, QString> dialedRouteIps; // transport -> server address

        bool operator==(const Dial&) const = default;
    };
    Dial current;

    // Tier of the current dial (true: reserved); kept across resolutions, set by each.
    bool dialTier = false;

    // --- Configuration freshness ---
    bool configFetchedForDial = false;
    int configFailStreak = 0;            // 0..99
    std::optional<Millis> lastResolveAt; // start of the previous resolution

    // --- Device credential use ---
    // Links fall back to the shared identity; cleared when the server re-keys the credential.
    bool credentialSuspended = false;
    // Dials with the credential since traffic was last seen.
    int credentialDialsWithoutTraffic = 0;

    // Clears what the previous dial chose. The tier, the freshness and the credential
    // budget outlive a dial.
    void beginDial() { current = {}; }

    // A new credential starts with a clean budget and is used again.
    void credentialReplaced();
};

} // namespace velk
