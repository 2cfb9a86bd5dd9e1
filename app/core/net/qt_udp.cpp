// The production seam's datagram sockets and name look-ups.
#include "core/async/tasks.h"
#include "core/net/connect_route.h"
#include "core/net/qt_network.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>

namespace velk {

namespace {

using net_detail::DatagramInbox;

// Qt's signals feed a DatagramInbox held by shared_ptr, so a receive() coroutine still waiting
// keeps the inbox alive after this object is destroyed. The socket arrives already bound from
// openUdp(), and a null m_socket means closed.
class QtUdpSocket final : public UdpSocket {
public:
    QtUdpSocket(Scheduler& scheduler, const Deployment& deployment,
                std::shared_ptr<quint64> sentCounter, std::unique_ptr<QUdpSocket> socket)
        : m_deployment(deployment)
        , m_sent(std::move(sentCounter))
        , m_inbox(std::make_shared<DatagramInbox>(scheduler))
        , m_socket(std::move(socket)) {
        // Both handlers capture this, and the QUdpSocket outlives this object until its deferred
        // deletion, so close() must disconnect them.
        QObject::connect(m_socket.get(), &QUdpSocket::readyRead, [this] { drain(); });
        QObject::connect(m_socket.get(), &QUdpSocket::errorOccurred, [this] {
            m_inbox->failed({NetError::Kind::Protocol, m_socket->errorString()});
        });
    }
    ~QtUdpSocket() override { close(); }

    Result<qint64, NetError> send(const QByteArray& datagram, const QString& address,
                                  quint16 port) override {
        if (!m_socket)
            return fail(NetError{NetError::Kind::Closed, QStringLiteral("socket closed")});
        // The mapped host and port are used from here on, never the caller's own, so a refusal by
        // the route leaves the socket untouched.
        auto route = routeConnection(m_deployment, {address, port});
        if (!route)
            return fail(route.error());
        // QHostAddress parses literals and looks up no names, hence the replacement for
        // "localhost". Another name gives a null address and is rejected below, as is an IPv6
        // literal.
        const QHostAddress target(route->host == QLatin1String("localhost") ? "127.0.0.1"
                                                                            : route->host);
        if (target.isNull() || target.protocol() != QAbstractSocket::IPv4Protocol)
            return fail(NetError{NetError::Kind::InvalidRequest,
                                 QStringLiteral("not an IPv4 address: %1").arg(route->host)});
        const qint64 written = m_socket->writeDatagram(datagram, target, route->port);
        // A failed write (-1) is reported as 0 bytes taken, not as an error, and does not raise
        // the sent count.
        if (written <= 0)
            return qint64(0);
        ++*m_sent;
        return written;
    }

    QCoro::Task<Result<std::optional<QByteArray>, NetError>> receive(Millis timeout) override {
        return DatagramInbox::receive(m_inbox, timeout);
    }

    void close() override {
        // Closing the inbox only schedules the wake-up of a waiting receive(), so no consumer code
        // runs inside this function. The destructor calls close() again after an explicit close;
        // the null check then ends it.
        m_inbox->close();
        if (!m_socket)
            return;
        // We may be inside one of its signals: cut the connections first, delete later.
        QUdpSocket* socket = m_socket.release();
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        // abort() gives the port back now, while deleteLater() waits for the event loop.
        socket->abort();
        socket->deleteLater();
    }

private:
    void drain() {
        // One readyRead can stand for several datagrams, and Qt does not emit it again while one
        // is left unread, so the queue is emptied in one go.
        while (m_socket && m_socket->hasPendingDatagrams())
            m_inbox->deliver(m_socket->receiveDatagram().data());
    }

    const Deployment m_deployment;
    // Shared with the seam that counts across its sockets, so the counter stays valid whichever of
    // them goes first.
    std::shared_ptr<quint64> m_sent;
    std::shared_ptr<DatagramInbox> m_inbox;
    std::unique_ptr<QUdpSocket> m_socket;
};

} // namespace

Result<std::unique_ptr<UdpSocket>, NetError> QtNetworkSeam::openUdp() {
    auto socket = std::make_unique<QUdpSocket>();
    const QHostAddress local =
        m_deployment.testMode() ? QHostAddress(QHostAddress::LocalHost) : QHostAddress::AnyIPv4;
    // Port 0 lets the system choose a free port.
    if (!socket->bind(local, 0))
        return fail(NetError{
            NetError::Kind::ConnectFailed,
            QStringLiteral("cannot bind a datagram socket: %1").arg(socket->errorString())});
    return std::unique_ptr<UdpSocket>(
        new QtUdpSocket(m_scheduler, m_deployment, m_datagramsSent, std::move(socket)));
}

// Tries a literal address, then the test table in test mode, otherwise the system resolver. A
// successful result holds at least one address on each of these paths.
QCoro::Task<Result<QStringList, NetError>> QtNetworkSeam::resolve(QString host, Millis timeout) {
    QHostAddress literal;
    // A literal needs no look-up, not even in test mode, and comes back in Qt's own spelling:
    // "0:0:0:0:0:0:0:1" becomes "::1".
    if (literal.setAddress(host))
        co_return QStringList{literal.toString()};
    if (m_deployment.testMode()) {
        // Fail closed: the table or nothing, never the system resolver.
        const auto table = m_deployment.testNameLookup(host);
        if (!table)
            co_return fail(
                NetError{NetError::Kind::Refused,
                         QStringLiteral("test mode: %1 is not in the name table").arg(host)});
        // A name missing from the table is Refused, while a name listed without addresses plays a
        // failed look-up.
        if (table->isEmpty())
            co_return fail(NetError{NetError::Kind::NameLookupFailed,
                                    QStringLiteral("test mode: %1 does not resolve").arg(host)});
        co_return *table;
    }

    ++m_resolverLookups;
    Completion<Result<QStringList, NetError>> done;
    // Owns the answer's connection: leaving this frame disconnects a late answer.
    auto context = std::make_unique<QObject>();
    const int id =
        QHostInfo::lookupHost(host, context.get(), [done](const QHostInfo& info) mutable {
            if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
                done.complete(fail(NetError{NetError::Kind::NameLookupFailed, info.errorString()}));
                return;
            }
            QStringList addresses;
            for (const QHostAddress& a : info.addresses())
                addresses << a.toString();
            done.complete(std::move(addresses));
        });
    // Lets the code after the wait tell a timeout from a failed look-up, as both arrive as
    // NameLookupFailed.
    auto timedOut = std::make_shared<bool>(false);
    Timer deadline(m_scheduler);
    deadline.start(timeout, [guard = detail::abandonUnlessCompleted(done), host, timedOut] {
        *timedOut = true;
        guard->done().complete(fail(NetError{NetError::Kind::NameLookupFailed,
                                             QStringLiteral("look-up of %1 timed out").arg(host)}));
    });
    auto result = co_await done;
    // Only a timeout leaves a look-up pending; after an answer the id has nothing left to abort.
    if (*timedOut)
        QHostInfo::abortHostLookup(id);
    co_return result;
}

} // namespace velk
