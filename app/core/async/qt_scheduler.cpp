#include "core/async/qt_scheduler.h"

#include "core/async/log_category.h"

#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace velk {

QtScheduler::QtScheduler() {
    m_clock.start();
}

// Pending callbacks are dropped first, while the scheduler is still whole: dropping one
// unwinds a coroutine that waited on it (see AbandonedWait), whose frame cancels its own
// timer on the way out; cancel() then finds nothing. The timers are children of m_context
// and go with it.
QtScheduler::~QtScheduler() {
    if (!m_timers.empty())
        qCDebug(lcAsync) << "scheduler destroyed with" << m_timers.size()
                         << "timers pending; waits on them unwind";
    while (!m_timers.empty()) {
        auto pending = std::exchange(m_timers, {});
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
    const TimerId id = m_nextId++;
    auto* timer = new QTimer(&m_context);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!periodic);
    // QTimer takes an int; anything longer than ~24 days is clamped, which no caller needs.
    timer->setInterval(static_cast<int>(std::clamp<Millis>(interval, 0, INT32_MAX)));
    QObject::connect(timer, &QTimer::timeout, &m_context, [this, id] { fire(id); });
    m_timers.emplace(id, Entry{timer, std::move(callback), periodic});
    timer->start();
    return id;
}

void QtScheduler::fire(TimerId id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    if (it->second.periodic) {
        // Copy: the callback may cancel its own timer.
        Callback callback = it->second.callback;
        callback();
        return;
    }
    Callback callback = std::move(it->second.callback);
    it->second.timer->deleteLater();
    m_timers.erase(it);
    callback();
}

void QtScheduler::cancel(TimerId id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second.timer->stop();
    it->second.timer->deleteLater();
    // Dropped after the erase: dropping it may end a coroutine that cancels other timers.
    Callback dropped = std::move(it->second.callback);
    m_timers.erase(it);
}

bool QtScheduler::isActive(TimerId id) const {
    return m_timers.contains(id);
}

} // namespace velk
