#include "core/async/fake_scheduler.h"

#include <algorithm>
#include <utility>

namespace velk {

FakeScheduler::FakeScheduler(Millis wallStart)
    : m_wallOffset(wallStart) {}

// As QtScheduler: pending callbacks go first, so that waits on them unwind while the
// scheduler is still whole.
FakeScheduler::~FakeScheduler() {
    while (!m_timers.empty()) {
        m_queue.clear();
        auto pending = std::exchange(m_timers, {});
        pending.clear();
    }
}

Scheduler::TimerId FakeScheduler::schedule(Millis delay, Callback callback) {
    return arm(m_now + std::max<Millis>(delay, 0), 0, std::move(callback));
}

Scheduler::TimerId FakeScheduler::scheduleEvery(Millis period, Callback callback) {
    // A zero period would never let advance() finish.
    const Millis step = std::max<Millis>(period, 1);
    return arm(m_now + step, step, std::move(callback));
}

Scheduler::TimerId FakeScheduler::arm(Millis due, Millis period, Callback callback) {
    const TimerId id = m_nextId++;
    const Key key{due, m_sequence++};
    m_queue.emplace(key, id);
    m_timers.emplace(id, std::make_pair(key, Entry{std::move(callback), period}));
    return id;
}

void FakeScheduler::cancel(TimerId id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    m_queue.erase(it->second.first);
    // Dropped after the erase: dropping it may end a coroutine that cancels other timers.
    Callback dropped = std::move(it->second.second.callback);
    m_timers.erase(it);
}

bool FakeScheduler::isActive(TimerId id) const {
    return m_timers.contains(id);
}

Millis FakeScheduler::nextDue() const {
    return m_queue.empty() ? -1 : m_queue.begin()->first.first;
}

void FakeScheduler::advance(Millis ms) {
    const Millis target = m_now + std::max<Millis>(ms, 0);
    while (!m_queue.empty() && m_queue.begin()->first.first <= target) {
        const auto [key, id] = *m_queue.begin();
        m_queue.erase(m_queue.begin());
        m_now = key.first;
        auto it = m_timers.find(id);
        Entry& entry = it->second.second;
        if (entry.period > 0) {
            // Re-armed before the callback, so the callback may cancel it.
            const Key next{key.first + entry.period, m_sequence++};
            it->second.first = next;
            m_queue.emplace(next, id);
            Callback callback = entry.callback;
            callback();
        } else {
            Callback callback = std::move(entry.callback);
            m_timers.erase(it);
            callback();
        }
    }
    m_now = target;
}

} // namespace velk
