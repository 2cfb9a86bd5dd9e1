#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <optional>

namespace velk::test_support {

// A scripted HTTP(S) server on 127.0.0.1 for tests in real time. Each connection's request
// (head and Content-Length body) is collected, recorded, and handed to the handler, which
// answers on the socket as it likes: at once, partly, later, or never.
class LoopbackServer : public QTcpServer {
public:
    struct Tls {
        QSslCertificate certificate;
        QSslKey key;
    };
    using Handler = std::function<void(QTcpSocket* socket, const QByteArray& request)>;

    explicit LoopbackServer(Handler handler, std::optional<Tls> tls = std::nullopt);
    ~LoopbackServer() override;

    quint16 port() const { return serverPort(); }
    const QList<QByteArray>& requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }
    // Sockets still connected to a client.
    int openSockets() const;

    static QByteArray response(int status, const QByteArray& reason, const QByteArray& body,
                               const QByteArray& extraHeaders = {});

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onData(QTcpSocket* socket);

    Handler m_handler;
    std::optional<Tls> m_tls;
    QList<QByteArray> m_requests;
    QList<QPointer<QTcpSocket>> m_sockets;
    int m_connections = 0;
};

namespace detail {
template <typename T>
QCoro::Task<void> finishInto(QCoro::Task<T> task, std::optional<T>& out, QEventLoop& loop) {
    out.emplace(co_await std::move(task));
    loop.quit();
}
} // namespace detail

// Runs the event loop until the task has finished and returns its value (QCoro::waitFor
// needs a default-constructible value).
template <typename T>
T runToEnd(QCoro::Task<T> task) {
    std::optional<T> out;
    QEventLoop loop;
    auto waiting = detail::finishInto(std::move(task), out, loop);
    if (!out)
        loop.exec();
    return std::move(*out);
}

// Runs the event loop until the condition holds or the limit passes; true when it held.
bool spinUntil(const std::function<bool()>& condition, int limitMs = 5000);

} // namespace velk::test_support
