// The speed test's arithmetic, its streams over the fake network and the controller's
// phases, in virtual time.
#include "core/async/fake_scheduler.h"
#include "core/measure/speed_test_controller.h"
#include "core/measure/speed_test_service.h"
#include "core/net/fake_network.h"
#include "measure_test_support.h"

#include <gtest/gtest.h>
#include <limits>

namespace velk {
namespace {

using Kind = NetError::Kind;
using Reply = FakeNetwork::Reply;
using measure_test::runFor;

// The cases pin the step borders. Up to 250 ms a body grows fourfold, up to 800 ms twofold, below
// 2,000 ms it keeps its size, and from 2,000 ms it is halved. The result is then held between
// 16,384 and 524,288: 524,288 in 100 ms would give 2,097,152 and is capped.
TEST(SpeedTestArithmetic, NextUploadBodySize) {
    const struct {
        qint64 size;
        Millis took;
        qint64 next;
    } cases[] = {
        {16'384, 200, 65'536},   {300'000, 3'000, 150'000}, {524'288, 100, 524'288},
        {100'000, 250, 400'000}, {100'000, 251, 200'000},   {100'000, 800, 200'000},
        {100'000, 801, 100'000}, {100'000, 1'999, 100'000}, {100'000, 2'000, 50'000},
        {16'384, 5'000, 16'384}, // halved, then raised to the floor
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextUploadBodySize(c.size, c.took), c.next) << c.size << " in " << c.took;
}

// A megabit is 1,000,000 bits here, so 1,000,000 bytes in one second are 8 Mbps. A zero or
// negative span gives 0 instead of a division.
TEST(SpeedTestArithmetic, MbpsAndTheRateWindow) {
    EXPECT_DOUBLE_EQ(mbps(1'000'000, 1.0), 8.0);
    EXPECT_DOUBLE_EQ(mbps(1'000'000, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(mbps(1'000'000, -1.0), 0.0);

    // add() takes a time in microseconds and the running byte total, not the bytes since the last
    // call. From 100,000 to 600,000 is 0.5 s and the total grows by 125,000 bytes: 1 megabit in
    // half a second, so 2.0.
    RateWindow window;
    EXPECT_EQ(window.add(100'000, 1'000), 0.0); // one entry has no rate
    EXPECT_DOUBLE_EQ(window.add(600'000, 126'000), 2.0);
    // The first entry is now more than a second old and goes; the rate is over the rest.
    EXPECT_DOUBLE_EQ(window.add(1'200'000, 251'000), mbps(125'000, 0.6));
    // Exactly a second old stays.
    EXPECT_DOUBLE_EQ(window.add(1'600'000, 301'000), mbps(175'000, 1.0));

    // Two entries at one instant span no time, so the 100 bytes between them give 0 and not
    // infinity.
    RateWindow sameInstant;
    sameInstant.add(5, 100);
    EXPECT_EQ(sameInstant.add(5, 200), 0.0);
}

// steady() measures from a mark, the first count made later than 1,000 ms. The bytes up to and
// including that count are left out, and the time runs from the mark to the call of steady(), idle
// time at the end included.
TEST(SpeedTestArithmetic, TheFinalFigureExcludesTheWarmUpUnlessAllCameBeforeIt) {
    FakeScheduler scheduler;
    {
        // Everything before or at the mark: over the whole phase.
        PhaseBytes bytes(scheduler, 1'000, {});
        scheduler.advance(200);
        bytes.count(1'000'000);
        scheduler.advance(800);
        bytes.count(1'000'000); // exactly at 1 s: not above it
        scheduler.advance(4'000);
        // No count came after 1 s, so there is no mark: 16 megabits over the full 5 s, 3.2 Mbps.
        EXPECT_DOUBLE_EQ(bytes.steady(), mbps(2'000'000, 5.0));
    }
    {
        PhaseBytes bytes(scheduler, 1'000, {});
        scheduler.advance(500);
        bytes.count(1'000'000);
        scheduler.advance(1'000);
        bytes.count(1'000'000); // the mark: (2,000,000 bytes, 1.5 s)
        scheduler.advance(1'500);
        bytes.count(1'000'000);
        scheduler.advance(2'000);
        // Only the count at 3 s lies past the mark. The clock stands at 5 s, so its 1,000,000
        // bytes are spread over 5 - 1.5 = 3.5 s.
        EXPECT_DOUBLE_EQ(bytes.steady(), mbps(1'000'000, 3.5));
    }
}

TEST(SpeedTestController, TheGaugeFollowsTheMedianOfRecentReadings) {
    FakeScheduler scheduler;
    SpeedTestController controller(scheduler);
    int notified = 0;
    QObject::connect(&controller, &SpeedTestController::changed, [&notified] { ++notified; });
    QList<double> gauge;
    for (int i = 0; i < 3; ++i) {
        controller.pushGauge(10);
        gauge << controller.gaugeMbps();
    }
    ASSERT_EQ(gauge.size(), 3);
    // The gauge rises by 0.4 of the gap to the median: 0.4 x 10 = 4, then 4 + 0.4 x 6 = 6.4, then
    // 6.4 + 0.4 x 3.6 = 7.84.
    EXPECT_DOUBLE_EQ(gauge[0], 4);
    EXPECT_DOUBLE_EQ(gauge[1], 6.4);
    EXPECT_DOUBLE_EQ(gauge[2], 7.84);
    EXPECT_EQ(notified, 3);

    // A negative or non-finite reading is dropped whole: no signal, and no place among the recent
    // readings, where a NaN would upset the ordering a median needs.
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1.0})
        controller.pushGauge(bad);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(controller.recent().size(), 3);

    // Low readings move the gauge only once they are the median (the upper middle of an
    // even count), and then it falls by 0.55 of the gap.
    controller.pushGauge(0);
    // Sorted, the readings are 0, 10, 10, 10 and the median is still 10, so a reading of 0 leaves
    // the gauge rising: 7.84 + 0.4 x 2.16 = 8.704.
    EXPECT_DOUBLE_EQ(controller.gaugeMbps(), 8.704);
    controller.pushGauge(0);
    EXPECT_DOUBLE_EQ(controller.gaugeMbps(), 9.2224);
    controller.pushGauge(0);
    // Five readings are kept, so the sixth pushes out the oldest 10 and the median turns to 0.
    EXPECT_EQ(controller.recent(), QList<double>({10, 10, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(controller.gaugeMbps(), 9.2224 * 0.45);
    // The peak is the highest value of the eased gauge, not the highest reading, which was 10.
    EXPECT_DOUBLE_EQ(controller.peakMbps(), 9.2224);
}

// A CDN host on the fake network: downloads at a set rate per stream, an upload origin
// that confirms what it took, a ping target.
class SpeedTest : public ::testing::Test {
protected:
    // net is built from the scheduler, so the scheduler has to be declared first. A test that
    // changes config does so before it calls service().
    FakeScheduler scheduler;
    FakeNetwork net{scheduler};
    SpeedTestConfig config =
        SpeedTestConfig::forHost(QStringLiteral("speed.test"), QUrl("http://45.1.1.1:8080/ping"),
                                 QUrl("https://search.test/generate_204"));

    // 125,000 bytes every 100 ms: 10 Mbps per stream.
    static Reply downloadAtTenMbps() {
        Reply r;
        // 200 chunks last 20 s, well past the 5 s a download is measured, so a stream is still
        // sending when it is cut and needs no second request.
        for (int i = 0; i < 200; ++i)
            r.chunks.append({100, QByteArray(125'000, 'x')});
        return r;
    }

    // An empty protocol leaves out the x-upload-protocol header, which plays an origin that does
    // not speak it. The byte count is confirmed either way.
    static Reply confirmingUpload(Millis headDelay, QByteArray protocol = "2") {
        Reply r;
        r.headDelay = headDelay;
        r.uptakeBytes = 1 << 20;
        // protocol is captured by value because the Reply, and this function with it, outlives the
        // call.
        r.onBody = [protocol](const QByteArray& body, Reply& reply) {
            if (!protocol.isEmpty())
                reply.headers.append({"x-upload-protocol", protocol});
            reply.headers.append({"x-upload-bytes", QByteArray::number(body.size())});
        };
        return r;
    }

    void serve(Reply download, Reply upload, Reply ping) {
        // The replies are copied into the handler since it runs after serve() has returned. The
        // URLs are read from config at each request, and a URL that is neither the download nor
        // the upload gets the ping reply, so one reply serves all ping targets.
        net.setHandler([=, this](const HttpRequest& request) {
            if (request.url == config.downloadUrl)
                return download;
            if (request.url == config.uploadUrl)
                return upload;
            return ping;
        });
    }

    std::shared_ptr<HttpSpeedTestService> service() {
        return HttpSpeedTestService::create(net, scheduler, config);
    }

    // Sizes come in the order of the requests, so they show the growth of a single stream only
    // when config.uploadStreams is 1.
    QList<qint64> uploadSizes() const {
        QList<qint64> sizes;
        for (const auto& r : net.requests())
            if (r.request.url == config.uploadUrl)
                sizes << r.request.streamedBody->size;
        return sizes;
    }

    int requestsTo(const QUrl& url) const {
        int n = 0;
        for (const auto& r : net.requests())
            n += r.request.url == url;
        return n;
    }
};

TEST_F(SpeedTest, TheConfigurationOfAHost) {
    EXPECT_EQ(config.downloadUrl, QUrl("https://speed.test/speed/down?bytes=10000000"));
    EXPECT_EQ(config.uploadUrl, QUrl("https://speed.test/speed/up"));
    // The host's own root page stands between the two ping URLs passed to forHost().
    EXPECT_EQ(config.pingTargets,
              QList<QUrl>({QUrl("http://45.1.1.1:8080/ping"), QUrl("https://speed.test/"),
                           QUrl("https://search.test/generate_204")}));
}

TEST_F(SpeedTest, DownloadCountsFourStreamsAfterTheWarmUp) {
    serve(downloadAtTenMbps(), Reply::silent(), Reply::silent());
    QList<double> readings;
    const auto [down, took] =
        runFor(scheduler, service()->download([&readings](double v) { readings << v; }));
    ASSERT_TRUE(down && *down);
    // 4 x 10 Mbps; a chunk at the very end is cut off.
    EXPECT_NEAR(**down, 40.0, 0.4);
    EXPECT_EQ(took, 5'000);
    // One request per stream: none of the four replies ends before the window does.
    EXPECT_EQ(requestsTo(config.downloadUrl), 4);
    for (const auto& r : net.requests()) {
        EXPECT_EQ(r.request.connectTimeout, 5'000); // the time left, under the 8 s of a stream
        EXPECT_EQ(r.request.bodyTimeout, 5'000);
    }
    ASSERT_FALSE(readings.isEmpty());
    // The live reading is allowed 10% of error, the final figure only 1%.
    EXPECT_NEAR(readings.last(), 40.0, 4.0);
    EXPECT_EQ(net.openConnections(), 0); // cut at the window's end
}

// Failing streams do not fail the phase. It still runs its full 5,000 ms and returns a valid 0,
// and the body of the 404 adds no bytes.
TEST_F(SpeedTest, ADownloadThatFailsBacksOffAndAnotherStatusIsNotCounted) {
    Reply broken = Reply::fails(Kind::ConnectFailed, 50);
    net.addReply(config.downloadUrl, broken);
    // One request takes the connect failure and the other 79 get this reply.
    net.addReply(config.downloadUrl, Reply::ok("not found", 404));
    const auto [down, took] = runFor(scheduler, service()->download({}));
    ASSERT_TRUE(down && *down);
    EXPECT_EQ(**down, 0.0);
    EXPECT_EQ(took, 5'000);
    // A 404 every 250 ms until less than that is left; the stream whose connect failed
    // first started its 404s at 300 ms.
    EXPECT_EQ(requestsTo(config.downloadUrl), 4 * 20);
    EXPECT_EQ(net.openConnections(), 0);
}

TEST_F(SpeedTest, UploadBodiesGrowWithFastConfirmations) {
    // With one stream the requests form a single sequence of sizes.
    config.uploadStreams = 1;
    serve(Reply::silent(), confirmingUpload(100), Reply::silent());
    const auto [up, took] = runFor(scheduler, service()->upload({}));
    ASSERT_TRUE(up && *up);
    const QList<qint64> sizes = uploadSizes();
    ASSERT_GE(sizes.size(), 5);
    // Each answer takes 100 ms, so the size grows fourfold: 16,384, 65,536, 262,144, and then
    // 1,048,576 capped at 524,288.
    EXPECT_EQ(sizes.mid(0, 5), QList<qint64>({16'384, 65'536, 262'144, 524'288, 524'288}));
    // From the mark on, 524,288 bytes every 100 ms.
    EXPECT_NEAR(**up, mbps(524'288, 0.1), 1.0);
    EXPECT_LE(took, 6'000);
    EXPECT_EQ(net.openConnections(), 0);

    const auto& first = net.requests().first().request;
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.headers, HttpHeaders({{"Content-Type", "application/octet-stream"},
                                          {"cache-control", "no-store"}}));
    EXPECT_EQ(net.requests().first().streamed, QByteArray(16'384, 'A'));
}

TEST_F(SpeedTest, AnUploadCountIsOnlyWhatTheOriginConfirms) {
    config.uploadStreams = 1;
    Reply wrongCount = confirmingUpload(100);
    // The protocol header is right, so the stream goes on, but a count one byte short confirms
    // nothing. A confirmed body of 16,384 in 100 ms would have been followed by 65,536.
    wrongCount.onBody = [](const QByteArray& body, Reply& reply) {
        reply.headers = {{"x-upload-protocol", "2"},
                         {"x-upload-bytes", QByteArray::number(body.size() - 1)}};
    };
    serve(Reply::silent(), wrongCount, Reply::silent());
    const auto [up, took] = runFor(scheduler, service()->upload({}));
    ASSERT_TRUE(up && *up);
    EXPECT_EQ(**up, 0.0);
    // Never confirmed: the size stays, one try every 100 + 100 ms.
    const QList<qint64> sizes = uploadSizes();
    // 6,000 ms at 200 ms a try.
    EXPECT_EQ(sizes.size(), 30);
    for (qint64 size : sizes)
        EXPECT_EQ(size, 16'384);
}

// Adds a controller to the fake host and records the phases it passes through.
class SpeedTestRun : public SpeedTest {
protected:
    std::unique_ptr<SpeedTestController> controller =
        std::make_unique<SpeedTestController>(scheduler);
    QList<SpeedPhase> phases;

    // changed also fires for gauge readings, so a phase is noted only when it differs from the
    // last one. A test that replaces the controller calls this again, because the connection ended
    // with the old object.
    void SetUp() override {
        QObject::connect(controller.get(), &SpeedTestController::changed, [this] {
            if (phases.isEmpty() || phases.last() != controller->phase())
                phases << controller->phase();
        });
    }

    Millis runWhole(std::shared_ptr<HttpSpeedTestService> s) {
        const Millis start = scheduler.now();
        auto task = controller->run(std::move(s));
        // Jumps from one due timer to the next, so no virtual moment is skipped. nextDue() is
        // negative when no timer is left; without that check a stuck run would loop forever
        // instead of failing the expectations after it.
        while (controller->isRunning() && scheduler.nextDue() >= 0)
            scheduler.advance(scheduler.nextDue() - scheduler.now());
        return scheduler.now() - start;
    }
};

TEST_F(SpeedTestRun, FailingPingsAndAnOriginWithoutTheProtocolMeasureNothing) {
    serve(Reply::ok("gone", 410), confirmingUpload(50, {}), Reply::fails(Kind::ConnectFailed, 20));
    const auto s = service();
    runWhole(s);
    EXPECT_EQ(phases, QList<SpeedPhase>({SpeedPhase::Ping, SpeedPhase::Download, SpeedPhase::Upload,
                                         SpeedPhase::Done}));
    // A ping without an answer is -1, while a transfer that ran and counted no bytes is 0. The run
    // is finished and not failed, yet nothing was measured.
    EXPECT_EQ(controller->result(), (SpeedResult{-1, 0, 0}));
    EXPECT_TRUE(controller->finished());
    EXPECT_FALSE(controller->failed());
    EXPECT_TRUE(controller->nothingMeasured());
    // Both ping tries reached every target: a warm-up and three samples each time.
    for (const QUrl& target : config.pingTargets)
        EXPECT_EQ(requestsTo(target), 2 * 4) << target.toString().toStdString();
    // Without "x-upload-protocol: 2" each stream stops after its first answer.
    EXPECT_EQ(requestsTo(config.uploadUrl), 3);
}

TEST_F(SpeedTestRun, AWholeRunAndItsResult) {
    Reply ping = Reply::ok({}, 204);
    ping.headDelay = 30;
    serve(downloadAtTenMbps(), confirmingUpload(100), ping);
    runWhole(service());
    EXPECT_EQ(controller->phase(), SpeedPhase::Done);
    const SpeedResult r = controller->result();
    EXPECT_EQ(r.pingMs, 30);
    EXPECT_NEAR(r.downMbps, 40.0, 0.4);
    EXPECT_NEAR(r.upMbps, 3 * mbps(524'288, 0.1), 2.0);
    // At the end the gauge is set to the final figure itself; easing by 0.4 of the gap would only
    // come near it.
    EXPECT_DOUBLE_EQ(controller->gaugeMbps(), r.upMbps);
    EXPECT_GE(controller->peakMbps(), r.upMbps);
    EXPECT_FALSE(controller->nothingMeasured());
    EXPECT_EQ(net.openConnections(), 0);

    // Another run may start from done; a run while one is going does nothing.
    const qsizetype before = net.requests().size();
    auto first = controller->run(service());
    auto second = controller->run(service());
    EXPECT_EQ(controller->phase(), SpeedPhase::Ping);
    // A second run that had started would make this 6.
    EXPECT_EQ(net.requests().size() - before, 3); // one ping warm-up per target, once
    // The run started above is still going, so this call's null service is ignored and its loop
    // only drives that run to its end.
    runWhole(nullptr);
}

TEST_F(SpeedTestRun, APhaseOverItsBudgetGivesMinusOneAndTheRunGoesOn) {
    // A download takes 5,000 ms, so the middle budget of 3,000 ms cuts it off, while ping and
    // upload fit in theirs.
    controller =
        std::make_unique<SpeedTestController>(scheduler, SpeedTestBudgets{12'000, 3'000, 8'000});
    SetUp();
    Reply ping = Reply::ok({}, 204);
    ping.headDelay = 30;
    serve(downloadAtTenMbps(), confirmingUpload(100), ping);
    runWhole(service());
    const SpeedResult r = controller->result();
    EXPECT_EQ(r.downMbps, -1);
    EXPECT_GT(r.upMbps, 0);
    EXPECT_FALSE(controller->failed());
    EXPECT_FALSE(controller->nothingMeasured());
    EXPECT_DOUBLE_EQ(controller->gaugeMbps(), r.upMbps);
}

TEST_F(SpeedTestRun, AnUnusableUrlFailsTheRun) {
    // Set before service() is called. The scheme is refused without a request being sent, and the
    // download figure measured before it is kept.
    config.uploadUrl = QUrl("ftp://speed.test/speed/up");
    Reply ping = Reply::ok({}, 204);
    serve(downloadAtTenMbps(), confirmingUpload(100), ping);
    runWhole(service());
    EXPECT_EQ(controller->phase(), SpeedPhase::Done);
    EXPECT_TRUE(controller->finished());
    EXPECT_TRUE(controller->failed());
    EXPECT_NEAR(controller->result().downMbps, 40.0, 0.4);
    EXPECT_EQ(requestsTo(config.uploadUrl), 0);
}

// Each row stops in another phase. Three connections are open in ping, one per target, four in
// download and three in upload, one per stream. 8,050 ms is past the 5,000 ms of the download and
// before the upload's 6,000 ms are over.
TEST_F(SpeedTestRun, DestroyingTheControllerMidPhaseEndsTheStreams) {
    const struct {
        Millis pingDelay;
        Millis destroyAfter;
        SpeedPhase phase;
        int open;
    } cases[] = {
        {3'000, 100, SpeedPhase::Ping, 3},
        {0, 2'500, SpeedPhase::Download, 4},
        {0, 8'050, SpeedPhase::Upload, 3},
    };
    for (const auto& c : cases) {
        // A fresh clock and network for each row, so that open connections, requests and timers
        // are counted from zero.
        FakeScheduler localScheduler;
        FakeNetwork localNet(localScheduler);
        Reply ping = Reply::ok({}, 204);
        ping.headDelay = c.pingDelay;
        const Reply download = downloadAtTenMbps();
        const Reply upload = confirmingUpload(100);
        localNet.setHandler([&](const HttpRequest& request) {
            if (request.url == config.downloadUrl)
                return download;
            return request.url == config.uploadUrl ? upload : ping;
        });
        auto local = std::make_unique<SpeedTestController>(localScheduler);
        auto task = local->run(HttpSpeedTestService::create(localNet, localScheduler, config));
        localScheduler.advance(c.destroyAfter);
        ASSERT_EQ(local->phase(), c.phase) << c.destroyAfter;
        EXPECT_EQ(localNet.openConnections(), c.open) << c.destroyAfter;
        // The task is still held here, so it is the controller's destruction alone that has to
        // close the streams.
        local.reset();
        EXPECT_EQ(localNet.openConnections(), 0) << c.destroyAfter;
        const qsizetype before = localNet.requests().size();
        localScheduler.advance(60'000); // nothing of the run may touch the controller now
        EXPECT_EQ(localNet.requests().size(), before) << c.destroyAfter;
        EXPECT_EQ(localScheduler.pendingTimers(), 0u) << c.destroyAfter;
    }
}

} // namespace
} // namespace velk
