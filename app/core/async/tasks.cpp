/*
 * Suspends a coroutine until a scheduler timer completes its signal; the timer lives in the frame,
 * so a frame destroyed early cancels it.
 */
#include "core/async/tasks.h"

namespace velk {

QCoro::Task<void> sleep(Scheduler& scheduler, Millis ms) {
    AbortSignal woken;
    Timer timer(scheduler);
    timer.start(ms, [guard = detail::abandonUnlessCompleted(woken)] { guard->done().complete(); });
    co_await woken;
}

} // namespace velk
