#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace velk {

using Millis = std::int64_t;

// now - then, or nothing when it does not fit: a stored time can be tampered with, and one
// that far off can only be treated as absent or expired.
inline std::optional<Millis> elapsedSince(Millis then, Millis now) {
    Millis elapsed = 0;
    if (__builtin_sub_overflow(now, then, &elapsed))
        return std::nullopt;
    return elapsed;
}

// An expiry on the wall clock is set at most `longest` ahead; a clock moved back stretches it
// by as much. A reader pulls one found further ahead in to now + longest, in place, so from
// that read on it lasts no longer than its term, whichever way the clock moves next.
inline void capExpiry(Millis& until, Millis now, Millis longest) {
    const std::optional<Millis> left = elapsedSince(now, until);
    if (!left || *left > longest)
        until = now + longest;
}

// The one source of time for client logic: clocks and timers. Production uses
// QtScheduler; tests use FakeScheduler and advance virtual time.
class Scheduler {
public:
    using Callback = std::function<void()>;
    using TimerId = std::uint64_t; // 0 never names a timer

    virtual ~Scheduler() = default;

    // Monotonic milliseconds; only differences are meaningful.
    virtual Millis now() const = 0;
    // The same clock in microseconds, for timing what can end within a millisecond (a
    // download on a fast path). Virtual time has no finer grain than now().
    virtual std::int64_t nowMicros() const { return now() * 1000; }
    // Wall clock, milliseconds since the Unix epoch; may jump.
    virtual Millis wallNow() const = 0;

    // One-shot timer. A delay below zero counts as zero.
    virtual TimerId schedule(Millis delay, Callback callback) = 0;
    // Periodic timer, first due one period from now.
    virtual TimerId scheduleEvery(Millis period, Callback callback) = 0;
    // Cancelling an unknown, fired or already cancelled timer does nothing.
    virtual void cancel(TimerId id) = 0;
    virtual bool isActive(TimerId id) const = 0;
};

// Owns at most one timer and cancels it when re-armed or destroyed, so a callback can
// never outlive the object that armed it.
class Timer {
public:
    explicit Timer(Scheduler& scheduler)
        : m_scheduler(&scheduler) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void start(Millis delay, Scheduler::Callback callback) {
        cancel();
        m_id = m_scheduler->schedule(delay, std::move(callback));
    }
    void startPeriodic(Millis period, Scheduler::Callback callback) {
        cancel();
        m_id = m_scheduler->scheduleEvery(period, std::move(callback));
    }
    void cancel() {
        if (m_id != 0)
            m_scheduler->cancel(m_id);
        m_id = 0;
    }
    bool isActive() const { return m_id != 0 && m_scheduler->isActive(m_id); }

private:
    Scheduler* m_scheduler;
    Scheduler::TimerId m_id = 0;
};

} // namespace velk
