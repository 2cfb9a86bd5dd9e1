// The latency series, the diagnostics rating and the handshake timing in virtual time over
// the fake network.
#include "core/async/fake_scheduler.h"
#include "core/deployment/deployment.h"
#include "core/measure/ping_service.h"
#include "core/measure/speed_test_service.h"
#include "core/net/fake_network.h"
#include "measure_test_support.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

using Kind = NetError::Kind;
using Reply = FakeNetwork::Reply;
using measure_test::runFor;

TEST(Diagnostics, FromSamples) {
    const struct {
        int lost;
        QList<int> samples;
        int attempted;
        Diagnostics expected;
    } cases[] = {
        {0, {50, 50, 50}, 3, {50, 0, 0, 100}},
        // Jitter 40/16 = 2.5 rounds up; base 100 - 5; 95 - 50 - 0.375 rounds to 45.
        {2, {100, 140}, 4, {100, 3, 50, 45}},
        // Latency costs at most 45 points, jitter at most 15.
        {0, {1000, 1000}, 2, {1000, 0, 0, 55}},
        {0, {60, 460, 60, 460, 60, 460, 60, 460}, 8, {60, 145, 0, 85}},
        // One of three lost: 33.33 % rounds to 33.
        {1, {60, 60}, 3, {60, 0, 33, 67}},
        // Loss and latency together cannot push the score below zero.
        {9, {700}, 10, {700, 0, 90, 0}},
        {0, {}, 0, Diagnostics::noConnection()},
        {3, {}, 3, Diagnostics::noConnection()},
    };
    for (const auto& c : cases) {
        const Diagnostics d = Diagnostics::fromSamples(c.lost, c.samples, c.attempted);
        EXPECT_EQ(d, c.expected) << "samples " << c.samples.size() << " lost " << c.lost << ": "
                                 << d.rttMs << "/" << d.jitterMs << "/" << d.lossPct << "/"
                                 << d.score;
    }
    EXPECT_EQ(Diagnostics::noConnection(), (Diagnostics{-1, 0, 100, 0}));
}

class PingService : public ::testing::Test {
protected:
    FakeScheduler scheduler;
    FakeNetwork net{scheduler};
    velk::PingService ping{net, scheduler, QStringLiteral("www.example.org")};
    const QUrl primary{"http://45.1.1.1:8080/ping"};
    const QUrl search{"https://search.test/generate_204"};
    const QUrl cdn{"https://cdn.test/__down?bytes=0"};

    static Reply answersAfter(Millis ms, int status = 204) {
        Reply r = Reply::ok({}, status);
        r.headDelay = ms;
        return r;
    }

    QList<QByteArray> methodsTo(const QUrl& url) const {
        QList<QByteArray> out;
        for (const auto& r : net.requests())
            if (r.request.url == url)
                out << r.request.method;
        return out;
    }
};

TEST_F(PingService, AHeadThatFailsIsRetriedAsAGet) {
    // A connection the server drops on HEAD, and a server that refuses the method.
    for (const Reply& refusal : {Reply::fails(Kind::Protocol, 5), answersAfter(5, 405)}) {
        FakeNetwork local(scheduler);
        local.setHandler([&refusal](const HttpRequest& request) {
            return request.method == "HEAD" ? refusal : answersAfter(30, 200);
        });
        velk::PingService service(local, scheduler, {});
        const auto [ms, took] = runFor(scheduler, service.pingUrl(primary));
        ASSERT_TRUE(ms);
        EXPECT_EQ(*ms, 30); // the GET's time on its open connection
        QList<QByteArray> methods;
        for (const auto& r : local.requests())
            methods << r.request.method;
        // Warm-up and three samples, each a HEAD and then a GET.
        EXPECT_EQ(methods,
                  QList<QByteArray>({"HEAD", "GET", "HEAD", "GET", "HEAD", "GET", "HEAD", "GET"}));
        EXPECT_EQ(local.openConnections(), 0);
    }
}

TEST_F(PingService, PingUrlAnswersTheSmallestSampleOrMinusOne) {
    net.addReply(primary, answersAfter(5));  // warm-up
    net.addReply(primary, answersAfter(50)); // samples
    net.addReply(primary, Reply::silent());  // a sample over its 5 s
    net.addReply(primary, answersAfter(40));
    const auto [ms, took] = runFor(scheduler, ping.pingUrl(primary));
    EXPECT_EQ(ms, std::optional<int>(40));
    EXPECT_EQ(took, 5 + 50 + 5'000 + 40);
    // The samples' connection time-out; the warm-up's is bounded by its 2 s.
    ASSERT_EQ(net.requests().size(), 4);
    EXPECT_EQ(net.requests()[0].request.connectTimeout, 2'000);
    for (const auto& r : net.requests().mid(1))
        EXPECT_EQ(r.request.connectTimeout, 5'000);

    net.addReply(search, Reply::fails(Kind::ConnectFailed));
    EXPECT_EQ(runFor(scheduler, ping.pingUrl(search)).first, std::optional<int>(-1));
    EXPECT_EQ(methodsTo(search).size(), 6); // three warm-ups, HEAD and GET each; no samples
    EXPECT_EQ(net.openConnections(), 0);
}

TEST_F(PingService, APrimaryThatNeverWarmsUpFallsThroughToTheFallbacks) {
    net.addReply(primary, Reply::silent());
    net.addReply(search, answersAfter(40));
    const auto [d, took] = runFor(scheduler, ping.diagnose(primary, {search, cdn}));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (Diagnostics{40, 0, 0, 100}));
    // Three warm-ups of 2 s each (HEAD, then GET out of time), 400 ms apart; then the
    // fallback's warm-up and its 20 samples.
    EXPECT_EQ(methodsTo(primary), QList<QByteArray>({"HEAD", "HEAD", "HEAD"}));
    EXPECT_EQ(methodsTo(search).size(), 21);
    EXPECT_EQ(took, 3 * 2'000 + 2 * 400 + 21 * 40);
    EXPECT_TRUE(methodsTo(cdn).isEmpty());
}

TEST_F(PingService, AllTargetsFailingGiveTheNoConnectionValue) {
    for (const QUrl& url : {primary, search, cdn})
        net.addReply(url, Reply::fails(Kind::ConnectFailed, 10));
    const auto [d, took] = runFor(scheduler, ping.diagnose(primary, {search, cdn}));
    EXPECT_EQ(d, std::optional<Diagnostics>(Diagnostics::noConnection()));
    for (const QUrl& url : {primary, search, cdn})
        EXPECT_EQ(methodsTo(url).size(), 6) << url.toString().toStdString();
    EXPECT_EQ(net.openConnections(), 0);
}

TEST_F(PingService, TheTenSecondDeadlineIsCheckedBetweenSamples) {
    // Each sample takes 1.5 s: samples start at 1.5, 3, ... 9 s; none at 10.5 s.
    net.addReply(primary, answersAfter(1'500));
    const auto [d, took] = runFor(scheduler, ping.diagnose(primary, {search}));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (Diagnostics{1'500, 0, 0, 55}));
    EXPECT_EQ(methodsTo(primary).size(), 1 + 6);
    EXPECT_EQ(took, 10'500); // the deadline plus what was left of the last sample
    EXPECT_TRUE(methodsTo(search).isEmpty());
}

TEST_F(PingService, TheTenSecondDeadlineIsCheckedBetweenTargets) {
    // The primary warms up, then every sample runs into its 2 s time-out until the
    // deadline: no sample, and no time left for the fallback.
    net.addReply(primary, answersAfter(10));
    net.addReply(primary, Reply::silent());
    const auto [d, took] = runFor(scheduler, ping.diagnose(primary, {search}));
    EXPECT_EQ(d, std::optional<Diagnostics>(Diagnostics::noConnection()));
    EXPECT_EQ(methodsTo(primary).size(), 1 + 5);
    EXPECT_EQ(took, 10 + 5 * 2'000);
    EXPECT_TRUE(methodsTo(search).isEmpty());
    EXPECT_EQ(net.openConnections(), 0);
}

TEST_F(PingService, LossAndJitterOfASeries) {
    // Warm-up, then 20 samples alternating 40 and 80 ms with every fifth one lost.
    net.addReply(primary, answersAfter(1));
    for (int i = 0; i < 20; ++i)
        net.addReply(primary, i % 5 == 4 ? Reply::silent() : answersAfter(i % 2 ? 80 : 40));
    const auto run = runFor(scheduler, ping.httpRtts(primary, 20, 2'000, std::nullopt)).first;
    ASSERT_TRUE(run);
    EXPECT_EQ(run->attempted, 20);
    EXPECT_EQ(run->samples.size(), 16);
    EXPECT_EQ(run->samples.mid(0, 4), QList<int>({40, 80, 40, 80}));
}

TEST_F(PingService, TlsHandshakeRttTimesConnectAndHandshake) {
    const ConnectTarget target{"45.1.1.1", 443};
    net.addTlsReply(target, {20, 30, std::nullopt});
    net.addTlsReply(target, {5, 5, Kind::TlsFailed}); // failed attempts record nothing
    net.addTlsReply(target, {10, 15, std::nullopt});
    const auto [ms, took] = runFor(scheduler, ping.tlsHandshakeRtt("45.1.1.1", 443));
    EXPECT_EQ(ms, std::optional<int>(25));
    ASSERT_EQ(net.tlsAttempts().size(), 3);
    for (const auto& attempt : net.tlsAttempts())
        EXPECT_EQ(attempt.serverName, "www.example.org");

    // A peer that connects but never completes the handshake: 5 s for each attempt.
    const ConnectTarget silent{"45.1.1.2", 443};
    net.addTlsReply(silent, {10, FakeNetwork::kNever, std::nullopt});
    const auto [none, waited] = runFor(scheduler, ping.tlsHandshakeRtt("45.1.1.2", 443));
    EXPECT_EQ(none, std::optional<int>(-1));
    EXPECT_EQ(waited, 3 * (10 + 5'000));
    EXPECT_EQ(net.openTlsTimings(), 0);
}

TEST_F(PingService, DiagnosticsTargetsFollowTheNodeAddress) {
    const MeasureHosts hosts{search, cdn, "www.example.org"};
    const auto withNode = diagnosticsTargets(hosts, primary);
    EXPECT_EQ(withNode.primary, primary);
    EXPECT_EQ(withNode.fallbacks, QList<QUrl>({search, cdn}));
    const auto without = diagnosticsTargets(hosts, std::nullopt);
    EXPECT_EQ(without.primary, search);
    EXPECT_EQ(without.fallbacks, QList<QUrl>({cdn}));
}

TEST(MeasureHosts, TheCompiledInDeploymentNamesEveryMeasurementHost) {
    const auto deployment = Deployment::compiledIn();
    ASSERT_TRUE(deployment);
    const MeasureHosts hosts = MeasureHosts::fromDeployment(*deployment);
    EXPECT_EQ(hosts.generate204.scheme(), "https");
    EXPECT_TRUE(hosts.generate204.path().endsWith("/generate_204"));
    EXPECT_EQ(hosts.cdnZeroByteDownload.scheme(), "https");
    EXPECT_EQ(hosts.cdnZeroByteDownload.path(), "/__down");
    EXPECT_EQ(hosts.cdnZeroByteDownload.query(), "bytes=0");
    EXPECT_FALSE(hosts.tlsServerName.isEmpty());
    const SpeedTestConfig config = SpeedTestConfig::fromDeployment(*deployment, std::nullopt);
    EXPECT_FALSE(config.downloadUrl.host().isEmpty());
    EXPECT_EQ(config.pingTargets.size(), 2); // the CDN host's root and the generate-204 URL
}

} // namespace
} // namespace velk
