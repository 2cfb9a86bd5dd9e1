/*
 * Holds a socket's datagrams, first error and closed state, and hands them to one waiting
 * coroutine. Socket events record their state and arm a zero-delay timer that completes the
 * waiter. receive() checks the state, waits only if there is nothing to report, and checks again
 * on waking. Closed outranks queued datagrams, which outrank an error.
 */
#include "core/net/udp.h"

#include "core/async/tasks.h"

namespace velk::net_detail {

void DatagramInbox::deliver(QByteArray datagram) {
    if (m_closed)
        return;
    m_queue.push_back(std::move(datagram));
    wakeSoon();
}

// Nothing clears the first error, so once the queue is empty each receive() reports it until
// close().
void DatagramInbox::failed(NetError error) {
    if (m_closed || m_error)
        return;
    m_error = std::move(error);
    wakeSoon();
}

void DatagramInbox::close() {
    if (m_closed)
        return;
    m_closed = true;
    m_queue.clear();
    wakeSoon();
}

void DatagramInbox::wakeSoon() {
    // Events arriving before the timer fires share one wake-up.
    if (!m_waiter || m_wake.isActive())
        return;
    m_wake.start(0, [this] {
        // Emptying m_waiter before completing it is how receive() knows that an event, not the
        // deadline, woke it.
        if (auto waiter = std::exchange(m_waiter, std::nullopt))
            waiter->complete();
    });
}

QCoro::Task<Result<std::optional<QByteArray>, NetError>>
DatagramInbox::receive(std::shared_ptr<DatagramInbox> self, Millis timeout) {
    const auto take = [&self]() -> std::optional<Result<std::optional<QByteArray>, NetError>> {
        if (self->m_closed)
            return Result<std::optional<QByteArray>, NetError>(
                fail(NetError{NetError::Kind::Closed, QStringLiteral("socket closed")}));
        if (!self->m_queue.empty()) {
            QByteArray datagram = std::move(self->m_queue.front());
            self->m_queue.pop_front();
            return Result<std::optional<QByteArray>, NetError>(
                std::optional<QByteArray>(std::move(datagram)));
        }
        if (self->m_error)
            return Result<std::optional<QByteArray>, NetError>(fail(*self->m_error));
        return std::nullopt;
    };
    if (auto ready = take())
        co_return std::move(*ready);

    Completion<> woken;
    self->m_waiter = woken;
    Timer deadline(self->m_scheduler);
    // If the scheduler goes first, this wait unwinds instead of waiting for ever.
    deadline.start(timeout,
                   [guard = detail::abandonUnlessCompleted(woken)] { guard->done().complete(); });
    co_await woken;
    if (self->m_waiter) {
        // The deadline won: a later datagram waits for the next receive().
        self->m_waiter.reset();
        self->m_wake.cancel();
    }
    // Data that arrived just as the deadline fired is still returned here.
    if (auto ready = take())
        co_return std::move(*ready);
    co_return std::optional<QByteArray>();
}

} // namespace velk::net_detail
