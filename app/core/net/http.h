#pragma once

#include "base/result.h"
#include "core/async/scheduler.h"
#include "core/net/net_error.h"
#include "core/net/udp.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace velk {

namespace net_detail {
class ExchangeState;
class HttpTransport;
} // namespace net_detail

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Where the TCP connection of one exchange goes instead of the URL's host and port. TLS
// server name, certificate check and Host header keep the URL's host.
struct ConnectTarget {
    QString host; // address literal or name
    quint16 port = 0;
    friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

// A request body made piece by piece while it is sent, so that a large upload never sits in
// memory whole. Its length is known in advance and goes out as Content-Length.
struct BodyProducer {
    qint64 size = 0;
    // The bytes from `offset` on: at least one and at most `maxBytes` (fewer than asked is
    // fine). It is called on the event loop whenever the connection can take more, never
    // after the exchange has ended, and must not close or destroy the exchange. None, or
    // more than asked, fails the exchange with InvalidRequest.
    std::function<QByteArray(qint64 offset, qint64 maxBytes)> read;

    // `size` copies of one byte.
    static BodyProducer repeated(char byte, qint64 size);
};

// One HTTP/1.1 exchange over its own fresh connection. Redirects are never followed: a 3xx
// is returned like any other status.
//
// Deadlines, each measured from the start of its phase on the Scheduler's clock:
//   connect: from startHttp() until TCP is connected and, for https, TLS is up;
//   head:    from then until the whole response head has arrived (includes sending the
//            body, so a peer that stops taking an upload runs into it);
//   body:    from then until the body has ended. It bounds the whole body, not the gap
//            between two chunks, so a body that trickles cannot run on for ever.
// An event due at the same instant as its deadline is late.
struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    // Sent as given, after Host. Host, Content-Length, Transfer-Encoding and Connection
    // belong to the client and are dropped from here.
    HttpHeaders headers;
    // Sent with Content-Length when not empty, or when the method is POST, PUT or PATCH.
    QByteArray body;
    // Instead of `body`: a body produced while it is sent (setting both is refused).
    std::optional<BodyProducer> streamedBody;
    Millis connectTimeout = 8000;
    Millis headTimeout = 8000;
    Millis bodyTimeout = 8000;
    // Largest body accepted; a longer one fails with BodyTooLarge. Negative: no cap.
    qint64 maxBodyBytes = -1;
    std::optional<ConnectTarget> connectTo;
};

// Status line and headers of a response.
struct HttpHead {
    int status = 0;
    QByteArray reason;
    HttpHeaders headers; // in arrival order, names as sent

    // First value of the header, names compared case-insensitively.
    std::optional<QByteArray> header(QByteArrayView name) const;
    QList<QByteArray> headerValues(QByteArrayView name) const;
};

struct HttpResponse {
    HttpHead head;
    QByteArray body;
};

// A running exchange. It starts connecting when created. Destroying it, or close(), drops
// the connection at once on every path; a head() or readChunk() still waiting then ends
// with Closed. Awaiting is done by one consumer at a time. The exchange must not outlive
// the Scheduler it was made with.
class HttpExchange {
public:
    HttpExchange(std::shared_ptr<net_detail::ExchangeState> state,
                 std::unique_ptr<net_detail::HttpTransport> transport);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // The response head, within the connect and head deadlines. Interim 1xx heads are
    // skipped. After a failure in the body the head stays available.
    QCoro::Task<Result<HttpHead, NetError>> head();
    // The next body bytes (everything buffered so far), or an empty array at the end of
    // the body. Bytes that arrived before a time-out or a broken connection are delivered
    // before the error; over the cap the error comes at once.
    QCoro::Task<Result<QByteArray, NetError>> readChunk();
    void close();

    // Scheduler time when the connection (with TLS) was up; empty before.
    std::optional<Millis> connectedAt() const;
    // Request body bytes the connection has taken so far (handed to the system for
    // sending; the peer's own count is the proof that they arrived). It stays readable
    // after the exchange ended, failed or was closed.
    qint64 bytesSent() const;

private:
    std::shared_ptr<net_detail::ExchangeState> m_state;
    std::unique_ptr<net_detail::HttpTransport> m_transport;
};

// An upload's outcome: the response, or why there is none, and the body bytes the
// connection took either way.
struct UploadOutcome {
    Result<HttpResponse, NetError> response;
    qint64 bytesSent = 0;
};

// Every outgoing connection of the client (HTTP(S), datagrams, name look-ups) goes through here
// (the real Qt sockets in the app, FakeNetwork in logic tests).
class NetworkSeam {
public:
    virtual ~NetworkSeam() = default;

    // Starts the exchange at once. Failures (also a refused destination) come out of
    // head()/readChunk(), never from here.
    virtual std::unique_ptr<HttpExchange> startHttp(HttpRequest request) = 0;

    // TCP connect timing: connects to the target within the deadline, closes the connection
    // at once and answers the milliseconds from the start until it was connected. Test mode
    // routes the target through the connect map like HTTP and refuses what is not loopback
    // before a socket exists.
    virtual QCoro::Task<Result<Millis, NetError>> tcpConnectTime(ConnectTarget target,
                                                                 Millis deadline) = 0;

    // TLS handshake timing: connects to the target within connectDeadline, then completes a
    // TLS client handshake that names serverName within handshakeDeadline, accepting any
    // certificate, and closes at once: no application data is sent or read. Answers the
    // milliseconds from the start until the handshake was done. Test mode routes and
    // refuses the target as for HTTP.
    virtual QCoro::Task<Result<Millis, NetError>> tlsHandshakeTime(ConnectTarget target,
                                                                   QString serverName,
                                                                   Millis connectDeadline,
                                                                   Millis handshakeDeadline) = 0;

    // The whole exchange: head, then the body read to its end within the cap.
    QCoro::Task<Result<HttpResponse, NetError>> fetch(HttpRequest request);
    // fetch() that also tells how much of the request body went out, on failure too.
    QCoro::Task<UploadOutcome> upload(HttpRequest request);

    // Every address of a name (IPv4 and IPv6, in the resolver's order) within timeout; an
    // address literal answers itself without a resolver. Fails with NameLookupFailed, or
    // Refused in test mode for a name the deployment's name table does not hold.
    virtual QCoro::Task<Result<QStringList, NetError>> resolve(QString host, Millis timeout) = 0;

    // A fresh IPv4 datagram socket bound to any local port.
    virtual Result<std::unique_ptr<UdpSocket>, NetError> openUdp() = 0;
};

} // namespace velk
