#include "core/net/qt_network.h"

#include "core/async/completion.h"
#include "core/async/tasks.h"
#include "core/net/connect_route.h"
#include "core/net/exchange_state.h"
#include "core/net/http_response_parser.h"
#include "core/net/log_category.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <deque>

namespace velk {

namespace {

using net_detail::ExchangeState;
using net_detail::HttpResponseParser;

bool isToken(QByteArrayView text) {
    if (text.isEmpty())
        return false;
    for (char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

NetError invalid(QString message) {
    return {NetError::Kind::InvalidRequest, std::move(message)};
}

bool isHttps(const QUrl& url) {
    return url.scheme() == QLatin1String("https");
}

class QtHttpTransport final : public net_detail::HttpTransport {
public:
    // Streamed body bytes written ahead of what the socket has sent, and the most asked of
    // the producer at once: enough to keep the connection busy, little enough that a peer
    // that stops reading holds up only this much.
    static constexpr qint64 kWriteAhead = 64 * 1024;
    static constexpr qint64 kPiece = 16 * 1024;

    QtHttpTransport(Scheduler& scheduler, ExchangeState* state, bool headRequest)
        : m_state(state)
        , m_parser(headRequest)
        , m_produceLater(scheduler) {}
    ~QtHttpTransport() override { abort(); }

    // `request` is the serialised request; its last `bodyInRequest` bytes are the body. A
    // streamed body is asked of `producer` after it.
    void open(const ConnectTarget& target, QByteArray request, qint64 bodyInRequest,
              std::optional<BodyProducer> producer, const QSslConfiguration* tls,
              const QString& peerName) {
        m_request = std::move(request);
        m_headBytes = m_request.size() - bodyInRequest;
        m_producer = std::move(producer);
        QTcpSocket* socket = nullptr;
        if (tls) {
            auto* ssl = new QSslSocket();
            ssl->setSslConfiguration(*tls);
            ssl->setPeerVerifyMode(QSslSocket::VerifyPeer);
            QObject::connect(ssl, &QSslSocket::encrypted, [this] { onConnected(); });
            QObject::connect(ssl, &QSslSocket::connected, [this] { m_inHandshake = true; });
            QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, [this](qint64 written) {
                m_cipherOut += written;
                onWritten();
            });
            QObject::connect(ssl, &QSslSocket::sslErrors, [this](const QList<QSslError>& errors) {
                for (const QSslError& e : errors)
                    m_tlsErrors << e.errorString();
            });
            socket = ssl;
            m_ssl = ssl;
        } else {
            socket = new QTcpSocket();
            QObject::connect(socket, &QTcpSocket::connected, [this] { onConnected(); });
        }
        m_socket = socket;
        // A proxy would take the connection somewhere else than the route decided.
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->setReadBufferSize(ExchangeState::kBufferLimit);
        QObject::connect(socket, &QTcpSocket::readyRead, [this] { pump(); });
        // Triggers only: the count is read back from the buffers (see onWritten()).
        QObject::connect(socket, &QIODevice::channelBytesWritten, [this] { onWritten(); });
        QObject::connect(socket, &QTcpSocket::disconnected, [this] { onPeerClosed(); });
        QObject::connect(socket, &QTcpSocket::errorOccurred,
                         [this](QAbstractSocket::SocketError error) { onError(error); });
        if (tls)
            static_cast<QSslSocket*>(socket)->connectToHostEncrypted(target.host, target.port,
                                                                     peerName);
        else
            socket->connectToHost(target.host, target.port);
    }

    void abort() override {
        m_produceLater.cancel();
        QTcpSocket* socket = m_socket.data();
        m_socket = nullptr;
        if (!socket)
            return;
        // We may be inside one of its signals: cut every connection first, delete later.
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        socket->deleteLater();
    }

    void readMore() override { pump(); }

private:
    void onConnected() {
        if (m_connected || !m_socket)
            return;
        m_connected = true;
        m_state->connected();
        if (!m_socket)
            return;
        write(m_request);
        m_request.clear();
        produceLater();
    }

    void write(const QByteArray& bytes) {
        m_queued += bytes.size();
        m_socket->write(bytes);
    }

    void onWritten() {
        updateSent();
        produceLater();
    }

    // The producer is the caller's code: it runs on a turn of its own, never inside the
    // socket's signals.
    void produceLater() {
        if (!m_producer || m_produceLater.isActive())
            return;
        m_produceLater.start(0, [this] { produce(); });
    }

    // Reports the request body bytes that reached the system. Over plain TCP that is all
    // that left the socket's buffer. Over TLS, plaintext that left the TLS layer's buffer
    // counts once the ciphertext queued up to then has left the wire buffer too.
    void updateSent() {
        if (!m_socket)
            return;
        qint64 out = m_queued - m_socket->bytesToWrite();
        if (m_ssl) {
            const qint64 cipherPending = m_ssl->encryptedBytesToWrite();
            if (cipherPending == 0) {
                m_marks.clear();
            } else {
                if (m_marks.empty() || out > m_marks.back().plain)
                    m_marks.push_back({m_cipherOut + cipherPending, out});
                out = m_plainOut;
                while (!m_marks.empty() && m_marks.front().cipher <= m_cipherOut) {
                    out = m_marks.front().plain;
                    m_marks.pop_front();
                }
            }
        }
        if (out > m_plainOut) {
            const qint64 before = std::max<qint64>(0, m_plainOut - m_headBytes);
            m_plainOut = out;
            m_state->bodySent(std::max<qint64>(0, out - m_headBytes) - before);
        }
    }

    qint64 pendingWrite() const {
        return m_socket->bytesToWrite() + (m_ssl ? m_ssl->encryptedBytesToWrite() : 0);
    }

    // Tops up the socket's buffers from the producer while they are short.
    void produce() {
        // Nothing before the head: TLS handshake writes signal too.
        if (!m_producer || !m_connected)
            return;
        while (m_socket && m_produced < m_producer->size && pendingWrite() < kWriteAhead) {
            const qint64 ask = std::min(kPiece, m_producer->size - m_produced);
            const QByteArray piece = m_producer->read(m_produced, ask);
            if (!m_socket)
                return; // the exchange ended inside the producer
            if (piece.isEmpty() || piece.size() > ask) {
                m_state->failed(
                    ExchangeState::producerFault(piece.size(), ask, m_produced, m_producer->size));
                return;
            }
            m_produced += piece.size();
            write(piece);
        }
    }

    void onPeerClosed() {
        m_peerClosed = true;
        pump();
    }

    void onError(QAbstractSocket::SocketError error) {
        if (!m_socket)
            return;
        if (error == QAbstractSocket::RemoteHostClosedError && m_connected) {
            onPeerClosed();
            return;
        }
        QString text = m_socket->errorString();
        if (!m_tlsErrors.isEmpty())
            text +=
                QStringLiteral(" (") + m_tlsErrors.join(QStringLiteral("; ")) + QStringLiteral(")");
        NetError::Kind kind = NetError::Kind::Protocol;
        if (!m_connected) {
            switch (error) {
            case QAbstractSocket::HostNotFoundError:
                kind = NetError::Kind::NameLookupFailed;
                break;
            case QAbstractSocket::SslHandshakeFailedError:
            case QAbstractSocket::SslInternalError:
            case QAbstractSocket::SslInvalidUserDataError:
                kind = NetError::Kind::TlsFailed;
                break;
            default:
                // A connection closed or reset during the handshake (a middlebox cutting
                // it, say) is a TLS failure, not a failed connect.
                kind = m_inHandshake || !m_tlsErrors.isEmpty() ? NetError::Kind::TlsFailed
                                                               : NetError::Kind::ConnectFailed;
                break;
            }
        } else {
            // Whatever arrived before the break is still delivered.
            pump();
            text = QStringLiteral("connection lost: ") + text;
        }
        m_state->failed({kind, text});
    }

    void pump() {
        if (m_pumping || !m_socket || !m_connected)
            return;
        m_pumping = true;
        while (m_socket && m_socket->bytesAvailable() > 0 &&
               (!m_parser.isHeadDone() || m_state->wantsBody()))
            deliver(m_parser.feed(m_socket->read(64 * 1024)));
        if (m_socket && m_peerClosed && m_socket->bytesAvailable() == 0)
            deliver(m_parser.finish());
        m_pumping = false;
    }

    void deliver(const HttpResponseParser::Output& out) {
        if (out.head) {
            updateSent(); // a peer that answers has taken what it wanted
            m_state->headReceived(*out.head, out.bodyLength);
        }
        if (!out.body.isEmpty())
            m_state->bodyData(out.body);
        if (out.error)
            m_state->failed({NetError::Kind::Protocol, *out.error});
        else if (out.ended)
            m_state->bodyEnded();
    }

    ExchangeState* m_state;
    HttpResponseParser m_parser;
    QPointer<QTcpSocket> m_socket;
    QPointer<QSslSocket> m_ssl; // the same socket when it is TLS
    QByteArray m_request;
    qint64 m_headBytes = 0;
    std::optional<BodyProducer> m_producer;
    qint64 m_produced = 0;
    qint64 m_queued = 0;   // request bytes written into the socket
    qint64 m_plainOut = 0; // of those, the ones reported as gone
    qint64 m_cipherOut = 0;
    struct Mark {
        qint64 cipher; // ciphertext that has to be gone ...
        qint64 plain;  // ... for this much of the request to be out
    };
    std::deque<Mark> m_marks;
    Timer m_produceLater;
    QStringList m_tlsErrors;
    bool m_connected = false;
    bool m_inHandshake = false; // TCP is up, TLS is not yet
    bool m_peerClosed = false;
    bool m_pumping = false;
};

} // namespace

QtNetworkSeam::QtNetworkSeam(Scheduler& scheduler, Deployment deployment)
    : m_scheduler(scheduler)
    , m_deployment(std::move(deployment))
    , m_tls(QSslConfiguration::defaultConfiguration()) {
    m_tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Empty outside test mode and in builds without test seams.
    if (m_deployment.testMode() && !m_deployment.testCaCertificates().isEmpty())
        m_tls.addCaCertificates(m_deployment.testCaCertificates());
}

Result<QByteArray, NetError> QtNetworkSeam::serializeRequest(const HttpRequest& request) {
    const QUrl& url = request.url;
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && !isHttps(url)))
        return fail(invalid(QStringLiteral("not an http(s) URL: %1").arg(url.toString())));
    const QString host = url.host(QUrl::FullyEncoded);
    if (host.isEmpty())
        return fail(invalid(QStringLiteral("no host in %1").arg(url.toString())));
    if (!isToken(request.method))
        return fail(invalid(QStringLiteral("bad method")));
    if (auto bad = ExchangeState::checkBody(request))
        return fail(*bad);

    QByteArray target =
        url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    QByteArray hostHeader =
        host.contains(QLatin1Char(':')) ? '[' + host.toLatin1() + ']' : host.toLatin1();
    const int defaultPort = isHttps(url) ? 443 : 80;
    if (url.port(defaultPort) != defaultPort)
        hostHeader += ':' + QByteArray::number(url.port());

    QByteArray out = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name))
            return fail(invalid(QStringLiteral("bad header name")));
        if (value.contains('\r') || value.contains('\n') || value.contains('\0'))
            return fail(
                invalid(QStringLiteral("line break in header %1").arg(QString::fromLatin1(name))));
        static const QByteArrayView owned[] = {"host", "content-length", "transfer-encoding",
                                               "connection"};
        bool skip = false;
        for (QByteArrayView o : owned)
            skip = skip || name.compare(o, Qt::CaseInsensitive) == 0;
        if (!skip)
            out += name + ": " + value + "\r\n";
    }
    const bool bodyMethod =
        request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    const qint64 bodySize =
        request.streamedBody ? request.streamedBody->size : qint64(request.body.size());
    if (bodySize > 0 || bodyMethod)
        out += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += request.body; // a streamed body follows from its producer
    return out;
}

std::unique_ptr<HttpExchange> QtNetworkSeam::startHttp(HttpRequest request) {
    auto state = std::make_shared<ExchangeState>(m_scheduler, request);
    auto refuse = [&state](NetError error) {
        state->start(nullptr);
        state->failed(std::move(error));
        return std::make_unique<HttpExchange>(state, nullptr);
    };

    auto bytes = serializeRequest(request);
    if (!bytes)
        return refuse(bytes.error());
    const bool https = isHttps(request.url);
    const ConnectTarget destination = request.connectTo.value_or(
        ConnectTarget{request.url.host(QUrl::FullyEncoded),
                      static_cast<quint16>(request.url.port(https ? 443 : 80))});
    auto route = routeConnection(m_deployment, destination);
    if (!route) {
        qCDebug(lcNet).noquote() << request.method << request.url.host()
                                 << "refused:" << route.error().toString();
        return refuse(route.error());
    }
    qCDebug(lcNet).noquote() << request.method << request.url.host() << "to" << destination.host
                             << destination.port;
    if (https && !QSslSocket::supportsSsl())
        return refuse({NetError::Kind::TlsFailed, QStringLiteral("no TLS support")});

    auto transport =
        std::make_unique<QtHttpTransport>(m_scheduler, state.get(), request.method == "HEAD");
    state->start(transport.get());
    ++m_socketsOpened;
    transport->open(*route, std::move(*bytes), request.body.size(), std::move(request.streamedBody),
                    https ? &m_tls : nullptr, request.url.host(QUrl::FullyEncoded));
    return std::make_unique<HttpExchange>(state, std::move(transport));
}

QCoro::Task<Result<Millis, NetError>> QtNetworkSeam::tcpConnectTime(ConnectTarget target,
                                                                    Millis deadline) {
    auto route = routeConnection(m_deployment, target);
    if (!route)
        co_return fail(route.error());

    // The socket belongs to this frame; a late signal after the frame has ended cannot reach
    // the completion because the socket goes first.
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    ++m_socketsOpened;
    const Millis start = m_scheduler.now();
    Completion<Result<Millis, NetError>> done;
    Scheduler* scheduler = &m_scheduler;
    QObject::connect(socket.get(), &QTcpSocket::connected, [done, scheduler, start]() mutable {
        done.complete(scheduler->now() - start);
    });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred,
                     [done, raw = socket.get()](QAbstractSocket::SocketError error) mutable {
                         const NetError::Kind kind = error == QAbstractSocket::HostNotFoundError
                                                         ? NetError::Kind::NameLookupFailed
                                                         : NetError::Kind::ConnectFailed;
                         done.complete(fail(NetError{kind, raw->errorString()}));
                     });
    Timer timer(m_scheduler);
    timer.start(std::max<Millis>(deadline, 0), [guard = detail::abandonUnlessCompleted(done)] {
        guard->done().complete(fail(
            NetError{NetError::Kind::ConnectTimeout, QStringLiteral("connect deadline passed")}));
    });
    socket->connectToHost(route->host, route->port);
    auto result = co_await done;
    timer.cancel();
    QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
    socket->abort();
    co_return result;
}

namespace {

// Cuts the socket's signals, drops the connection and deletes it on a later turn: the
// frame that owns it may end inside one of its own signals.
struct DeleteSocketLater {
    void operator()(QAbstractSocket* socket) const {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        socket->deleteLater();
    }
};

} // namespace

QCoro::Task<Result<Millis, NetError>> QtNetworkSeam::tlsHandshakeTime(ConnectTarget target,
                                                                      QString serverName,
                                                                      Millis connectDeadline,
                                                                      Millis handshakeDeadline) {
    auto route = routeConnection(m_deployment, target);
    if (!route)
        co_return fail(route.error());
    if (!QSslSocket::supportsSsl())
        co_return fail(NetError{NetError::Kind::TlsFailed, QStringLiteral("no TLS support")});

    // Any certificate is accepted because only the handshake's duration is wanted: nothing
    // is written or read on this socket after the handshake, and it is dropped the moment
    // the handshake completes. A peer with a forged or self-signed certificate therefore
    // learns nothing from us but the ClientHello (a fixed public server name), which any
    // observer on the path sees as well, and it can feed us nothing but its own timing.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    Completion<Result<Millis, NetError>> done;
    Timer deadline(m_scheduler);
    bool connected = false;
    std::unique_ptr<QSslSocket, DeleteSocketLater> socket(new QSslSocket());
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setSslConfiguration(tls);
    ++m_socketsOpened;
    Scheduler* scheduler = &m_scheduler;
    const Millis start = scheduler->now();
    // One guard for both deadlines: the armed one holds it, so re-arming for the handshake
    // keeps it, while a scheduler torn down with the timer armed still unwinds the wait.
    using Guard = std::shared_ptr<detail::AbandonUnlessCompleted<Result<Millis, NetError>>>;
    const auto timeOut = [&deadline](Guard guard, Millis ms, QString what) {
        deadline.start(std::max<Millis>(ms, 0), [guard, what, ms] {
            guard->done().complete(
                fail(NetError{NetError::Kind::ConnectTimeout,
                              QStringLiteral("%1 within %2 ms").arg(what).arg(ms)}));
        });
    };
    Guard guard = detail::abandonUnlessCompleted(done);
    const std::weak_ptr<Guard::element_type> armed = guard;
    timeOut(std::move(guard), connectDeadline, QStringLiteral("no connection"));
    QObject::connect(
        socket.get(), &QSslSocket::connected, [&connected, timeOut, armed, handshakeDeadline] {
            connected = true;
            if (Guard guard = armed.lock())
                timeOut(std::move(guard), handshakeDeadline, QStringLiteral("no TLS handshake"));
        });
    QObject::connect(socket.get(), &QSslSocket::encrypted, [done, scheduler, start]() mutable {
        done.complete(scheduler->now() - start);
    });
    QObject::connect(
        socket.get(), &QSslSocket::errorOccurred,
        [done, &connected, raw = socket.get()](QAbstractSocket::SocketError error) mutable {
            NetError::Kind kind = NetError::Kind::TlsFailed;
            if (!connected)
                kind = error == QAbstractSocket::HostNotFoundError
                           ? NetError::Kind::NameLookupFailed
                           : NetError::Kind::ConnectFailed;
            done.complete(fail(NetError{kind, raw->errorString()}));
        });
    socket->connectToHostEncrypted(route->host, route->port, serverName);
    auto result = co_await done;
    deadline.cancel();
    co_return result;
}

} // namespace velk
