#pragma once

#include "core/async/scheduler.h"

#include <QMap>
#include <QSet>
#include <QString>

namespace velk {

// How far the transport chain has escalated. One object in AppContext. An episode starts
// at a user connect or after a verified payload and ends with a network change; the pick of
// the running dial is the dial record's `chainPick`.
class ChainState {
public:
    struct Episode {
        QSet<QString> chainTried; // tried and failed in this episode
        int chainCycles = 0;      // times the whole chain was exhausted

        bool operator==(const Episode&) const = default;
    };
    Episode current;

    // Set when the engine group owned the endpoint choice, so the next dial escalates by
    // transport; cleared by a tap connect and a network change, not by an episode's start.
    bool forceChainEscalation = false;
    // The current dial puts Hysteria2 first; recorded with the tunnel options of each dial.
    bool udpPrimaryDial = false;

    // When each path (transport "@" server) was last dialled on one network, so that the
    // walk takes what was not tried here before what failed. It outlives episodes: a proof
    // does not make the paths that failed before it fresh. Cleared by a tap.
    struct Walk {
        QString network; // the network key the times were taken on
        QMap<QString, Millis> lastDialled;

        bool operator==(const Walk&) const = default;
    };
    Walk walk;

    void beginEpisode() { current = {}; }
};

} // namespace velk
