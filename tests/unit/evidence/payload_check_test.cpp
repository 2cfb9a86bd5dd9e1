// The payload download and upload checks in virtual time over the fake network.
#include "tunnel_probe_fixture.h"

namespace velk {
namespace {

using Kind = NetError::Kind;
using Reply = FakeNetwork::Reply;

// Drives the payload download and upload checks against scripted network replies and pins down the
// verdict, the recorded rate, the failure text, the log lines and the bytes charged to the meter.
// Each helper runs one coroutine to its end in virtual time, so budgets of several seconds pass
// without real waiting. The table tests run their cases on one fixture, so the meter, the log and
// the request list carry over from case to case, and totals are compared as differences. Replies
// must be registered before the helper is called, because the request goes out while the task is
// being driven.
class PayloadCheckTest : public test_support::TunnelProbeFixture {
protected:
    bool arrivesVia(std::optional<QString> pinned = std::nullopt) {
        // An empty result means the task had not finished when the timers ran out or the virtual
        // limit passed. The expectation records that, and value_or lets the test continue with
        // false instead of reading an empty optional.
        const auto r = test_support::drive(scheduler, payload.payloadArrivesVia(pinned));
        EXPECT_TRUE(r.has_value());
        return r.value_or(false);
    }
    // Goes through the entry point that may repeat the download against pinned addresses, whereas
    // arrivesVia makes a single attempt with the target it is given.
    bool arrives() {
        const auto r = test_support::drive(scheduler, payload.payloadArrives());
        EXPECT_TRUE(r.has_value());
        return r.value_or(false);
    }
    bool uploads() {
        const auto r = test_support::drive(scheduler, payload.uploadPayloadArrives());
        EXPECT_TRUE(r.has_value());
        return r.value_or(false);
    }
};

TEST_F(PayloadCheckTest, DownloadOutcomes) {
    Reply trickle; // 5,000 bytes every 900 ms, never ending
    // The twenty chunks add up to 100,000 bytes over 18 s, more than the check asks for, so only
    // the time budget can make this case fail. Six chunks land by 5,400 ms and the seventh would
    // come at 6,300 ms, which leaves 30,000 bytes after 6,000 ms, or 5,000 B/s.
    for (int i = 0; i < 20; ++i)
        trickle.chunks.append({900, QByteArray(5000, 'x')});
    trickle.endDelay = FakeNetwork::kNever;
    Reply redirect = status(301);
    redirect.headers = {{"Location", "https://elsewhere.test/"}};
    // The connection is up after 400 ms but no head follows. The expected text still says 6000ms,
    // so the budget covers connecting as well and does not restart once connected.
    Reply slowHead;
    slowHead.connectDelay = 400;
    slowHead.headDelay = FakeNetwork::kNever;
    Reply lateConnect = Reply::fails(Kind::ConnectTimeout, 6000);
    // All 40,000 bytes come in before the error, yet the expected rate is 0: a transport error
    // discards the measurement, while an early but clean end keeps it. The 110 ms in the reason
    // are 10 ms of body plus the 100 ms end delay.
    Reply brokenMidway = download(40'000);
    brokenMidway.bodyError = NetError{Kind::Protocol, "reset"};
    brokenMidway.endDelay = 100;
    // The 800 ms spent on connecting and waiting for the head must not dilute the rate. The body
    // alone takes 10 ms, so 65,536 bytes give 6,553,600 B/s.
    Reply connectsLate = download(65'536);
    connectsLate.connectDelay = 700;
    connectsLate.headDelay = 100;

    // A download passes from 58,982 bytes, nine tenths of 65,536 rounded down, so 60,000 bytes are
    // enough and 50,000 are not. A rate is still expected for short or slow bodies, so a failed
    // check can leave a non-zero rate behind.
    const struct {
        const char* name;
        Reply reply;
        bool arrived;
        double rate;
        const char* reason;
    } cases[] = {
        {"60,000 bytes and close", download(60'000), true, 6'000'000, ""},
        {"the whole 64 KiB late", connectsLate, true, 6'553'600, ""},
        {"50,000 bytes and close", download(50'000), false, 5'000'000,
         "stream ended early at 50000/58982 B in 10ms (connect 0ms)"},
        {"a trickle", trickle, false, 5000,
         "out of budget after 30000/58982 B in 6000ms (connect 0ms)"},
        {"a redirect", redirect, false, 0, "HTTP 301 from speed.velk.test"},
        {"no head", slowHead, false, 0, "timed out after 6000ms"},
        {"no connection", lateConnect, false, 0, "timed out after 6000ms"},
        {"name lookup", Reply::fails(Kind::NameLookupFailed, 25), false, 0,
         "name lookup failed after 25ms"},
        {"TLS", Reply::fails(Kind::TlsFailed, 80), false, 0, "TLS handshake failed after 80ms"},
        {"refused", Reply::fails(Kind::ConnectFailed, 5), false, 0, "ConnectFailed after 5ms"},
        {"broken midway", brokenMidway, false, 0, "Protocol after 110ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net.addReply(kDownload, c.reply);
        // A leftover text shows that each run rewrites the reason: success has to clear it and
        // failure has to replace it.
        probe.payloadFailReason = "stale";
        const qint64 charged = meter.total();
        EXPECT_EQ(arrivesVia(), c.arrived);
        EXPECT_DOUBLE_EQ(probe.current.lastPayloadRate, c.rate);
        EXPECT_EQ(probe.payloadFailReason, QString::fromUtf8(c.reason));
        // The charge is the same fixed amount for every outcome, even for a refused connection
        // that carried no payload.
        EXPECT_EQ(meter.total() - charged, ProbeRxMeter::kPayloadDownloadBytes);
        // Attempts cut off by the budget must also close their connection, otherwise the trickle
        // and the missing head would leave one open.
        EXPECT_EQ(net.openConnections(), 0);
    }
    for (const auto& r : net.requests()) {
        EXPECT_EQ(r.request.url, kDownload);
        EXPECT_EQ(r.request.method, "GET");
        // The name lookup case is among these requests too, so a single attempt does not turn to a
        // pinned address by itself.
        EXPECT_FALSE(r.request.connectTo.has_value());
    }
}

// A clock finer than the fake's millisecond: every reading lies 400 µs after the one before.
class FineClock final : public Scheduler {
public:
    explicit FineClock(FakeScheduler& s)
        : m_s(s) {}
    Millis now() const override { return m_s.now(); }
    // The counter moves on with every call, so two successive readings in the same millisecond
    // differ by 400 µs. At millisecond 5, the readings numbered 2 and 3 return 5,800 and 6,200.
    std::int64_t nowMicros() const override { return m_s.now() * 1000 + 400 * m_readings++; }
    Millis wallNow() const override { return m_s.wallNow(); }
    TimerId schedule(Millis delay, Callback callback) override {
        return m_s.schedule(delay, std::move(callback));
    }
    TimerId scheduleEvery(Millis period, Callback callback) override {
        return m_s.scheduleEvery(period, std::move(callback));
    }
    void cancel(TimerId id) override { m_s.cancel(id); }
    bool isActive(TimerId id) const override { return m_s.isActive(id); }

private:
    FakeScheduler& m_s;
    // Mutable because nowMicros is const in the interface but has to count its calls.
    mutable std::int64_t m_readings = 0;
};

// A body that arrives within a millisecond of its head reads at its real rate, far above
// every floor, not as 0.
TEST_F(PayloadCheckTest, AFastPathReadsFastWithinAMillisecond) {
    FineClock fine(scheduler);
    // A separate instance is built on the fine clock while sharing the fixture's probe, meter and
    // log, so its rate shows up in the same probe.current that the test reads.
    PayloadChecks fast({net, fine, probe, meter, log, [this] {
                            return PayloadTargets{ports.probeSettings.payloadHost, {}};
                        }});
    net.addReply(kDownload, download(65'536, 1, 0));
    EXPECT_EQ(test_support::drive(scheduler, fast.payloadArrivesVia(std::nullopt)),
              std::optional<bool>(true));
    // Exactly one step of 400 µs may lie between the start and the end of the body, which gives
    // 163,840,000 B/s. An additional clock reading in between would double the measured time and
    // halve this figure.
    EXPECT_DOUBLE_EQ(probe.current.lastPayloadRate, 65'536 * 1'000'000.0 / 400);
    EXPECT_GT(probe.current.lastPayloadRate, TunnelProbe::degradedBytesPerSec(std::nullopt));
}

TEST_F(PayloadCheckTest, PinnedRescue) {
    // The name never resolves; pinned attempts answer per address.
    const auto serve = [](std::map<QString, Reply> byAddress) {
        return [byAddress](const HttpRequest& r) {
            if (!r.connectTo)
                return Reply::fails(Kind::NameLookupFailed, 30);
            // Lookup by at() throws for an address the test did not list, so an unexpected pinned
            // target cannot pass unnoticed.
            return byAddress.at(r.connectTo->host);
        };
    };
    Reply hangs;
    hangs.headDelay = FakeNetwork::kNever;

    ports.probeSettings.pinnedPayloadAddresses = {"45.9.9.1", "45.9.9.2"};
    net.setHandler(serve({{"45.9.9.1", download(65'536)}, {"45.9.9.2", download(65'536)}}));
    EXPECT_TRUE(arrives());
    EXPECT_TRUE(
        logged("probe: the payload host would not resolve — retrying it pinned to 45.9.9.1, "
               "which needs no resolver"));
    // The rescue stops at the first address that carries the payload, which leaves two requests:
    // the one by name and the one pinned to the first address.
    EXPECT_FALSE(logged("pinned to 45.9.9.2"));
    ASSERT_EQ(net.requests().size(), 2);
    EXPECT_EQ(net.requests()[1].request.connectTo, (ConnectTarget{"45.9.9.1", 443}));
    EXPECT_EQ(net.requests()[1].request.url, kDownload); // TLS and Host keep the name

    // The first pinned address fails, the second carries.
    net.setHandler(serve(
        {{"45.9.9.1", Reply::fails(Kind::ConnectFailed, 100)}, {"45.9.9.2", download(65'536)}}));
    EXPECT_TRUE(arrives());
    // The two retry lines differ only in numbers, so the log folds them.
    EXPECT_EQ(times("probe: the payload host would not resolve — retrying it pinned to"), 3);
    EXPECT_EQ(net.requests().last().request.connectTo, (ConnectTarget{"45.9.9.2", 443}));

    // Pinned attempts that hang run out the 13 s budget: 6 s, 6 s, then the third is cut.
    ports.probeSettings.pinnedPayloadAddresses = {"45.9.9.1", "45.9.9.2", "45.9.9.3"};
    net.setHandler(serve({{"45.9.9.1", hangs}, {"45.9.9.2", hangs}, {"45.9.9.3", hangs}}));
    const Millis start = scheduler.now();
    EXPECT_FALSE(arrives());
    // The 30 ms are the failed lookup, which runs before the rescue budget starts. Two full
    // attempts use 12 s of the 13 s, so the third gets 1 s.
    EXPECT_EQ(scheduler.now() - start, 30 + PayloadChecks::kRescueBudget);
    EXPECT_TRUE(logged("probe: the pinned retry to 45.9.9.3 ran out the rescue budget"));

    // Only a name failure is rescued.
    const int before = int(net.requests().size());
    // Pinned addresses are still configured here, so the single request shows that the kind of
    // error decides, not a lack of addresses.
    net.setHandler([](const HttpRequest&) { return Reply::fails(Kind::ConnectFailed, 10); });
    EXPECT_FALSE(arrives());
    EXPECT_EQ(int(net.requests().size()) - before, 1);
}

TEST_F(PayloadCheckTest, UploadOutcomes) {
    const auto answer = [](int code, HttpHeaders headers) {
        Reply r = status(code);
        r.headers = std::move(headers);
        return r;
    };
    const HttpHeaders confirmed{{"x-upload-protocol", "2"}, {"x-upload-bytes", "16384"}};
    // A 404 or 405 counts as a pass with a log line, since the host lacks the endpoint and the
    // path was not tested. Otherwise a pass needs a 2xx status, protocol 2 and the full 16,384
    // bytes confirmed; a 500 or 302 fails even with the right headers.
    const struct {
        const char* name;
        Reply reply;
        bool passes;
        bool notImplementedLine;
    } cases[] = {
        {"confirmed", answer(200, confirmed), true, false},
        {"confirmed 204", answer(204, confirmed), true, false},
        {"not implemented", answer(405, {}), true, true},
        {"not found", answer(404, {}), true, true},
        {"no protocol", answer(200, {{"x-upload-bytes", "16384"}}), false, false},
        {"protocol 1", answer(200, {{"x-upload-protocol", "1"}, {"x-upload-bytes", "16384"}}),
         false, false},
        {"one byte short", answer(200, {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16383"}}),
         false, false},
        {"not a number", answer(200, {{"x-upload-protocol", "2"}, {"x-upload-bytes", "lots"}}),
         false, false},
        {"server error", answer(500, confirmed), false, false},
        {"redirect", answer(302, confirmed), false, false},
        {"no answer", Reply::silent(), false, false},
        {"refused", Reply::fails(Kind::ConnectFailed), false, false},
    };
    // The text stops before the status code so that one prefix matches both the 404 and the 405
    // line.
    const QString line = "probe: the upload check did not run — speed.velk.test does not implement "
                         "/speed/up (HTTP ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net.addReply(kUpload, c.reply);
        const int linesBefore = times(line);
        const qint64 charged = meter.total();
        const Millis start = scheduler.now();
        EXPECT_EQ(uploads(), c.passes);
        // The bound matters most for the silent reply, where nothing but the check's own time
        // limits ends the wait.
        EXPECT_LE(scheduler.now() - start,
                  PayloadChecks::kUploadBudget + PayloadChecks::kUploadDrain);
        EXPECT_EQ(times(line) - linesBefore, c.notImplementedLine ? 1 : 0);
        EXPECT_EQ(meter.total() - charged, ProbeRxMeter::kUploadCheckBytes);
        EXPECT_EQ(net.openConnections(), 0);
        log.advanceGeneration();
    }
    const HttpRequest& sent = net.requests().first().request;
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, kUpload);
    // The body length must equal the count in the confirmed headers above, so changing one means
    // changing the other.
    EXPECT_EQ(sent.body, QByteArray(16'384, 'A'));
    EXPECT_TRUE(sent.headers.contains(
        qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream"))));
    EXPECT_TRUE(
        sent.headers.contains(qMakePair(QByteArray("cache-control"), QByteArray("no-store"))));
}

} // namespace
} // namespace velk
