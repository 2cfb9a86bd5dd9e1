#pragma once

#include "core/net/http.h"

#include <QList>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace velk {

// The network seam for logic tests in virtual time. Every phase of a scripted reply takes
// its own delay on the Scheduler (normally a FakeScheduler), and the request's deadlines,
// byte cap and close rules are the real seam's, so budget arithmetic can be tested exactly.
class FakeNetwork final : public NetworkSeam {
public:
    // A delay that never ends: the phase hangs until a deadline or close() ends it.
    static constexpr Millis kNever = -1;

    struct Chunk {
        Millis delay = 0; // after the previous chunk, or after the head for the first
        QByteArray bytes;
    };

    struct Reply {
        Millis connectDelay = 0;              // from startHttp
        std::optional<NetError> connectError; // instead of connecting, after connectDelay
        Millis headDelay = 0;                 // from the connection
        std::optional<NetError> headError;    // instead of the head, after headDelay
        int status = 200;
        QByteArray reason = "OK";
        HttpHeaders headers;
        // Announce Content-Length in the head (the cap then fails before any byte).
        bool announceLength = false;
        QList<Chunk> chunks;
        Millis endDelay = 0;               // after the last chunk; kNever: no end
        std::optional<NetError> bodyError; // instead of the end, after endDelay

        // A streamed request body is taken `uptakeBytes` at a time, the first piece on
        // connecting and the next every `uptakeInterval`; with `stallAfter` the peer stops
        // taking after that many bytes and never answers. headDelay then counts from the
        // moment the whole body was taken.
        qint64 uptakeBytes = 64 * 1024;
        Millis uptakeInterval = 0;
        std::optional<qint64> stallAfter;
        // Sees the whole request body before the head goes out and may change the reply
        // (an upload server's confirmed count, say).
        std::function<void(const QByteArray& body, Reply& reply)> onBody;

        // A 200 (or status) whose body arrives at once.
        static Reply ok(QByteArray body, int status = 200);
        static Reply fails(NetError::Kind kind, Millis after = 0);
        // Accepts the connection and never answers.
        static Reply silent();
    };

    using Handler = std::function<Reply(const HttpRequest&)>;

    explicit FakeNetwork(Scheduler& scheduler);
    ~FakeNetwork() override;

    std::unique_ptr<HttpExchange> startHttp(HttpRequest request) override;
    QCoro::Task<Result<QStringList, NetError>> resolve(QString host, Millis timeout) override;
    Result<std::unique_ptr<UdpSocket>, NetError> openUdp() override;

    // Name look-ups: the scripted answer after its delay (a delay past the timeout fails
    // as a time-out). Unscripted names do not resolve; address literals answer themselves.
    void setLookup(const QString& host, Result<QStringList, NetError> answer, Millis delay = 0);
    const QStringList& lookups() const { return m_lookups; }

    // Datagrams. Every send is recorded; the handler answers it with datagrams that reach
    // the sending socket after their delays (none: the datagram is lost).
    struct SentDatagram {
        QByteArray bytes;
        QString address;
        quint16 port = 0;
        Millis at = 0;
        int socket = 0; // 1 for the first socket opened, and so on
    };
    struct DatagramReply {
        Millis delay = 0;
        QByteArray bytes;
    };
    using DatagramHandler = std::function<QList<DatagramReply>(const SentDatagram&)>;
    void setDatagramHandler(DatagramHandler handler) { m_datagramHandler = std::move(handler); }
    const QList<SentDatagram>& datagrams() const { return m_datagrams; }
    // Make every openUdp() fail, or every send() answer this instead of sending.
    void failUdpOpen(std::optional<NetError> error) { m_udpOpenError = std::move(error); }
    void overrideSend(std::optional<Result<qint64, NetError>> outcome) {
        m_sendOverride = std::move(outcome);
    }
    int udpSocketsOpened() const { return m_udpSockets; }
    QCoro::Task<Result<Millis, NetError>> tcpConnectTime(ConnectTarget target,
                                                         Millis deadline) override;

    // A scripted TCP connect: connected after `delay`, or failing with `error` after it;
    // kNever never connects (the deadline ends it).
    struct TcpReply {
        Millis delay = 0;
        std::optional<NetError::Kind> error;
    };
    // Replies for one host:port, each used once in order, the last one repeating. A target
    // without replies is refused at once, as the test seam refuses an unmapped destination.
    void addTcpReply(const ConnectTarget& target, TcpReply reply);
    // Asked for targets without scripted replies; nothing: refused as above.
    using TcpHandler = std::function<std::optional<TcpReply>(const ConnectTarget&)>;
    void setTcpHandler(TcpHandler handler) { m_tcpHandler = std::move(handler); }
    // A scripted TLS handshake timing: connected after connectDelay, the handshake done
    // handshakeDelay later; with `error`, that failure instead at the step it names
    // (ConnectFailed after connectDelay, anything else after the handshake delay). kNever
    // in either delay: the deadline of that step ends it.
    struct TlsReply {
        Millis connectDelay = 0;
        Millis handshakeDelay = 0;
        std::optional<NetError::Kind> error;
    };
    // Replies for one host:port, each used once in order, the last one repeating; a target
    // without replies is refused at once.
    void addTlsReply(const ConnectTarget& target, TlsReply reply);
    QCoro::Task<Result<Millis, NetError>> tlsHandshakeTime(ConnectTarget target, QString serverName,
                                                           Millis connectDeadline,
                                                           Millis handshakeDeadline) override;
    struct RecordedTls {
        ConnectTarget target;
        QString serverName;
        Millis startedAt;
    };
    const QList<RecordedTls>& tlsAttempts() const { return m_tlsAttempts; }
    // Handshake timings still running (their sockets open).
    int openTlsTimings() const { return *m_openTls; }

    struct RecordedTcp {
        ConnectTarget target;
        Millis startedAt;
    };
    // Every connect attempt that got a scripted reply (a refused one never opens).
    const QList<RecordedTcp>& tcpAttempts() const { return m_tcpAttempts; }
    // Refused attempts: destinations without a script.
    int tcpRefused() const { return m_tcpRefused; }

    // Replies for one URL, each used once in order; when none is left the last one used
    // repeats.
    void addReply(const QUrl& url, Reply reply);
    // Asked for URLs without scripted replies.
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    struct Recorded {
        HttpRequest request;
        Millis startedAt;
        QByteArray streamed; // what the peer took of a streamed body
    };
    const QList<Recorded>& requests() const { return m_requests; }
    // Exchanges whose connection is still open (not ended, failed or closed).
    int openConnections() const { return *m_open; }

private:
    class Transport;
    class Udp;
    Reply replyFor(const HttpRequest& request);

    Scheduler& m_scheduler;
    struct Script {
        std::deque<Reply> queue;
        std::optional<Reply> last;
    };
    std::map<QString, Script> m_replies;
    Handler m_handler;
    QList<Recorded> m_requests;
    // Shared with the transports, which a consumer may close after this is gone.
    std::shared_ptr<int> m_open = std::make_shared<int>(0);

    struct Lookup {
        Result<QStringList, NetError> answer;
        Millis delay;
    };
    std::map<QString, Lookup> m_lookupTable;
    QStringList m_lookups;
    DatagramHandler m_datagramHandler;
    QList<SentDatagram> m_datagrams;
    std::optional<NetError> m_udpOpenError;
    std::optional<Result<qint64, NetError>> m_sendOverride;
    int m_udpSockets = 0;
    std::map<QString, std::pair<std::deque<TcpReply>, std::optional<TcpReply>>> m_tcpReplies;
    QList<RecordedTcp> m_tcpAttempts;
    int m_tcpRefused = 0;
    TcpHandler m_tcpHandler;
    std::map<QString, std::pair<std::deque<TlsReply>, std::optional<TlsReply>>> m_tlsReplies;
    QList<RecordedTls> m_tlsAttempts;
    std::shared_ptr<int> m_openTls = std::make_shared<int>(0);
};

} // namespace velk
