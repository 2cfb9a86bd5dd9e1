#pragma once

#include "core/async/completion.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>

namespace velk {

// A named pause that a later call re-arms: every waiter wakes when the latest timer fires,
// so no waiter is left behind by the re-arm. cancel() wakes them at once.
class SharedDelay {
public:
    explicit SharedDelay(Scheduler& scheduler)
        : m_timer(scheduler) {}

    QCoro::Task<void> wait(Millis ms) {
        if (m_done.isCompleted())
            m_done = AbortSignal();
        AbortSignal done = m_done;
        m_timer.start(ms, [done]() mutable { done.complete(); });
        co_await done;
    }
    void cancel() {
        m_timer.cancel();
        m_done.complete();
    }
    bool isArmed() const { return m_timer.isActive(); }

private:
    Timer m_timer;
    AbortSignal m_done;
};

} // namespace velk
