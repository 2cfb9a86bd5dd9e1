/*
 * Accepts loopback connections, plain or TLS, and gathers the bytes of each until one whole HTTP
 * request is there, then records it and calls the handler. The request so far and the answered
 * mark live in dynamic properties on the socket, so connections do not mix. Everything is driven
 * by Qt signals, so a test has to keep an event loop turning, which spinUntil does in short slices
 * while it polls.
 */
#include "loopback_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslSocket>
#include <QTimer>

namespace velk::test_support {

LoopbackServer::LoopbackServer(Handler handler, std::optional<Tls> tls)
    : m_handler(std::move(handler))
    , m_tls(std::move(tls)) {
    // Port 0 lets the system pick a free port, which port() then reports.
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("loopback server: cannot listen");
}

LoopbackServer::~LoopbackServer() {
    for (const auto& socket : m_sockets)
        if (socket)
            socket->abort();
}

int LoopbackServer::openSockets() const {
    int n = 0;
    for (const auto& socket : m_sockets)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++n;
    return n;
}

QByteArray LoopbackServer::response(int status, const QByteArray& reason, const QByteArray& body,
                                    const QByteArray& extraHeaders) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders +
           "\r\n" + body;
}

void LoopbackServer::incomingConnection(qintptr descriptor) {
    ++m_connections;
    QTcpSocket* socket = nullptr;
    if (m_tls) {
        auto* ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(descriptor);
        ssl->setLocalCertificate(m_tls->certificate);
        ssl->setPrivateKey(m_tls->key);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
    // Held as a QPointer, so an entry turns null if a handler deletes its socket.
    m_sockets << socket;
    socket->setProperty("request", QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
}

void LoopbackServer::onData(QTcpSocket* socket) {
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    // Bytes after the first complete request are still stored but do not reach the handler again.
    if (socket->property("answered").toBool())
        return;
    const qsizetype end = request.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    qsizetype length = 0;
    for (const QByteArray& line : request.left(end).split('\n'))
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    // With end = 60 and a length of 10 the request is whole at 74 bytes, the 4 being the blank
    // line. Without a Content-Length header the head alone is enough.
    if (request.size() < end + 4 + length)
        return;
    socket->setProperty("answered", true);
    m_requests << request;
    m_handler(socket, request);
}

bool spinUntil(const std::function<bool()>& condition, int limitMs) {
    // A safety limit for a test that would otherwise hang, not a measurement.
    QDeadlineTimer limit(limitMs);
    while (!condition()) {
        if (limit.hasExpired())
            return false;
        // The nested loop lets sockets and timers run for about 5 ms between two checks.
        QEventLoop pause;
        QTimer::singleShot(5, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return true;
}

} // namespace velk::test_support
