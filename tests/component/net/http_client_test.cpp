// The real network seam against servers on 127.0.0.1, in real time with short deadlines.
#include "core/async/qt_scheduler.h"
#include "core/async/tasks.h"
#include "core/deployment/deployment.h"
#include "core/net/connect_route.h"
#include "core/net/qt_network.h"
#include "loopback_server.h"
#include "test_ca.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk {
namespace {

using test_support::LoopbackServer;
using test_support::runToEnd;
using test_support::spinUntil;
using test_support::TestCa;
using Kind = NetError::Kind;

// Fills in each required key that the caller left out, so a test states just what it is about.
// Names under .invalid are reserved and never resolve, so a filler used by mistake leads nowhere.
Deployment deploymentFrom(QJsonObject json) {
    for (const QString& key : Deployment::requiredKeys())
        if (!json.contains(key))
            json.insert(key, QStringLiteral("https://unused.invalid"));
    auto d = Deployment::fromJson(QJsonDocument(json).toJson(), QStringLiteral("test"));
    // A function that returns a value cannot use ASSERT, so a bad deployment ends the whole run
    // here, before the result is dereferenced.
    if (!d)
        qFatal("deployment: %s", qPrintable(d.error()));
    return *d;
}

// Has no "test" object, so a seam built from it runs in production mode.
Deployment productionDeployment() {
    return deploymentFrom({});
}

// Test mode with the given map ("host:port" -> "host:port") and trusted CA.
Deployment testModeDeployment(const QJsonObject& connectMap, const std::string& caPem) {
    QJsonObject test{{"connect_map", connectMap}};
    // An empty PEM means no extra CA, and then the key is left out rather than set to an empty
    // text.
    if (!caPem.empty())
        test.insert("extra_ca_pem", QString::fromStdString(caPem));
    return deploymentFrom({{"test", test}});
}

// Gives the three phases the same generous limit. A deadline test then shortens just the one it is
// about, so the kind of error tells which deadline fired.
HttpRequest request(const QString& url, Millis timeout = 3000) {
    HttpRequest r;
    r.url = QUrl(url);
    r.connectTimeout = r.headTimeout = r.bodyTimeout = timeout;
    return r;
}

// The key is read as an elliptic-curve key. A QSslKey given the wrong algorithm is null, so this
// has to match what TestCa issues.
LoopbackServer::Tls tlsFor(const TestCa::Issued& issued) {
    return {QSslCertificate(QByteArray::fromStdString(issued.certificatePem)),
            QSslKey(QByteArray::fromStdString(issued.privateKeyPem), QSsl::Ec)};
}

// Reads everything the exchange has, the error included.
QCoro::Task<std::pair<QByteArray, std::optional<NetError>>> drain(HttpExchange& exchange) {
    QByteArray body;
    for (;;) {
        auto chunkTask = exchange.readChunk();
        auto chunk = co_await std::move(chunkTask);
        if (!chunk)
            co_return std::make_pair(body, std::optional<NetError>(chunk.error()));
        // An empty chunk marks the regular end of the body, so it must not be taken for a pause.
        if (chunk->isEmpty())
            co_return std::make_pair(body, std::optional<NetError>());
        body += *chunk;
    }
}

// Its own seam runs in production mode and is pointed at literal loopback addresses. Tests that
// need a connect map or the test CA build a second seam on the same scheduler.
class HttpClient : public ::testing::Test {
protected:
    static inline const TestCa ca;
    QtScheduler scheduler;
    QtNetworkSeam net{scheduler, productionDeployment()};

    static QString base(const LoopbackServer& server) {
        return QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    }
    Result<HttpResponse, NetError> fetch(QtNetworkSeam& seam, HttpRequest r) {
        return runToEnd(seam.fetch(std::move(r)));
    }
};

TEST_F(HttpClient, RedirectIsReturnedNotFollowed) {
    LoopbackServer server([](QTcpSocket* s, const QByteArray&) {
        s->write(LoopbackServer::response(302, "Found", "moved", "Location: /elsewhere\r\n"));
    });
    auto response = fetch(net, request(base(server) + "/start"));
    ASSERT_TRUE(response) << response.error().toString().toStdString();
    EXPECT_EQ(response->head.status, 302);
    // The server wrote "Location", so asking in capitals checks that header names match regardless
    // of case.
    EXPECT_EQ(response->head.header("LOCATION"), QByteArray("/elsewhere"));
    EXPECT_EQ(response->body, "moved");
    // A client that followed the redirect would have left a second request here.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(HttpClient, WritesOneRequestPerFreshConnectionWithTheUrlsHost) {
    LoopbackServer server([](QTcpSocket* s, const QByteArray&) {
        s->write(LoopbackServer::response(200, "OK", "fine"));
    });
    HttpRequest post = request(base(server) + "/v1/report?b=7");
    post.method = "POST";
    // The caller's Host and Connection must both be overridden: the first by the URL's host, the
    // second by "close". The content type is passed on as spelled.
    post.headers = {{"content-type", "application/json"},
                    {"Host", "elsewhere.example"},
                    {"Connection", "keep-alive"}};
    post.body = R"({"a":1})";
    // Sends the same request twice, because a reused connection would show up only on the second
    // one.
    for (int i = 0; i < 2; ++i) {
        auto response = fetch(net, post);
        ASSERT_TRUE(response) << response.error().toString().toStdString();
        EXPECT_EQ(response->body, "fine");
    }
    EXPECT_EQ(server.connectionCount(), 2);
    ASSERT_EQ(server.requests().size(), 2);
    // Compared byte for byte, so header order counts too. The host carries its port because it is
    // not the default one, and {"a":1} is 7 bytes long.
    const QByteArray expected =
        "POST /v1/report?b=7 HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) +
        "\r\ncontent-type: application/json\r\nContent-Length: 7\r\n"
        "Connection: close\r\n\r\n{\"a\":1}";
    EXPECT_EQ(server.requests()[0], expected);
}

// Chunked and close-delimited bodies written in pieces, with the end seen on the socket.
TEST_F(HttpClient, ReadsChunkedAndCloseDelimitedBodies) {
    struct Case {
        const char* name;
        QList<QByteArray> pieces;
        bool closeAfter;
    };
    // In the chunked case the server leaves the socket open, so the end must be read from the
    // zero-length chunk, and the extension after "6;" must be ignored. In the other case there is
    // no length at all, and closing the connection is the one sign of the end.
    const Case cases[] = {
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
          "6;x=y\r\n world\r\n0\r\n\r\n"},
         false},
        {"until close", {"HTTP/1.1 200 OK\r\n\r\nhello", " world"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timer later(scheduler);
        LoopbackServer server([&](QTcpSocket* s, const QByteArray&) {
            s->write(c.pieces[0]);
            // The pause lets the client handle the first piece before the second exists, so the
            // body cannot arrive complete in one read.
            later.start(50, [s, &c] {
                s->write(c.pieces[1]);
                if (c.closeAfter)
                    s->disconnectFromHost();
            });
        });
        auto response = fetch(net, request(base(server) + "/"));
        ASSERT_TRUE(response) << response.error().toString().toStdString();
        EXPECT_EQ(response->body, "hello world");
    }
}

TEST_F(HttpClient, AConnectionRefusedOnLoopbackFailsTheConnectPhase) {
    quint16 port = 0;
    {
        // Listening on port 0 makes the system pick a free port. The listener closes at the end of
        // the block, so nothing answers there and the connection is refused at once.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    auto response = fetch(net, request(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Kind::ConnectFailed)
        << response.error().toString().toStdString();
}

// A listener with a full accept queue drops further SYNs, so the connect hangs without any
// packet leaving loopback.
TEST_F(HttpClient, ConnectDeadlineFiresWhenTheHandshakeNeverCompletes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The zeroed port asks the kernel to choose one. getsockname then writes the choice back into
    // addr, which the filler and the URL both use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog of 0 on Linux, one finished connection that nobody accepts is enough to fill
    // the queue.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Takes that one place. It has to stay open until the end, and the listener must never accept
    // it.
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    HttpRequest r = request(QStringLiteral("http://127.0.0.1:%1/").arg(ntohs(addr.sin_port)));
    r.connectTimeout = 300;
    auto exchange = net.startHttp(r);
    auto head = runToEnd(exchange->head());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Kind::ConnectTimeout) << head.error().toString().toStdString();
    // No connect time exists, which separates this from a server that accepted the connection and
    // then kept silent.
    EXPECT_FALSE(exchange->connectedAt());
    ::close(filler);
    ::close(listener);
}

TEST_F(HttpClient, HeadDeadlineFiresWhenTheServerNeverAnswers) {
    // The handler takes the request and writes nothing, so the connection succeeds and only the
    // wait for the head can expire.
    LoopbackServer server([](QTcpSocket*, const QByteArray&) {});
    HttpRequest r = request(base(server) + "/");
    r.headTimeout = 300;
    auto exchange = net.startHttp(r);
    auto head = runToEnd(exchange->head());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Kind::HeadTimeout) << head.error().toString().toStdString();
    // The connect phase was completed, so the time-out belongs to the head phase.
    EXPECT_TRUE(exchange->connectedAt());
    // The connection was dropped by the client, not left open.
    EXPECT_TRUE(spinUntil([&] { return server.openSockets() == 0; }));
}

TEST_F(HttpClient, BodyDeadlineFiresOnAStalledBodyAfterTheBytesThatCame) {
    LoopbackServer server([](QTcpSocket* s, const QByteArray&) {
        // Announces 100 bytes, sends 10 and then stalls. The head and the first bytes are fine,
        // and the rest never comes.
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    HttpRequest r = request(base(server) + "/");
    r.bodyTimeout = 300;
    auto exchange = net.startHttp(r);
    auto head = runToEnd(exchange->head());
    ASSERT_TRUE(head);
    // The ten bytes must reach the caller even though the read ends in an error.
    auto [body, error] = runToEnd(drain(*exchange));
    EXPECT_EQ(body, "0123456789");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::BodyTimeout);
}

// The body deadline bounds the whole body: a server that keeps trickling bytes (and would
// finish long after it) is cut, which an idle time-out would never do.
TEST_F(HttpClient, BodyDeadlineBoundsATricklingBody) {
    // The timer and the counter are declared before the server whose handler captures them, so
    // they outlive it.
    Timer trickle(scheduler);
    int sent = 0;
    LoopbackServer server([&](QTcpSocket* s, const QByteArray&) {
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n");
        // 200 bytes at 20 ms each would take about 4 s, ten times the limit of 400 ms. The gaps
        // are far shorter than the limit, so a deadline restarted by each byte would not fire.
        trickle.startPeriodic(20, [s, &sent] {
            if (sent < 200) {
                s->write("x");
                ++sent;
            }
        });
    });
    HttpRequest r = request(base(server) + "/");
    r.bodyTimeout = 400;
    auto exchange = net.startHttp(r);
    ASSERT_TRUE(runToEnd(exchange->head()));
    auto [body, error] = runToEnd(drain(*exchange));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::BodyTimeout);
    // Some bytes but not all: the body was under way when the deadline cut it.
    EXPECT_GT(body.size(), 0);
    EXPECT_LT(body.size(), 200);
}

TEST_F(HttpClient, BodyOverTheCapIsCutWithAnError) {
    const QByteArray big(5000, 'b');
    QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 3e8 is 1000 in hexadecimal, so five chunks make the same 5000 bytes as the plain body.
    for (int i = 0; i < 5; ++i)
        chunked += "3e8\r\n" + QByteArray(1000, 'b') + "\r\n";
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray reply;
        qint64 cap;
        bool fits;
    };
    // Both forms are tried one byte below their size and exactly at it, since the cap is
    // inclusive. The chunked body fits a cap of 5000 although its framing makes it longer on the
    // wire, so the content alone is counted.
    const Case cases[] = {
        {"announced length over the cap", LoopbackServer::response(200, "OK", big), 4999, false},
        {"chunked stream over the cap", chunked, 4999, false},
        {"exactly the cap", LoopbackServer::response(200, "OK", big), 5000, true},
        {"chunked exactly the cap", chunked, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](QTcpSocket* s, const QByteArray&) { s->write(c.reply); });
        HttpRequest r = request(base(server) + "/");
        r.maxBodyBytes = c.cap;
        auto response = fetch(net, r);
        if (c.fits) {
            ASSERT_TRUE(response) << response.error().toString().toStdString();
            EXPECT_EQ(response->body, big);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind, Kind::BodyTooLarge);
        }
        // The connection must be gone in both outcomes, whether the body was read to its end or
        // cut.
        EXPECT_TRUE(spinUntil([&] { return server.openSockets() == 0; }));
    }
}

TEST_F(HttpClient, DestroyingTheExchangeWhileWaitingClosesItAndEndsTheWait) {
    LoopbackServer server([](QTcpSocket*, const QByteArray&) {});
    auto exchange = net.startHttp(request(base(server) + "/"));
    auto headTask = exchange->head();
    // Waits until the server has the request, so that the exchange is destroyed while the head is
    // awaited and not earlier, during the connect.
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));
    // The pending task outlives the exchange. It must be resumed with an error: left suspended, it
    // would never end.
    exchange.reset();
    auto head = runToEnd(std::move(headTask));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Kind::Closed);
    EXPECT_TRUE(spinUntil([&] { return server.openSockets() == 0; }));
}

// The pinned-address case: TCP to 127.0.0.1, while server name, certificate check and Host
// stay the URL's.
TEST_F(HttpClient, HttpsConnectToOverrideKeepsTheUrlHostForTlsAndHostHeader) {
    LoopbackServer server(
        [](QTcpSocket* s, const QByteArray&) {
            s->write(LoopbackServer::response(200, "OK", "{}"));
        },
        tlsFor(ca.issueServer({"api.velkvpn.test"})));
    // The map is empty because the target is already on loopback. Test mode is used here for its
    // extra CA.
    QtNetworkSeam seam(scheduler, testModeDeployment({}, ca.certificatePem()));
    // Port 8443 exists just in the URL. The TCP connection goes to the server's own port, yet the
    // Host header must show 8443.
    HttpRequest r = request("https://api.velkvpn.test:8443/v1/config?p=windows");
    r.connectTo = ConnectTarget{"127.0.0.1", server.port()};
    auto response = fetch(seam, r);
    ASSERT_TRUE(response) << response.error().toString().toStdString();
    EXPECT_EQ(response->head.status, 200);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests()[0].startsWith(
        "GET /v1/config?p=windows HTTP/1.1\r\nHost: api.velkvpn.test:8443\r\n"));
}

TEST_F(HttpClient, HttpsCertificateIsCheckedAgainstTheUrlHostWithTheTestCaOnlyInTestMode) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::string> addresses;
        bool testMode;
        bool passes;
    };
    // In the last row the certificate is valid for the address that is really connected to. It
    // must still fail, because the check is against the host in the URL.
    const Case cases[] = {
        {"url host, test CA trusted", {"api.velkvpn.test"}, {}, true, true},
        {"url host, production: test CA not trusted", {"api.velkvpn.test"}, {}, false, false},
        {"another name", {"other.velkvpn.test"}, {}, true, false},
        {"only the address connected to", {}, {"127.0.0.1"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(
            [](QTcpSocket* s, const QByteArray&) {
                s->write(LoopbackServer::response(200, "OK", "ok"));
            },
            tlsFor(ca.issueServer(c.names, c.addresses)));
        QtNetworkSeam seam(scheduler, c.testMode ? testModeDeployment({}, ca.certificatePem())
                                                 : productionDeployment());
        HttpRequest r = request("https://api.velkvpn.test/");
        r.connectTo = ConnectTarget{"127.0.0.1", server.port()};
        auto response = fetch(seam, r);
        if (c.passes) {
            ASSERT_TRUE(response) << response.error().toString().toStdString();
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind, Kind::TlsFailed)
                << response.error().toString().toStdString();
            // The failed check must come before any HTTP data, so the server may not have seen a
            // request.
            EXPECT_TRUE(server.requests().isEmpty());
        }
    }
}

// The server_name extension of a TLS ClientHello record, or empty.
QByteArray serverNameOf(const QByteArray& hello) {
    // Reading past the end gives 0 instead of touching memory outside the array, so a hello that
    // was cut short ends in an empty result.
    auto u8 = [&](qsizetype i) {
        return i < hello.size() ? quint8(hello[i]) : 0;
    };
    // TLS writes its numbers with the high byte first.
    auto u16 = [&](qsizetype i) {
        return (u8(i) << 8) | u8(i + 1);
    };
    // 22 is the record type of a handshake, and 1 is the message type of a ClientHello.
    if (u8(0) != 22 || u8(5) != 1)
        return {};
    // The fixed part ends at offset 43, where the session id length stands. Each field that
    // follows is skipped by its own length prefix: a 32-byte session id, for example, moves p on
    // to 43 + 1 + 32 = 76.
    qsizetype p = 5 + 4 + 2 + 32; // record, handshake header, version, random
    p += 1 + u8(p);               // session id
    p += 2 + u16(p);              // cipher suites
    p += 1 + u8(p);               // compression methods
    // The extensions open with a two-byte total length, so the list ends that many bytes after it.
    const qsizetype end = p + 2 + u16(p);
    // Each extension has a four-byte header of type and length. Both bounds are needed: the
    // announced end, and the bytes that really arrived.
    for (p += 2; p + 4 <= end && p + 4 <= hello.size();) {
        const int type = u16(p);
        const int length = u16(p + 2);
        // Type 0 is server_name. For "api.velkvpn.test" the name length, 16, stands 3 bytes into
        // the extension's data, and the name itself starts at 5.
        if (type == 0) // list length (2), name type (1), name length (2), name
            return hello.mid(p + 4 + 5, u16(p + 4 + 3));
        p += 4 + length;
    }
    return {};
}

TEST_F(HttpClient, HttpsTlsServerNameIsTheUrlHostWhenConnectingElsewhere) {
    // A plain TCP server that never answers the handshake. It lets the test read the hello as
    // sent, which a TLS server would consume.
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost, 0));
    QByteArray hello;
    QTcpSocket* peer = nullptr;
    QObject::connect(&raw, &QTcpServer::newConnection, [&] {
        peer = raw.nextPendingConnection();
        // The hello may come in several reads, so the pieces are appended.
        QObject::connect(peer, &QTcpSocket::readyRead, [&] { hello += peer->readAll(); });
    });
    QtNetworkSeam seam(scheduler, testModeDeployment({}, ca.certificatePem()));
    HttpRequest r = request("https://api.velkvpn.test/x", 2000);
    r.connectTo = ConnectTarget{"127.0.0.1", raw.serverPort()};
    auto exchange = seam.startHttp(r);
    // Waits for one whole TLS record: 5 header bytes plus the length held in bytes 3 and 4. The
    // size is tested first because those two bytes may not be there yet.
    ASSERT_TRUE(spinUntil([&] {
        return hello.size() >= 5 &&
               hello.size() >= 5 + ((quint8(hello[3]) << 8) | quint8(hello[4]));
    }));
    EXPECT_EQ(serverNameOf(hello), "api.velkvpn.test");
    // A peer that cuts the handshake is a TLS failure (probes name that stage).
    peer->abort();
    auto head = runToEnd(exchange->head());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Kind::TlsFailed) << head.error().toString().toStdString();
}

TEST_F(HttpClient, HttpsTestModeMapsAPublicDestinationToLoopback) {
    LoopbackServer server(
        [](QTcpSocket* s, const QByteArray&) {
            s->write(LoopbackServer::response(204, "No Content", {}));
        },
        tlsFor(ca.issueServer({"api.velkvpn.test"})));
    // The key needs the port even though the URL does not write it: https stands for 443.
    const QJsonObject map{
        {"api.velkvpn.test:443", QStringLiteral("127.0.0.1:%1").arg(server.port())}};
    QtNetworkSeam seam(scheduler, testModeDeployment(map, ca.certificatePem()));
    // No connect-to is set, so the map alone must bring this request to loopback.
    auto response = fetch(seam, request("https://api.velkvpn.test/generate_204"));
    ASSERT_TRUE(response) << response.error().toString().toStdString();
    EXPECT_EQ(response->head.status, 204);
    ASSERT_EQ(server.requests().size(), 1);
    // The default port is left out of the header, and the mapped loopback address must not appear
    // there.
    EXPECT_TRUE(server.requests()[0].contains("\r\nHost: api.velkvpn.test\r\n"));
}

// Only documentation addresses (never routed) stand in for public destinations, and the
// route is asserted refused before the seam is asked, so even a broken seam sends nothing.
TEST_F(HttpClient, TestModeRefusesEveryDestinationThatIsNotLoopbackBeforeAnySocket) {
    // One entry leads to loopback. The other leads to a documentation address, so being listed in
    // the map must not be enough.
    const Deployment deployment = testModeDeployment(
        {{"api.velkvpn.test:443", "127.0.0.1:9"}, {"mirror.velkvpn.test:80", "192.0.2.10:80"}}, {});
    struct Case {
        const char* name;
        QString url;
        std::optional<ConnectTarget> connectTo;
    };
    // In the third row the host has a good map entry, but the connect-to is what counts, and it is
    // public. The last row shows that the wildcard address does not pass as loopback.
    const Case cases[] = {
        {"unmapped public address", "https://203.0.113.7/v1/config", std::nullopt},
        {"unmapped name", "https://other.velkvpn.test/", std::nullopt},
        {"mapped host, public connect-to", "https://api.velkvpn.test/",
         ConnectTarget{"198.51.100.7", 443}},
        {"map entry that leaves loopback", "http://mirror.velkvpn.test/", std::nullopt},
        {"wildcard address", "http://0.0.0.0:9/", std::nullopt},
    };
    QtNetworkSeam seam(scheduler, deployment);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl url(c.url);
        const ConnectTarget destination = c.connectTo.value_or(ConnectTarget{
            url.host(), static_cast<quint16>(url.port(url.scheme() == "https" ? 443 : 80))});
        // ASSERT, not EXPECT: if the route were allowed, the test must stop before the seam is
        // asked to connect.
        ASSERT_FALSE(routeConnection(deployment, destination));
        HttpRequest r = request(c.url);
        r.connectTo = c.connectTo;
        auto exchange = seam.startHttp(r);
        // Read before the event loop runs for this exchange and again for each case. The seam is
        // shared, so one socket opened in an earlier case would show here too.
        EXPECT_EQ(seam.socketsOpened(), 0u);
        auto head = runToEnd(exchange->head());
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().kind, Kind::Refused);
    }
}

} // namespace
} // namespace velk
