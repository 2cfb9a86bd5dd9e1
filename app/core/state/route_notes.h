#pragma once

#include "core/async/scheduler.h"

#include <QString>
#include <optional>

namespace velk {

// What the route notes have seen of the machine's own paths, and the egress address of the
// running dial. One object in AppContext.
class RouteNotes {
public:
    struct Dial {
        // The egress address the configuration last reported; a reconnect never notes a move.
        QString lastEgress;

        bool operator==(const Dial&) const = default;
    };
    Dial current;

    // The device was last seen leaving through something that is not the tunnel; transport
    // verdicts are distrusted for a while after it.
    std::optional<Millis> foreignRouteSeenAt;
    // The device's public address with the tunnel down, and when it was read.
    QString lineExitIp;
    std::optional<Millis> lineExitIpAt;
    // The last IPv6 note written; cleared by a network change and by a user or launch-time
    // connect.
    QString lastIpv6Note;
    std::optional<Millis> lastForeignTunnelCheckAt;
    std::optional<Millis> lastIpv6CheckAt;
    // Set on every state change while the tunnel is not disconnected.
    std::optional<Millis> notDisconnectedAt;

    void beginDial() { current = {}; }
};

} // namespace velk
