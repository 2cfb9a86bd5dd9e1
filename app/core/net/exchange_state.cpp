/*
 * Tracks one HTTP exchange between a transport, which reports events, and consumer coroutines,
 * which wait for the head and the body chunks. The phase moves from Connecting through
 * AwaitingHead and Body to Ended, or to Failed from any unfinished phase, and each unfinished
 * phase has its own deadline once start has run. Events only store state and call wake; a
 * zero-delay timer then resumes the consumers, which check the state again. The object must be
 * owned by a shared_ptr, because callbacks take weak and shared pointers to it.
 */
#include "core/net/exchange_state.h"

#include <functional>
#include <utility>

namespace velk::net_detail {

namespace {

// Held by a timer callback of the exchange. Dropped without having run, and still the
// current one, it was dropped by its scheduler's teardown: nothing will ever wake the
// consumers waiting on the exchange, so they unwind (AbandonedWait) instead of leaking.
class EndWaitsIfDropped {
public:
    explicit EndWaitsIfDropped(std::function<void()> end)
        : m_end(std::move(end)) {}
    EndWaitsIfDropped(const EndWaitsIfDropped&) = delete;
    EndWaitsIfDropped& operator=(const EndWaitsIfDropped&) = delete;
    ~EndWaitsIfDropped() {
        // Runs when the last copy of the callback goes, which also happens on an ordinary cancel
        // or restart; the end function has to tell those cases apart.
        if (!m_ran)
            m_end();
    }
    void ran() { m_ran = true; }

private:
    std::function<void()> m_end;
    bool m_ran = false;
};

} // namespace

ExchangeState::ExchangeState(Scheduler& scheduler, const HttpRequest& request)
    : m_scheduler(scheduler)
    , m_connectTimeout(request.connectTimeout)
    , m_headTimeout(request.headTimeout)
    , m_bodyTimeout(request.bodyTimeout)
    , m_maxBody(request.maxBodyBytes)
    , m_requestBodySize(request.streamedBody ? request.streamedBody->size : request.body.size())
    , m_deadline(scheduler)
    , m_wakeTimer(scheduler) {}

// A streamed body of size 0 needs no producer, since there is nothing to read.
std::optional<NetError> ExchangeState::checkBody(const HttpRequest& request) {
    if (!request.streamedBody)
        return std::nullopt;
    const auto invalid = [](const char* why) {
        return NetError{NetError::Kind::InvalidRequest, QString::fromLatin1(why)};
    };
    if (!request.body.isEmpty())
        return invalid("a request has either a body or a streamed body, not both");
    if (request.streamedBody->size < 0)
        return invalid("negative streamed body size");
    if (request.streamedBody->size > 0 && !request.streamedBody->read)
        return invalid("a streamed body without a producer");
    return std::nullopt;
}

NetError ExchangeState::producerFault(qint64 given, qint64 asked, qint64 offset, qint64 size) {
    return {NetError::Kind::InvalidRequest,
            QStringLiteral("the body producer gave %1 bytes for %2 asked at offset %3 of %4")
                .arg(given)
                .arg(asked)
                .arg(offset)
                .arg(size)};
}

void ExchangeState::start(HttpTransport* transport) {
    m_transport = transport;
    armDeadline(m_connectTimeout, NetError::Kind::ConnectTimeout, QStringLiteral("no connection"));
}

void ExchangeState::armDeadline(Millis ms, NetError::Kind kind, QString what) {
    // Each arming gets a new number, which makes earlier guards stale. If connecting was arming 1
    // and the head wait is 2, dropping the first callback compares 1 with 2 and does nothing; a
    // teardown that drops the second finds 2 and ends the waits.
    const std::uint64_t arming = ++m_deadlineArming;
    // A weak pointer, because the guard sits in the exchange's own timer: a strong one would keep
    // the exchange alive through itself.
    auto guard = std::make_shared<EndWaitsIfDropped>([weak = weak_from_this(), arming] {
        if (auto self = weak.lock(); self && self->m_deadlineArming == arming)
            self->abandonWaiters();
    });
    m_deadline.start(ms, [this, ms, kind, what, guard] {
        guard->ran();
        // fail cancels this timer and aborts the transport, so the exchange is held until the
        // callback returns.
        auto keep = shared_from_this();
        QString message = QStringLiteral("%1 within %2 ms").arg(what).arg(ms);
        // A peer that stopped taking the upload looks the same as one that never answers.
        if (m_phase == Phase::AwaitingHead && m_sent < m_requestBodySize)
            message += QStringLiteral(" (request body sent %1 of %2 bytes)")
                           .arg(m_sent)
                           .arg(m_requestBodySize);
        // Bytes that arrived in time stay readable: readChunk hands them out before it reports the
        // error.
        fail({kind, message}, false);
    });
}

void ExchangeState::connected() {
    // A late or repeated report is ignored, so it cannot restart the head deadline.
    if (m_phase != Phase::Connecting)
        return;
    m_phase = Phase::AwaitingHead;
    m_connectedAt = m_scheduler.now();
    armDeadline(m_headTimeout, NetError::Kind::HeadTimeout, QStringLiteral("no response head"));
}

void ExchangeState::bodySent(qint64 bytes) {
    if (!isOver() && bytes > 0)
        m_sent += bytes;
}

void ExchangeState::headReceived(HttpHead head, qint64 bodyLength) {
    if (m_phase != Phase::AwaitingHead)
        return;
    m_head = std::move(head);
    m_phase = Phase::Body;
    // The head is already stored, so head still succeeds and the error surfaces in readChunk. A
    // negative cap means no limit.
    if (m_maxBody >= 0 && bodyLength > m_maxBody) {
        fail({NetError::Kind::BodyTooLarge, QStringLiteral("body of %1 bytes exceeds the cap of %2")
                                                .arg(bodyLength)
                                                .arg(m_maxBody)},
             true);
        return;
    }
    armDeadline(m_bodyTimeout, NetError::Kind::BodyTimeout, QStringLiteral("body not complete"));
    wake();
}

void ExchangeState::bodyData(const QByteArray& bytes) {
    if (m_phase != Phase::Body || bytes.isEmpty())
        return;
    m_received += bytes.size();
    // Measured on the running total, since readChunk keeps emptying the pending bytes: with a cap
    // of 1000, 600 bytes already read plus 500 new ones fail at 1100.
    if (m_maxBody >= 0 && m_received > m_maxBody) {
        fail({NetError::Kind::BodyTooLarge,
              QStringLiteral("body exceeds the cap of %1 bytes").arg(m_maxBody)},
             true);
        return;
    }
    m_pending += bytes;
    wake();
}

void ExchangeState::bodyEnded() {
    if (m_phase != Phase::Body)
        return;
    // Set before the transport is released, so that a failure reported during its abort is
    // ignored. Pending bytes remain for the readers.
    m_phase = Phase::Ended;
    cancelDeadline();
    releaseTransport();
    wake();
}

void ExchangeState::failed(NetError error) {
    fail(std::move(error), false);
}

void ExchangeState::close() {
    if (m_closed)
        return;
    m_closed = true;
    m_pending.clear();
    // fail does nothing once the exchange is over, so waiters must be woken directly in that case.
    if (!isOver())
        fail({NetError::Kind::Closed, QStringLiteral("closed by the client")}, true);
    else
        wake();
    releaseTransport();
}

void ExchangeState::fail(NetError error, bool dropPending) {
    // The first outcome stands; later errors are dropped.
    if (isOver())
        return;
    m_phase = Phase::Failed;
    m_error = std::move(error);
    if (dropPending)
        m_pending.clear();
    cancelDeadline();
    releaseTransport();
    wake();
}

void ExchangeState::releaseTransport() {
    // The pointer is cleared before the call, so a nested release finds null and abort is not
    // called twice.
    if (auto* transport = std::exchange(m_transport, nullptr))
        transport->abort();
}

void ExchangeState::cancelDeadline() {
    // Makes the guard stale before cancel can drop the callback; otherwise a normal cancel would
    // look like a teardown and abandon the waiters.
    ++m_deadlineArming;
    m_deadline.cancel();
}

void ExchangeState::abandonWaiters() {
    // Emptied first, so that the loop is not disturbed if a consumer reacts by touching the list.
    auto waiters = std::exchange(m_waiters, {});
    for (auto& w : waiters)
        w.abandon();
}

Completion<> ExchangeState::waiter() {
    Completion<> c;
    m_waiters.push_back(c);
    return c;
}

void ExchangeState::wake() {
    // With no waiter nothing is lost, because consumers check the state before waiting. A timer
    // already running covers further events, so a burst causes one wake-up.
    if (m_waiters.empty() || m_wakeTimer.isActive())
        return;
    // Needs no arming number, since an active wake timer is left alone rather than restarted.
    auto guard = std::make_shared<EndWaitsIfDropped>([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->abandonWaiters();
    });
    m_wakeTimer.start(0, [this, guard] {
        guard->ran();
        auto keep = shared_from_this();
        // Consumers that wait again during the loop join a new list and are resumed by the next
        // wake.
        auto waiters = std::exchange(m_waiters, {});
        for (auto& w : waiters)
            w.complete();
    });
}

// Taking the shared pointer by value keeps the exchange alive in the coroutine frame while it is
// suspended.
QCoro::Task<Result<HttpHead, NetError>> ExchangeState::head(std::shared_ptr<ExchangeState> self) {
    while (!self->headSettled() && !self->m_closed) {
        Completion<> w = self->waiter();
        co_await w;
    }
    if (self->m_head)
        co_return *self->m_head;
    // The error is set here: Ended is reached only after a head was stored, and closing an
    // unfinished exchange records Closed.
    co_return velk::fail(*self->m_error);
}

QCoro::Task<Result<QByteArray, NetError>>
ExchangeState::readChunk(std::shared_ptr<ExchangeState> self) {
    for (;;) {
        // The order of the checks matters: closing hides everything else, then stored bytes go out
        // before a failure or the end. With 200 bytes pending at a timeout, one call returns them
        // and the next returns the error.
        if (self->m_closed)
            co_return velk::fail(
                NetError{NetError::Kind::Closed, QStringLiteral("closed by the client")});
        if (!self->m_pending.isEmpty()) {
            QByteArray bytes = std::exchange(self->m_pending, {});
            // More is requested only after the stored bytes were taken. The pointer is null once
            // the exchange is over.
            if (self->m_transport)
                self->m_transport->readMore();
            co_return bytes;
        }
        if (self->m_phase == Phase::Failed)
            co_return velk::fail(*self->m_error);
        if (self->m_phase == Phase::Ended)
            co_return QByteArray();
        Completion<> w = self->waiter();
        co_await w;
    }
}

} // namespace velk::net_detail
