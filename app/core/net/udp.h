#pragma once

#include "base/result.h"
#include "core/async/completion.h"
#include "core/async/scheduler.h"
#include "core/net/net_error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <deque>
#include <memory>
#include <optional>

namespace velk {

// A bound IPv4 datagram socket. Destroying it, or close(), releases the socket at once; a
// receive() still waiting then ends with Closed.
class UdpSocket {
public:
    virtual ~UdpSocket() = default;

    // Hands one datagram to the socket. The count of bytes taken (0: the socket took
    // nothing), or an error for a destination that cannot be sent to; in test mode a
    // destination that is not loopback after mapping is refused before anything is sent.
    virtual Result<qint64, NetError> send(const QByteArray& datagram, const QString& address,
                                          quint16 port) = 0;
    // The next datagram, or nothing when none arrived within timeout. Datagrams that
    // arrived while nobody waited are kept in order. One consumer at a time.
    virtual QCoro::Task<Result<std::optional<QByteArray>, NetError>> receive(Millis timeout) = 0;
    virtual void close() = 0;
};

namespace net_detail {

// The received datagrams and the waiting consumer of one socket, shared by the real and
// the fake socket. A waiting consumer is resumed from a zero-delay timer, never inside a
// socket signal, so it may destroy the socket when it wakes.
class DatagramInbox {
public:
    explicit DatagramInbox(Scheduler& scheduler)
        : m_scheduler(scheduler)
        , m_wake(scheduler) {}
    DatagramInbox(const DatagramInbox&) = delete;
    DatagramInbox& operator=(const DatagramInbox&) = delete;

    // Socket events.
    void deliver(QByteArray datagram);
    void failed(NetError error);
    void close();
    bool isClosed() const { return m_closed; }

    static QCoro::Task<Result<std::optional<QByteArray>, NetError>>
    receive(std::shared_ptr<DatagramInbox> self, Millis timeout);

private:
    void wakeSoon();

    Scheduler& m_scheduler;
    Timer m_wake;
    std::deque<QByteArray> m_queue;
    std::optional<NetError> m_error;
    bool m_closed = false;
    std::optional<Completion<>> m_waiter;
};

} // namespace net_detail
} // namespace velk
