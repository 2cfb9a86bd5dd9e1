// The measurement tools through the real network seam, in real time, against fake-backend
// on loopback: handshake timing against a self-signed server, the latency series, and a
// whole speed test against a host shaped to a set rate.
#include "core/async/qt_scheduler.h"
#include "core/measure/ping_service.h"
#include "core/measure/speed_test_controller.h"
#include "core/net/qt_network.h"
#include "loopback_backends.h"
#include "measure_loopback.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace velk {
namespace {

using test_support::FakeBackend;
using test_support::MeasureLoopback;
using test_support::runToEnd;
namespace probe_routes = test_support::probe_routes;

// A certificate signed by its own key, which no trust store holds.
FakeBackend::Options selfSigned(const std::string& name) {
    // Each handle frees its own object on every return path. X509_set_pubkey takes its own
    // reference to the key, so the certificate and the key handle can both release it. A failed
    // generation or allocation gives null and ends in options without a certificate.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        return {};
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // Offsets are seconds from now: the certificate is valid from one hour ago until 24 hours
    // ahead, so its dates are not what makes a check fail.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Subject and issuer being the same name, together with signing by the certificate's own key,
    // makes it self-signed. The subject pointer belongs to the certificate and must not be freed.
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would invalidate it. A return of 0 means failure, otherwise it is the signature's
    // size.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return {};
    // Runs a PEM writer against a memory BIO and copies the text out. The data pointer leads into
    // the BIO's own buffer, so the string must be built before the BIO goes, with its explicit
    // size because the buffer has no terminating zero.
    const auto pem = [](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        write(bio.get());
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, std::size_t(size));
    };
    FakeBackend::Options o;
    o.certificatePem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
    // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
    o.privateKeyPem = pem([&](BIO* b) {
        PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return o;
}

// The deployment with one more loopback destination in its connect map.
Deployment withMapped(const Deployment& base, const QString& from, quint16 port) {
    // QJsonObject hands out values, not references, so each changed level has to be inserted back
    // into its parent: map into test, test into json. A missing level reads as an empty object and
    // is created this way.
    QJsonObject json = base.json();
    QJsonObject test = json.value("test").toObject();
    QJsonObject map = test.value("connect_map").toObject();
    map.insert(from, QStringLiteral("127.0.0.1:%1").arg(port));
    test.insert("connect_map", map);
    json.insert("test", test);
    // A rejected document records a test failure but does not stop the caller, which goes on with
    // the unmapped base.
    auto deployment = Deployment::fromJson(QJsonDocument(json).toJson(), "mapped");
    EXPECT_TRUE(deployment);
    return deployment ? *deployment : base;
}

// Gives each test a scheduler, a started loopback backend and a seam over its deployment. The seam
// is declared last, so it is destroyed before the scheduler and the deployment it was built from.
class MeasureRealNetwork : public ::testing::Test {
protected:
    QtScheduler scheduler;
    MeasureLoopback loopback;
    std::unique_ptr<QtNetworkSeam> net;

    void SetUp() override {
        // The deployment is dereferenced only once start() has reported no error. On failure the
        // assertion leaves SetUp, and gtest skips the test body.
        const auto error = loopback.start();
        ASSERT_EQ(error, std::nullopt) << *error;
        net = std::make_unique<QtNetworkSeam>(scheduler, *loopback.deployment);
    }

    QUrl url(const std::string& host, const std::string& path) const {
        return QUrl(QString::fromStdString("https://" + host + path));
    }

    // Copies the matching requests in recorded order, which the tests rely on when they index
    // them. It looks only at the fixture's backend, not at servers a test starts itself.
    std::vector<FakeBackend::Request> requestsTo(const std::string& path) const {
        std::vector<FakeBackend::Request> out;
        for (const auto& r : loopback.backend.requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }
};

TEST_F(MeasureRealNetwork, TlsHandshakeRttAcceptsASelfSignedCertificateAndSendsNothing) {
    FakeBackend selfSignedServer(selfSigned("self.velk.test"));
    ASSERT_EQ(selfSignedServer.start(), std::nullopt);
    const Deployment deployment =
        withMapped(*loopback.deployment, "45.9.9.9:443", selfSignedServer.port());
    QtNetworkSeam seam(scheduler, deployment);

    PingService ping(seam, scheduler, MeasureHosts::fromDeployment(deployment).tlsServerName);
    const auto ms = runToEnd(ping.tlsHandshakeRtt("45.9.9.9", 443));
    ASSERT_TRUE(ms);
    // Zero is allowed because a loopback handshake can take under a millisecond; -1 is the answer
    // for no time.
    EXPECT_GE(*ms, 0);
    // Nothing went over the connections but the handshakes.
    EXPECT_EQ(selfSignedServer.requestCount(), 0u);

    // The certificate is trusted nowhere else: an ordinary request fails its check.
    HttpRequest request;
    request.url = QUrl("https://45.9.9.9/generate_204");
    // The outer check is for runToEnd having a result, the inner one for the fetch itself, so an
    // expected failure needs both.
    const auto fetched = runToEnd(seam.fetch(request));
    ASSERT_TRUE(fetched);
    ASSERT_FALSE(*fetched);
    EXPECT_EQ(fetched->error().kind, NetError::Kind::TlsFailed);

    // A destination outside the connect map is refused before any socket: no time.
    const quint64 sockets = seam.socketsOpened();
    EXPECT_EQ(runToEnd(ping.tlsHandshakeRtt("45.9.9.10", 443)), std::optional<int>(-1));
    EXPECT_EQ(seam.socketsOpened(), sockets);
}

TEST_F(MeasureRealNetwork, HandshakeTimingEndsAtItsDeadlinesAgainstASilentPeer) {
    // Accepts the connection and never says a word: the handshake deadline ends it.
    QTcpServer silent;
    // No port is given, so the system picks a free one.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QtNetworkSeam seam(scheduler,
                       withMapped(*loopback.deployment, "45.9.9.11:443", silent.serverPort()));
    const auto started = scheduler.now();
    // The connect limit is 2000 ms and the handshake limit 300 ms. The connect succeeds, so the
    // shorter limit must end the wait; the elapsed time rules out an early failure and the message
    // names the phase.
    const auto timed =
        runToEnd(seam.tlsHandshakeTime({"45.9.9.11", 443}, "www.example.org", 2'000, 300));
    ASSERT_TRUE(timed);
    ASSERT_FALSE(*timed);
    EXPECT_EQ(timed->error().kind, NetError::Kind::ConnectTimeout);
    EXPECT_GE(scheduler.now() - started, 300);
    EXPECT_TRUE(timed->error().message.contains("no TLS handshake"))
        << timed->error().toString().toStdString();

    // Nothing listens: the connect fails at once.
    const quint16 closedPort = silent.serverPort();
    // The port had to be read first, as a closed QTcpServer reports port 0.
    silent.close();
    QtNetworkSeam refusing(scheduler,
                           withMapped(*loopback.deployment, "45.9.9.12:443", closedPort));
    const auto refused =
        runToEnd(refusing.tlsHandshakeTime({"45.9.9.12", 443}, "www.example.org", 2'000, 2'000));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().kind, NetError::Kind::ConnectFailed);
}

TEST_F(MeasureRealNetwork, LatencySeriesWithAHeadRefusingTargetAndASetDelay) {
    FakeBackend::Shaping delayed;
    delayed.addedDelay = FakeBackend::Millis(40);
    loopback.backend.shape("GET", probe_routes::kGenerate204, delayed);
    PingService ping(*net, scheduler, {});

    // The second argument lists fallback targets, which must stay untouched while the first one
    // answers.
    const auto d = runToEnd(ping.diagnose(url(MeasureLoopback::kSpeedHost, "/head_refused"),
                                          {url(MeasureLoopback::kCdnHost, "/__down?bytes=0")}),
                            30'000);
    ASSERT_TRUE(d);
    EXPECT_GE(d->rttMs, 0);
    // A refused HEAD followed by an answered GET does not count as loss.
    EXPECT_EQ(d->lossPct, 0);
    const auto refused = requestsTo("/head_refused");
    ASSERT_EQ(refused.size(), 2u * 21); // warm-up and 20 samples, each a HEAD and a GET
    EXPECT_EQ(refused[0].method, "HEAD");
    EXPECT_EQ(refused[1].method, "GET");
    EXPECT_TRUE(requestsTo("/__down").empty()); // the primary answered

    // A HEAD is answered like the GET, delay included: no sample can be shorter.
    const auto ms = runToEnd(ping.pingUrl(url(MeasureLoopback::kSearchHost, "/generate_204")));
    ASSERT_TRUE(ms);
    EXPECT_GE(*ms, 40);
    // Where HEAD is accepted, no GET may follow, unlike on /head_refused.
    for (const auto& r : requestsTo(probe_routes::kGenerate204))
        EXPECT_EQ(r.method, "HEAD");
}

TEST_F(MeasureRealNetwork, ASpeedTestAgainstAHostShapedToASetRate) {
    constexpr std::size_t kBytesPerSecond = 500'000; // 4 Mbit/s
    constexpr double kSetMbps = kBytesPerSecond * 8 / 1e6;
    FakeBackend::Shaping shaping;
    shaping.bytesPerSecond = kBytesPerSecond;
    loopback.backend.shape("GET", probe_routes::kSpeedDown, shaping);
    loopback.backend.shape("POST", probe_routes::kSpeedUp, shaping);

    SpeedTestController controller(scheduler);
    QList<SpeedPhase> phases;
    QEventLoop loop;
    // Connected before run() so that the first phase is not missed. Repeated signals within a
    // phase are folded: Ping, Ping, Download is recorded as Ping, Download.
    QObject::connect(&controller, &SpeedTestController::changed, [&] {
        if (phases.isEmpty() || phases.last() != controller.phase())
            phases << controller.phase();
        if (controller.phase() == SpeedPhase::Done)
            loop.quit();
    });
    auto run = controller.run(HttpSpeedTestService::create(
        *net, scheduler, SpeedTestConfig::fromDeployment(*loopback.deployment, std::nullopt)));
    // Ends the loop if Done does not come, so that the phase check fails instead of the test
    // hanging.
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    loop.exec();

    ASSERT_EQ(phases, QList<SpeedPhase>({SpeedPhase::Ping, SpeedPhase::Download, SpeedPhase::Upload,
                                         SpeedPhase::Done}));
    EXPECT_FALSE(controller.failed());
    const SpeedResult r = controller.result();
    std::printf("set %.2f Mbps: ping %d ms, down %.3f Mbps, up %.3f Mbps\n", kSetMbps, r.pingMs,
                r.downMbps, r.upMbps);
    EXPECT_GE(r.pingMs, 0);
    // Loose bounds: the benchmark measures the accuracy. Above the set rate by more than
    // the server's pacing allows means bytes were counted twice or in the wrong unit.
    EXPECT_GT(r.downMbps, kSetMbps / 4);
    // With 4 Mbps set, the accepted range is 1.0 to 4.4. Bytes counted twice would give about 8,
    // and bytes taken for bits about 0.5; both fall outside.
    EXPECT_LT(r.downMbps, kSetMbps * 1.1);
    EXPECT_GT(r.upMbps, kSetMbps / 4);
    EXPECT_LT(r.upMbps, kSetMbps * 1.1);

    const auto downloads = requestsTo(probe_routes::kSpeedDown);
    ASSERT_GE(downloads.size(), 4u);
    // At the set rate this body alone would need 20 s (10,000,000 / 500,000).
    EXPECT_EQ(downloads[0].query, "bytes=10000000");
    // The request keeps the public host name although the connection ends on loopback. Header
    // names are looked up in lower case, and at() throws if one is absent, which fails the test.
    EXPECT_EQ(downloads[0].headers.at("host"), MeasureLoopback::kSpeedHost);
    const auto uploads = requestsTo(probe_routes::kSpeedUp);
    ASSERT_GE(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(uploads[0].headers.at("cache-control"), "no-store");
}

} // namespace
} // namespace velk
