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
        QString _dialedNode;
        QString _dialedEntryIp;   // "" when the dial went through a transport, a front or UDP
        QString _dialedEntryNode; // the server whose pool answers for a failure; "" when none
        QString _dialedTransport; // "" means reality or CDN
        QString _dialedTransportEndpoint;
        bool _pinnedDial = false;
        QString _chainPick; // burnt into the chain's tried set when the dial fails
        QString _leadKey;   // transport "@" address of a live-route lead
        bool _probingNarrowed = false;
        std::optional<QString> _dialedCdnHost;
        std::optional<QString> _dialedCdnKey;
        QMap<QString, QString> _dialedRouteIps; // transport -> server address

        bool operator==(const Dial&) const = default;
    };
    Dial current;

    // Tier of the current dial (true: reserved); kept across resolutions, set by each.
    bool _dialTier = false;

    // --- Configuration freshness ---
    bool _configFetchedForDial = false;
    int _configFailStreak = 0;            // 0..99
    std::optional<Millis> _lastResolveAt; // start of the previous resolution

    // --- Device credential use ---
    // Links fall back to the shared identity; cleared when the server re-keys the credential.
    bool _credentialSuspended = false;
    // Dials with the credential since traffic was last seen.
    int _credentialDialsWithoutTraffic = 0;

    // Clears what the previous dial chose. The tier, the freshness and the credential
    // budget outlive a dial.
    void beginDial() { current = {}; }

    // A new credential starts with a clean budget and is used again.
    void credentialReplaced();
};

} // namespace velk
