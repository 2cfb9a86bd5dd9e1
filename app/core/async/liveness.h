#pragma once

#include <memory>

namespace velk {

// Whether the owner of a coroutine still exists. Copies travel into coroutine frames.
class LivenessToken {
public:
    explicit LivenessToken(std::shared_ptr<const bool> alive)
        : m_alive(std::move(alive)) {}
    bool alive() const { return *m_alive; }
    explicit operator bool() const { return alive(); }

private:
    std::shared_ptr<const bool> m_alive;
};

// The lifetime rule for coroutines that can outlive their caller's frame (started detached,
// or raced by withTimeout/untilAbort): an owner that may be destroyed before the AppContext
// holds a Liveness, and each such coroutine takes a token before its first co_await and
// checks it after every co_await before it touches the owner again.
class Liveness {
public:
    Liveness()
        : m_alive(std::make_shared<bool>(true)) {}
    ~Liveness() { *m_alive = false; }
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    LivenessToken token() const { return LivenessToken(m_alive); }

private:
    std::shared_ptr<bool> m_alive;
};

} // namespace velk
