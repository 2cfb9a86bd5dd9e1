#pragma once

#include "core/deployment/deployment.h"
#include "core/net/http.h"

#include <QSslConfiguration>
#include <memory>

namespace velk {

// The production seam: a small HTTP/1.1 client on QTcpSocket / QSslSocket with one fresh
// connection per exchange ("Connection: close"), no proxy, no redirects. TLS server name
// and certificate check use the URL's host also when connectTo (or the test map) sends
// the TCP connection elsewhere. Trusted roots: the system's, plus the deployment's test
// CAs in test mode.
class QtNetworkSeam final : public NetworkSeam {
public:
    QtNetworkSeam(Scheduler& scheduler, Deployment deployment);

    std::unique_ptr<HttpExchange> startHttp(HttpRequest request) override;
    QCoro::Task<Result<QStringList, NetError>> resolve(QString host, Millis timeout) override;
    // Bound to 127.0.0.1 in test mode, so nothing can leave the machine from it.
    Result<std::unique_ptr<UdpSocket>, NetError> openUdp() override;
    QCoro::Task<Result<Millis, NetError>> tcpConnectTime(ConnectTarget target,
                                                         Millis deadline) override;
    QCoro::Task<Result<Millis, NetError>> tlsHandshakeTime(ConnectTarget target, QString serverName,
                                                           Millis connectDeadline,
                                                           Millis handshakeDeadline) override;

    // How many sockets were opened: tests prove with it that a refused destination never
    // got as far as a socket.
    quint64 socketsOpened() const { return m_socketsOpened; }
    // Datagrams handed to a socket, and look-ups handed to the system resolver.
    quint64 datagramsSent() const { return *m_datagramsSent; }
    quint64 resolverLookups() const { return m_resolverLookups; }

    // The request as written on the wire; empty with an error when it cannot be sent.
    static Result<QByteArray, NetError> serializeRequest(const HttpRequest& request);

private:
    Scheduler& m_scheduler;
    Deployment m_deployment;
    QSslConfiguration m_tls;
    quint64 m_socketsOpened = 0;
    std::shared_ptr<quint64> m_datagramsSent = std::make_shared<quint64>(0);
    quint64 m_resolverLookups = 0;
};

} // namespace velk
