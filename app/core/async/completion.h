#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velk {

// A one-shot result that coroutines can await and callbacks can observe. The first
// complete() wins; waiters resume synchronously inside it. Copies share one state, so a
// timer callback and a task can race to complete the same value.
template <typename T = std::monostate>
class Completion {
    struct State {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
        std::vector<std::function<void(const T&)>> listeners;
    };

public:
    Completion()
        : m_state(std::make_shared<State>()) {}

    bool isCompleted() const { return m_state->value.has_value(); }
    const T& value() const { return *m_state->value; }

    bool complete(T value) {
        if (m_state->value)
            return false;
        auto keepAlive = m_state;
        keepAlive->value.emplace(std::move(value));
        auto waiters = std::exchange(keepAlive->waiters, {});
        auto listeners = std::exchange(keepAlive->listeners, {});
        for (auto& listener : listeners)
            listener(*keepAlive->value);
        for (auto waiter : waiters)
            waiter.resume();
        return true;
    }

    bool complete() requires std::is_same_v<T, std::monostate> {
        return complete(std::monostate{});
    }

    // Runs at once when already completed.
    void onComplete(std::function<void(const T&)> listener) {
        if (m_state->value)
            listener(*m_state->value);
        else
            m_state->listeners.push_back(std::move(listener));
    }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->value.has_value(); }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            T await_resume() const { return *state->value; }
        };
        return Awaiter{m_state};
    }

private:
    std::shared_ptr<State> m_state;
};

// A one-shot signal such as a stop request: completed once, awaited by many.
using AbortSignal = Completion<std::monostate>;

} // namespace velk
