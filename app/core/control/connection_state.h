#pragma once

#include "core/async/completion.h"
#include "core/async/scheduler.h"
#include "core/tunnel/vpn_state.h"

#include <QString>
#include <cstdint>
#include <variant>

namespace velk::connection {

// What an episode of recovery shows on the screens: a failover reads as bypassing
// censorship; a reconnect after a network handover does not, and spends no budget.
enum class Recovery { none, failover, handover };

// How a dial came about; it decides the rules that judge the attempt.
struct DialOrigin {
    bool userInitiated = false; // a tap, a server switch or the auto-connect setting
    bool reconnect = false;     // part of a passive or silent reconnect
    bool silent = false;        // a silent reconnect the controller started itself
    Recovery recovery = Recovery::none;
};

// Nothing runs and nothing is pending.
struct Idle {};

// The tunnel dropped on its own; a passive reconnect is due when the timer fires.
struct Dropped {
    explicit Dropped(Scheduler& scheduler)
        : reconnectDue(scheduler) {}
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
    // The service read disconnected while this dial runs (the old engine's tear-down or
    // an engine that is not up yet).
    bool readDisconnected = false;
    AbortSignal abort;
    Timer watchdog;
    Timer attemptFailure;
};

struct Connected {
    // A failover stays on the screens until the new tunnel is proven healthy.
    Recovery recovery = Recovery::none;
};

// A reconnect the controller decided: the old tunnel is torn down, then a new dial runs
// (it becomes a Dialling carrying this phase's origin).
struct Reconnecting {
    Reconnecting(Scheduler& scheduler, DialOrigin origin, bool fromDeadEnd)
        : origin(origin)
        , fromDeadEnd(fromDeadEnd)
        , watchdog(scheduler) {}
    DialOrigin origin;
    bool fromDeadEnd; // a dead-end retry of a sealed tunnel: the dead end still shows
    bool tornDown = false;
    Timer watchdog;
};

// Nothing left to try in this episode; the retry timer runs the dead-end schedule. A
// sealed dead end keeps its tunnel up (the kill switch), so traffic stays sealed.
struct DeadEnd {
    DeadEnd(Scheduler& scheduler, bool tunnelUp)
        : tunnelUp(tunnelUp)
        , retry(scheduler) {}
    bool tunnelUp;
    Timer retry;
};

// A stop is on its way to the service. What the screens showed stays until the service
// reads disconnected (or the stop watchdog gives up on a dial that never came up).
struct Stopping {
    Stopping(Scheduler& scheduler, bool byUser, VpnState shown)
        : byUser(byUser)
        , shown(shown)
        , watchdog(scheduler) {}
    bool byUser;
    VpnState shown;
    Timer watchdog;
};

using State = std::variant<Idle, Dropped, Dialling, Connected, Reconnecting, DeadEnd, Stopping>;

// The three-valued state the screens see, derived from the phase and the last reading of
// the service.
VpnState shownState(const State& state, VpnState serviceReading);

// "idle", "dialling", ... for the log and tests.
const char* phaseName(const State& state);

} // namespace velk::connection
