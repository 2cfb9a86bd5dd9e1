#pragma once

#include "core/async/scheduler.h"

#include <QElapsedTimer>
#include <memory>
#include <unordered_map>

namespace velk {

// Production scheduler on the Qt event loop of the thread that created it.
class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;

    Millis now() const override;
    std::int64_t nowMicros() const override;
    Millis wallNow() const override;
    TimerId schedule(Millis delay, Callback callback) override;
    TimerId scheduleEvery(Millis period, Callback callback) override;
    void cancel(TimerId id) override;
    bool isActive(TimerId id) const override;

private:
    class Context;

    TimerId arm(Millis interval, bool periodic, Callback callback);
    void fire(int qtTimer);

    struct Entry {
        int qtTimer;
        Callback callback;
        bool periodic;
    };
    QElapsedTimer m_clock;
    std::unordered_map<TimerId, Entry> m_timers;
    std::unordered_map<int, TimerId> m_byQtTimer;
    TimerId m_nextId = 1;
    // Last, so it goes first: its Qt timers end with it.
    std::unique_ptr<Context> m_context;
};

} // namespace velk
