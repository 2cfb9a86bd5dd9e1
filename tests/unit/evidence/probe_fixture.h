#pragma once

// Running probe coroutines in virtual time over the fake network.
#include "core/async/fake_scheduler.h"
#include "core/evidence/stun_codec.h"
#include "core/net/fake_network.h"

#include <QCoro/QCoroTask>
#include <optional>

namespace velk::test_support {

template <typename T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

inline QCoro::Task<void> markDone(QCoro::Task<void> task, bool& done) {
    co_await std::move(task);
    done = true;
}

// Advances virtual time timer by timer until the task ends (or limitMs have passed).
template <typename T>
std::optional<T> drive(FakeScheduler& scheduler, QCoro::Task<T> task, Millis limitMs = 120'000) {
    std::optional<T> out;
    auto waiting = captureInto(std::move(task), out);
    const Millis end = scheduler.now() + limitMs;
    while (!out && scheduler.nextDue() >= 0 && scheduler.nextDue() <= end)
        scheduler.advance(scheduler.nextDue() - scheduler.now());
    return out;
}

// The transaction id of a Binding Request.
inline std::optional<stun::TransactionId> requestId(const QByteArray& datagram) {
    if (datagram.size() != stun::kHeaderSize || datagram[0] != 0 || datagram[1] != 1)
        return std::nullopt;
    stun::TransactionId id{};
    for (int i = 0; i < 12; ++i)
        id[std::size_t(i)] = std::uint8_t(datagram[8 + i]);
    return id;
}

} // namespace velk::test_support
