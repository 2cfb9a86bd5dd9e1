#pragma once

#include "core/async/completion.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace velk {

// Awaitable pause on the Scheduler's clock.
QCoro::Task<void> sleep(Scheduler& scheduler, Millis ms);

namespace detail {

// Abandons the completion when it goes, unless it has completed by then. A timer's callback
// holds one, so that if the timer goes without firing (its scheduler is destroyed while
// coroutines still wait), those waiting on the completion unwind instead of leaking.
template <typename T>
class AbandonUnlessCompleted {
public:
    explicit AbandonUnlessCompleted(Completion<T> done)
        : m_done(std::move(done)) {}
    AbandonUnlessCompleted(const AbandonUnlessCompleted&) = delete;
    AbandonUnlessCompleted& operator=(const AbandonUnlessCompleted&) = delete;
    ~AbandonUnlessCompleted() { m_done.abandon(); }
    Completion<T>& done() { return m_done; }

private:
    Completion<T> m_done;
};

template <typename T>
std::shared_ptr<AbandonUnlessCompleted<T>> abandonUnlessCompleted(Completion<T> done) {
    return std::make_shared<AbandonUnlessCompleted<T>>(std::move(done));
}

// Awaits the task to its end and forwards the result. Nobody keeps its Task: QCoro frees
// the frame when it finishes, so the inner task outlives a caller that stopped waiting.
// When the inner task unwinds because its own wait was abandoned, so does the caller.
template <typename T>
QCoro::Task<void> forwardInto(QCoro::Task<T> task, Completion<std::optional<T>> done) {
    try {
        auto result = co_await std::move(task);
        done.complete(std::optional<T>(std::move(result)));
    } catch (const AbandonedWait&) {
        done.abandon();
        throw;
    }
}

inline QCoro::Task<void> forwardInto(QCoro::Task<void> task, Completion<bool> done) {
    try {
        co_await std::move(task);
        done.complete(true);
    } catch (const AbandonedWait&) {
        done.abandon();
        throw;
    }
}

} // namespace detail

// Waits at most ms for the task. On time-out answers nothing and stops waiting; the task
// goes on, detached, and its late completion is harmless.
template <typename T>
QCoro::Task<std::optional<T>> withTimeout(Scheduler& scheduler, QCoro::Task<T> task, Millis ms) {
    Completion<std::optional<T>> done;
    detail::forwardInto(std::move(task), done);
    if (done.isCompleted())
        co_return done.value();
    Timer timer(scheduler);
    timer.start(ms, [guard = detail::abandonUnlessCompleted(done)] {
        guard->done().complete(std::nullopt);
    });
    co_return co_await done;
}

// As above for a task without a value: true when it finished in time.
inline QCoro::Task<bool> withTimeout(Scheduler& scheduler, QCoro::Task<void> task, Millis ms) {
    Completion<bool> done;
    detail::forwardInto(std::move(task), done);
    if (done.isCompleted())
        co_return true;
    Timer timer(scheduler);
    timer.start(ms,
                [guard = detail::abandonUnlessCompleted(done)] { guard->done().complete(false); });
    co_return co_await done;
}

// Waits for the task unless the abort signal completes first (or already has); then
// answers nothing at once and the task goes on, detached. The listener on the signal goes
// when this returns, so racing many tasks against one long-lived signal leaves nothing on it.
template <typename T>
QCoro::Task<std::optional<T>> untilAbort(QCoro::Task<T> task, AbortSignal abort) {
    Completion<std::optional<T>> done;
    detail::forwardInto(std::move(task), done);
    if (done.isCompleted())
        co_return done.value();
    const CompletionListener listener =
        abort.onComplete([done](const std::monostate&) mutable { done.complete(std::nullopt); });
    co_return co_await done;
}

inline QCoro::Task<bool> untilAbort(QCoro::Task<void> task, AbortSignal abort) {
    Completion<bool> done;
    detail::forwardInto(std::move(task), done);
    if (done.isCompleted())
        co_return true;
    const CompletionListener listener =
        abort.onComplete([done](const std::monostate&) mutable { done.complete(false); });
    co_return co_await done;
}

} // namespace velk
