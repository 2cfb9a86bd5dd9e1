// Streamed uploads through the real network seam in test mode, against fake-backend's
// "/speed/up" on loopback over HTTP and HTTPS, in real time with short deadlines.
#include "core/async/qt_scheduler.h"
#include "core/net/qt_network.h"
#include "fake_backend.h"
#include "loopback_backends.h"
#include "probe_routes.h"
#include "test_ca.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test_support::FakeBackend;
using test_support::runToEnd;
using test_support::TestCa;
using Kind = NetError::Kind;
namespace probe_routes = test_support::probe_routes;

// A body whose bytes depend on their offset, keeping account of what it was asked.
struct PatternBody {
    qint64 asked = 0;
    qint64 produced = 0;
    qint64 largestAsk = 0;

    static char at(qint64 offset) { return char('A' + offset % 57); }

    BodyProducer producer(qint64 size) {
        return {size, [this](qint64 offset, qint64 maxBytes) {
                    ++asked;
                    largestAsk = std::max(largestAsk, maxBytes);
                    QByteArray piece(qsizetype(maxBytes), '\0');
                    for (qint64 i = 0; i < maxBytes; ++i)
                        piece[qsizetype(i)] = at(offset + i);
                    produced = std::max(produced, offset + maxBytes);
                    return piece;
                }};
    }

    static bool matches(const std::string& received) {
        for (std::size_t i = 0; i < received.size(); ++i)
            if (received[i] != at(qint64(i)))
                return false;
        return true;
    }
};

FakeBackend::Options tlsFor(const TestCa& ca) {
    const auto issued = ca.issueServer({"speed.velk.test"});
    FakeBackend::Options o;
    o.certificatePem = issued.certificatePem;
    o.privateKeyPem = issued.privateKeyPem;
    return o;
}

class HttpUploadLoopback : public ::testing::Test {
protected:
    static inline const TestCa ca;
    QtScheduler scheduler;
    FakeBackend plain;
    FakeBackend tls{tlsFor(ca)};
    std::unique_ptr<QtNetworkSeam> net;

    void SetUp() override {
        ASSERT_EQ(plain.start(), std::nullopt);
        ASSERT_EQ(tls.start(), std::nullopt);
        probe_routes::serveUpload(plain);
        probe_routes::serveUpload(tls);
        auto base = Deployment::compiledIn();
        ASSERT_TRUE(base);
        QJsonObject json = base->json();
        const QJsonObject map{
            {"speed.velk.test:80", QStringLiteral("127.0.0.1:%1").arg(plain.port())},
            {"speed.velk.test:443", QStringLiteral("127.0.0.1:%1").arg(tls.port())},
        };
        json.insert("test",
                    QJsonObject{{"connect_map", map},
                                {"extra_ca_pem", QString::fromStdString(ca.certificatePem())}});
        auto d = Deployment::fromJson(QJsonDocument(json).toJson(), "upload test deployment");
        ASSERT_TRUE(d) << d.error().toStdString();
        net = std::make_unique<QtNetworkSeam>(scheduler, *d);
    }

    static HttpRequest upload(const char* url, BodyProducer body, Millis timeout = 5000) {
        HttpRequest r;
        r.method = "POST";
        r.url = QUrl(url);
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.streamedBody = std::move(body);
        r.connectTimeout = r.headTimeout = r.bodyTimeout = timeout;
        return r;
    }

    struct Server {
        const char* url;
        FakeBackend* backend;
    };
    std::vector<Server> servers() {
        return {{"http://speed.velk.test/speed/up", &plain},
                {"https://speed.velk.test/speed/up", &tls}};
    }
};

// The server's own count of what arrived equals the seam's count of what went out, and
// the bytes are the producer's, in order; the producer is asked in bounded pieces. A body
// given whole is counted the same way.
TEST_F(HttpUploadLoopback, TheServerConfirmsEveryByteTheSeamCountsAsSent) {
    constexpr qint64 kSize = (1 << 20) + 7;
    for (const Server& s : servers()) {
        for (const bool streamed : {true, false}) {
            SCOPED_TRACE(std::string(s.url) + (streamed ? " streamed" : " whole"));
            s.backend->clearRequests();
            PatternBody body;
            HttpRequest r = upload(s.url, body.producer(kSize));
            if (!streamed) {
                r.streamedBody.reset();
                r.body = QByteArray(qsizetype(kSize), '\0');
                for (qint64 i = 0; i < kSize; ++i)
                    r.body[qsizetype(i)] = PatternBody::at(i);
            }
            const auto out = runToEnd(net->upload(r));
            ASSERT_TRUE(out);
            ASSERT_TRUE(out->response) << out->response.error().toString().toStdString();
            EXPECT_EQ(out->response->head.status, 200);
            EXPECT_EQ(out->response->head.header("x-upload-bytes"), QByteArray::number(kSize));
            EXPECT_EQ(out->bytesSent, kSize);
            EXPECT_EQ(body.produced, streamed ? kSize : 0);
            EXPECT_LE(body.largestAsk, 16 * 1024);

            const auto requests = s.backend->requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].headers.at("content-length"), std::to_string(kSize));
            EXPECT_EQ(qint64(requests[0].body.size()), kSize);
            EXPECT_TRUE(PatternBody::matches(requests[0].body));
        }
    }
}

// A server that stops reading part-way: sending stalls once the socket buffers are full,
// the head deadline ends the exchange, and the producer was held back meanwhile instead of
// being drained into memory.
TEST_F(HttpUploadLoopback, AStalledServerRunsIntoTheDeadline) {
    constexpr std::size_t kReadBeforeStall = 256 * 1024;
    // Larger than anything the loopback socket buffers can hold.
    constexpr qint64 kSize = 96ll << 20;
    for (const Server& s : servers()) {
        SCOPED_TRACE(s.url);
        probe_routes::stallUploadAfter(*s.backend, kReadBeforeStall);
        PatternBody body;
        const auto out = runToEnd(net->upload(upload(s.url, body.producer(kSize), 1500)));
        ASSERT_TRUE(out);
        ASSERT_FALSE(out->response);
        EXPECT_EQ(out->response.error().kind, Kind::HeadTimeout);
        EXPECT_TRUE(out->response.error().message.contains("request body sent"))
            << out->response.error().message.toStdString();
        EXPECT_GE(out->bytesSent, qint64(kReadBeforeStall));
        EXPECT_LT(out->bytesSent, kSize);
        EXPECT_LE(body.produced, out->bytesSent + 256 * 1024);

        const auto requests = s.backend->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body.size(), kReadBeforeStall);
    }
}

// In test mode a destination the connect map does not send to loopback is refused before
// a socket exists: the producer is never asked and nothing counts as sent.
TEST_F(HttpUploadLoopback, ARefusedDestinationIsRefusedBeforeSending) {
    for (const char* url :
         {"https://upload.elsewhere.test/speed/up", "http://198.51.100.8/speed/up",
          "https://speed.velk.test:8443/speed/up"}) {
        SCOPED_TRACE(url);
        PatternBody body;
        const auto out = runToEnd(net->upload(upload(url, body.producer(16'384))));
        ASSERT_TRUE(out);
        ASSERT_FALSE(out->response);
        EXPECT_EQ(out->response.error().kind, Kind::Refused);
        EXPECT_EQ(out->bytesSent, 0);
        EXPECT_EQ(body.asked, 0);
    }
    EXPECT_EQ(net->socketsOpened(), 0u);
    EXPECT_EQ(plain.requestCount() + tls.requestCount(), 0u);
}

} // namespace
} // namespace velk
