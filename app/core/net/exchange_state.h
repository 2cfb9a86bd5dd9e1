#pragma once

#include "core/async/completion.h"
#include "core/net/http.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace velk::net_detail {

// The wire side of one exchange (sockets in the app, timers in FakeNetwork). It reports to
// its ExchangeState and is torn down through abort().
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Drop the connection now; no event may be reported afterwards.
    virtual void abort() = 0;
    // The consumer took buffered body bytes; the transport may read on.
    virtual void readMore() {}
};

// The phases, deadlines, byte cap and waiting consumers of one exchange, shared by every
// transport so that the fake keeps the same rules as the real sockets.
//
// Waiting consumers are resumed from a zero-delay Scheduler timer, never from inside a
// transport callback or close(): a consumer that destroys the exchange when it wakes can
// then never pull a socket out from under its own signal handler.
class ExchangeState : public std::enable_shared_from_this<ExchangeState> {
public:
    // Body bytes buffered before the transport stops reading from the socket.
    static constexpr qsizetype kBufferLimit = 256 * 1024;

    ExchangeState(Scheduler& scheduler, const HttpRequest& request);
    ExchangeState(const ExchangeState&) = delete;

    // Why the request's body cannot be sent (both kinds of body, a negative size, no
    // producer); empty when it can. Checked before anything is opened.
    static std::optional<NetError> checkBody(const HttpRequest& request);
    // The failure of a producer that gave no bytes, or more than asked.
    static NetError producerFault(qint64 given, qint64 asked, qint64 offset, qint64 size);
    ExchangeState& operator=(const ExchangeState&) = delete;

    // Arms the connect deadline; the transport is told to abort when the exchange ends.
    void start(HttpTransport* transport);

    // Transport events.
    void connected();
    // The connection took this many more request body bytes.
    void bodySent(qint64 bytes);
    // bodyLength: the framed length when known (Content-Length), else negative.
    void headReceived(HttpHead head, qint64 bodyLength);
    void bodyData(const QByteArray& bytes);
    void bodyEnded();
    void failed(NetError error);
    bool wantsBody() const { return m_pending.size() < kBufferLimit; }
    bool isOver() const { return m_phase == Phase::Ended || m_phase == Phase::Failed; }

    // Consumer side.
    static QCoro::Task<Result<HttpHead, NetError>> head(std::shared_ptr<ExchangeState> self);
    static QCoro::Task<Result<QByteArray, NetError>> readChunk(std::shared_ptr<ExchangeState> self);
    void close();
    std::optional<Millis> connectedAt() const { return m_connectedAt; }
    qint64 bytesSent() const { return m_sent; }

private:
    enum class Phase { Connecting, AwaitingHead, Body, Ended, Failed };

    bool headSettled() const { return m_head.has_value() || m_phase == Phase::Failed; }
    Completion<> waiter();
    void wake();
    void fail(NetError error, bool dropPending);
    void releaseTransport();
    void armDeadline(Millis ms, NetError::Kind kind, QString what);
    void cancelDeadline();
    void abandonWaiters();

    Scheduler& m_scheduler;
    const Millis m_connectTimeout;
    const Millis m_headTimeout;
    const Millis m_bodyTimeout;
    const qint64 m_maxBody;
    const qint64 m_requestBodySize;

    Phase m_phase = Phase::Connecting;
    bool m_closed = false;
    std::optional<HttpHead> m_head;
    std::optional<NetError> m_error;
    QByteArray m_pending;
    qint64 m_received = 0;
    qint64 m_sent = 0;
    std::optional<Millis> m_connectedAt;

    HttpTransport* m_transport = nullptr;
    Timer m_deadline;
    // Counts the deadline's armings and cancellations: a deadline callback dropped unrun
    // while still the current one was dropped by its scheduler's teardown.
    std::uint64_t m_deadlineArming = 0;
    Timer m_wakeTimer;
    std::vector<Completion<>> m_waiters;
};

} // namespace velk::net_detail
