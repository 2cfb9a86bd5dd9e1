#include "core/async/qt_scheduler.h"

#include "core/async/log_category.h"

#include <QDateTime>
#include <QObject>
#include <QTimerEvent>
#include <algorithm>
#include <utility>

namespace velk {

// The timers are the context object's own Qt timers, not QTimer objects: a QTimer per wait
// costs an allocation, a connection and a deferred delete (one more wake of the event loop)
// for every timer armed, and every request and wait arms a few.
class QtScheduler::Context final : public QObject {
public:
    explicit Context(QtScheduler& owner)
        : m_owner(owner) {}

protected:
    void timerEvent(QTimerEvent* event) override { m_owner.fire(event->timerId()); }

private:
    QtScheduler& m_owner;
};

QtScheduler::QtScheduler()
    : m_context(std::make_unique<Context>(*this)) {
    m_clock.start();
}

// Pending callbacks are dropped first, while the scheduler is still whole: dropping one
// unwinds a coroutine that waited on it (see AbandonedWait), whose frame cancels its own
// timer on the way out; cancel() then finds nothing. The Qt timers end with m_context.
QtScheduler::~QtScheduler() {
    if (!m_timers.empty())
        qCDebug(lcAsync) << "scheduler destroyed with" << m_timers.size()
                         << "timers pending; waits on them unwind";
    while (!m_timers.empty()) {
        auto pending = std::exchange(m_timers, {});
        m_byQtTimer.clear();
        pending.clear();
    }
}

Millis QtScheduler::now() const {
    return m_clock.elapsed();
}

std::int64_t QtScheduler::nowMicros() const {
    return m_clock.nsecsElapsed() / 1000;
}

Millis QtScheduler::wallNow() const {
    return QDateTime::currentMSecsSinceEpoch();
}

Scheduler::TimerId QtScheduler::schedule(Millis delay, Callback callback) {
    return arm(delay, false, std::move(callback));
}

Scheduler::TimerId QtScheduler::scheduleEvery(Millis period, Callback callback) {
    return arm(period, true, std::move(callback));
}

Scheduler::TimerId QtScheduler::arm(Millis interval, bool periodic, Callback callback) {
    // Qt takes an int; anything longer than ~24 days is clamped, which no caller needs.
    const int qtTimer = m_context->startTimer(
        static_cast<int>(std::clamp<Millis>(interval, 0, INT32_MAX)), Qt::PreciseTimer);
    if (qtTimer == 0) {
        qCWarning(lcAsync) << "no Qt timer could be started";
        return 0;
    }
    const TimerId id = m_nextId++;
    m_timers.emplace(id, Entry{qtTimer, std::move(callback), periodic});
    m_byQtTimer.emplace(qtTimer, id);
    return id;
}

void QtScheduler::fire(int qtTimer) {
    const auto owner = m_byQtTimer.find(qtTimer);
    if (owner == m_byQtTimer.end())
        return;
    const auto it = m_timers.find(owner->second);
    if (it == m_timers.end())
        return;
    if (it->second.periodic) {
        // Copy: the callback may cancel its own timer.
        Callback callback = it->second.callback;
        callback();
        return;
    }
    m_context->killTimer(qtTimer);
    m_byQtTimer.erase(owner);
    Callback callback = std::move(it->second.callback);
    m_timers.erase(it);
    callback();
}

void QtScheduler::cancel(TimerId id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    m_context->killTimer(it->second.qtTimer);
    m_byQtTimer.erase(it->second.qtTimer);
    // Dropped after the erase: dropping it may end a coroutine that cancels other timers.
    Callback dropped = std::move(it->second.callback);
    m_timers.erase(it);
}

bool QtScheduler::isActive(TimerId id) const {
    return m_timers.contains(id);
}

} // namespace velk
