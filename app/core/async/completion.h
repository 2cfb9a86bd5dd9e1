#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velk {

// Thrown out of a co_await on a Completion that can never complete any more, because the
// timer that would have completed it went with its scheduler (the client quitting while
// coroutines still wait). The waiting coroutine and, in turn, those awaiting it unwind: their
// destructors run and none of their logic does. Not a failure value: only teardown raises it
// and only coroutine frames see it; nothing catches it but the coroutine machinery.
struct AbandonedWait {};

// Removes a Completion's listener when destroyed or reset; harmless after the Completion is
// gone or has completed.
class CompletionListener {
public:
    CompletionListener() = default;
    explicit CompletionListener(std::function<void()> remove)
        : m_remove(std::move(remove)) {}
    CompletionListener(CompletionListener&& other) noexcept
        : m_remove(std::exchange(other.m_remove, {})) {}
    CompletionListener& operator=(CompletionListener&& other) noexcept {
        if (this != &other) {
            reset();
            m_remove = std::exchange(other.m_remove, {});
        }
        return *this;
    }
    CompletionListener(const CompletionListener&) = delete;
    CompletionListener& operator=(const CompletionListener&) = delete;
    ~CompletionListener() { reset(); }

    void reset() {
        if (auto remove = std::exchange(m_remove, {}))
            remove();
    }

private:
    std::function<void()> m_remove;
};

// A one-shot result that coroutines can await and callbacks can observe. The first
// complete() wins; waiters resume synchronously inside it. Copies share one state, so a
// timer callback and a task can race to complete the same value.
template <typename T = std::monostate>
class Completion {
    struct State {
        std::optional<T> value;
        bool abandoned = false;
        std::vector<std::coroutine_handle<>> waiters;
        std::vector<std::pair<std::uint64_t, std::function<void(const T&)>>> listeners;
        std::uint64_t nextListener = 1;
    };

public:
    Completion()
        : m_state(std::make_shared<State>()) {}

    bool isCompleted() const { return m_state->value.has_value(); }
    const T& value() const { return *m_state->value; }

    bool complete(T value) {
        if (m_state->value || m_state->abandoned)
            return false;
        auto keepAlive = m_state;
        keepAlive->value.emplace(std::move(value));
        auto waiters = std::exchange(keepAlive->waiters, {});
        auto listeners = std::exchange(keepAlive->listeners, {});
        for (auto& [id, listener] : listeners)
            listener(*keepAlive->value);
        for (auto waiter : waiters)
            waiter.resume();
        return true;
    }

    bool complete() requires std::is_same_v<T, std::monostate> {
        return complete(std::monostate{});
    }

    // For what can no longer complete this: its waiters unwind (AbandonedWait) and its
    // listeners are dropped unheard. Nothing once completed or abandoned.
    void abandon() {
        if (m_state->value || m_state->abandoned)
            return;
        auto keepAlive = m_state;
        keepAlive->abandoned = true;
        keepAlive->listeners.clear();
        auto waiters = std::exchange(keepAlive->waiters, {});
        for (auto waiter : waiters)
            waiter.resume();
    }

    // Runs at once when already completed. The listener stays until the returned handle goes
    // (or this completes), so a signal that lives long does not gather listeners of waits
    // that have ended.
    [[nodiscard]] CompletionListener onComplete(std::function<void(const T&)> listener) {
        if (m_state->value) {
            listener(*m_state->value);
            return {};
        }
        if (m_state->abandoned)
            return {};
        const std::uint64_t id = m_state->nextListener++;
        m_state->listeners.emplace_back(id, std::move(listener));
        return CompletionListener([weak = std::weak_ptr<State>(m_state), id] {
            if (auto state = weak.lock())
                std::erase_if(state->listeners,
                              [id](const auto& entry) { return entry.first == id; });
        });
    }

    // Listeners waiting for this (tests watch that they do not pile up).
    std::size_t listenerCount() const { return m_state->listeners.size(); }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->value || state->abandoned; }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            T await_resume() const {
                if (!state->value)
                    throw AbandonedWait{};
                return *state->value;
            }
        };
        return Awaiter{m_state};
    }

private:
    std::shared_ptr<State> m_state;
};

// A one-shot signal such as a stop request: completed once, awaited by many.
using AbortSignal = Completion<std::monostate>;

} // namespace velk
