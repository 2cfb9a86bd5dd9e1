#pragma once

#include "core/async/scheduler.h"

#include <QElapsedTimer>
#include <QObject>
#include <unordered_map>

class QTimer;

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
    TimerId arm(Millis interval, bool periodic, Callback callback);
    void fire(TimerId id);

    struct Entry {
        QTimer* timer;
        Callback callback;
        bool periodic;
    };
    QObject m_context;
    QElapsedTimer m_clock;
    std::unordered_map<TimerId, Entry> m_timers;
    TimerId m_nextId = 1;
};

} // namespace velk
