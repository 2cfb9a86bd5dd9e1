#pragma once

#include "core/async/scheduler.h"

#include <map>
#include <utility>

namespace velk {

// Virtual time for tests. advance() runs due timers in order of due time, timers due at
// the same instant in arming order, including timers armed by those callbacks; inside a
// callback now() is that timer's due time. Coroutines resumed by a timer run synchronously
// inside advance(). The wall clock can be moved without firing timers.
class FakeScheduler final : public Scheduler {
public:
    explicit FakeScheduler(Millis wallStart = 1'767'225'600'000); // 2026-01-01T00:00:00Z
    // Waits still pending on its timers unwind (see AbandonedWait).
    ~FakeScheduler() override;

    Millis now() const override { return m_now; }
    Millis wallNow() const override { return m_now + m_wallOffset; }
    TimerId schedule(Millis delay, Callback callback) override;
    TimerId scheduleEvery(Millis period, Callback callback) override;
    void cancel(TimerId id) override;
    bool isActive(TimerId id) const override;

    // Moves virtual time forward by ms, firing every timer that falls due on the way.
    void advance(Millis ms);
    // Fires what is due now without moving time.
    void runDue() { advance(0); }
    // Moves only the wall clock (a suspension, a clock jump); no timer fires.
    void jumpWallClock(Millis delta) { m_wallOffset += delta; }
    void setWallClock(Millis wallMs) { m_wallOffset = wallMs - m_now; }

    std::size_t pendingTimers() const { return m_queue.size(); }
    // Due time of the next timer, or -1 when none is armed.
    Millis nextDue() const;

private:
    struct Entry {
        Callback callback;
        Millis period; // 0 for one-shot
    };
    // Key (due, arming sequence) gives due-time order with arming order for ties.
    using Key = std::pair<Millis, std::uint64_t>;

    TimerId arm(Millis due, Millis period, Callback callback);

    Millis m_now = 0;
    Millis m_wallOffset;
    std::uint64_t m_sequence = 0;
    std::map<Key, TimerId> m_queue;
    std::map<TimerId, std::pair<Key, Entry>> m_timers;
    TimerId m_nextId = 1;
};

} // namespace velk
