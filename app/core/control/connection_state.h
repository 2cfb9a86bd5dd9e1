#pragma once

#include "core/async/completion.h"
#include "core/async/scheduler.h"
#include "core/tunnel/vpn_state.h"

#include <QString>
#include <cstdint>
#include <variant>

namespace velk::connection {

// How a dial came about; it decides the rules that judge the attempt and what the screens
// show while it runs.
struct DialOrigin {
    bool userInitiated = false; // a tap, a server switch or the auto-connect setting
    bool reconnect = false;     // part of a passive or silent reconnect
    bool silent = false;        // a silent reconnect the controller started itself
    bool failingOver = false;   // reads as bypassing censorship until proven healthy
    bool afterHandover = false; // a reconnect after a network change: spends no budget
};

// Nothing runs and nothing is pending.
struct Idle {
    VpnState shown = VpnState::disconnected;
};

// The tunnel dropped on its own; a passive reconnect is due when the timer fires.
struct Dropped {
    Dropped(Scheduler& scheduler, bool failingOver)
        : failingOver(failingOver)
        , reconnectDue(scheduler) {}
    bool failingOver;
    VpnState shown = VpnState::disconnected;
    Timer reconnectDue;
};

// One dial: link, staging, start, then the wait for the engine under the watchdog. The dial
// coroutine that owns it knows it by `id`; once the phase is left, the coroutine abandons.
struct Dialling {
    Dialling(Scheduler& scheduler, std::uint64_t id, DialOrigin origin)
        : id(id)
        , origin(origin)
        , watchdog(scheduler)
        , attemptFailure(scheduler) {}
    std::uint64_t id;
    DialOrigin origin;
    // The user's attempt is judged by the 7 s drop rule until it comes up or fails.
    bool judgedAsUserAttempt = false;
    // A bridge call (staging or start) is running: a disconnected reading is its own.
    bool callInFlight = false;
    VpnState shown = VpnState::connecting;
    AbortSignal abort;
    Timer watchdog;
    Timer attemptFailure;
};

struct Connected {
    // A failover stays on the screens until the new tunnel is proven healthy.
    bool failingOver = false;
    VpnState shown = VpnState::connected;
};

// A reconnect the controller decided: the old tunnel is torn down, then a new dial runs
// (it becomes a Dialling carrying this phase's origin).
struct Reconnecting {
    Reconnecting(Scheduler& scheduler, DialOrigin origin, bool fromDeadEnd, VpnState shown)
        : origin(origin)
        , fromDeadEnd(fromDeadEnd)
        , shown(shown)
        , watchdog(scheduler) {}
    DialOrigin origin;
    bool fromDeadEnd; // a dead-end retry of a sealed tunnel: the dead end still shows
    VpnState shown;   // what showed when it was decided, until the old tunnel is down
    Timer watchdog;
};

// Nothing left to try in this episode; the retry timer runs the dead-end schedule. A
// sealed dead end keeps its tunnel up (the kill switch), so traffic stays sealed.
struct DeadEnd {
    DeadEnd(Scheduler& scheduler, bool sealed, VpnState shown)
        : sealed(sealed)
        , shown(shown)
        , retry(scheduler) {}
    bool sealed;
    VpnState shown;
    Timer retry;
};

// A stop is on its way to the service. What the screens showed stays until the service
// reads disconnected (or the stop watchdog gives up on a dial that never came up).
struct Stopping {
    Stopping(Scheduler& scheduler, bool byUser, bool fromDeadEnd, VpnState shown)
        : byUser(byUser)
        , fromDeadEnd(fromDeadEnd)
        , shown(shown)
        , watchdog(scheduler) {}
    bool byUser;
    bool fromDeadEnd; // the dead end's error stays on the screens after the stop
    VpnState shown;
    Timer watchdog;
};

using State = std::variant<Idle, Dropped, Dialling, Connected, Reconnecting, DeadEnd, Stopping>;

// The three-valued state the screens see. Every phase carries it: it starts as what the
// phase means and follows the service's readings where the phase lets them through.
VpnState shownState(const State& state);
VpnState& shownState(State& state);

} // namespace velk::connection
