// The exchange rules (phase deadlines, cap, close) in virtual time through FakeNetwork.
#include "core/async/fake_scheduler.h"
#include "core/net/fake_network.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>
#include <memory>

namespace velk {
namespace {

using Kind = NetError::Kind;
using Reply = velk::FakeNetwork::Reply;

// Collects what a consumer sees, with the virtual time of each step.
struct Outcome {
    std::optional<int> status;
    std::optional<Millis> headAt;
    QByteArray body;
    QList<Millis> chunkTimes;
    std::optional<NetError> error;
    std::optional<Millis> endedAt;
};

QCoro::Task<void> consume(Scheduler& scheduler, HttpExchange& exchange, Outcome& out) {
    auto headTask = exchange.head();
    auto head = co_await std::move(headTask);
    if (!head) {
        out.error = head.error();
        out.endedAt = scheduler.now();
        co_return;
    }
    out.status = head->status;
    out.headAt = scheduler.now();
    for (;;) {
        auto chunkTask = exchange.readChunk();
        auto chunk = co_await std::move(chunkTask);
        if (!chunk) {
            out.error = chunk.error();
            break;
        }
        if (chunk->isEmpty())
            break;
        out.body += *chunk;
        out.chunkTimes << scheduler.now();
    }
    out.endedAt = scheduler.now();
}

// Named after the module; the seam itself is velk::FakeNetwork.
class FakeNetwork : public ::testing::Test {
protected:
    FakeScheduler scheduler;
    velk::FakeNetwork net{scheduler};
    const QUrl url{"https://api.velkvpn.test/v1/config"};

    HttpRequest request(Millis connect = 5000, Millis head = 6000, Millis body = 3000) {
        HttpRequest r;
        r.url = url;
        r.connectTimeout = connect;
        r.headTimeout = head;
        r.bodyTimeout = body;
        return r;
    }

    // Starts the exchange, consumes it, and runs virtual time until nothing is left.
    Outcome run(HttpRequest r) {
        auto exchange = net.startHttp(std::move(r));
        Outcome out;
        auto task = consume(scheduler, *exchange, out);
        scheduler.advance(1'000'000);
        EXPECT_TRUE(out.endedAt) << "the consumer is still waiting";
        return out;
    }
};

QCoro::Task<void> awaitHead(std::unique_ptr<HttpExchange> exchange, std::shared_ptr<int> held) {
    auto headTask = exchange->head();
    const auto head = co_await std::move(headTask);
    *held += head ? 1 : 10;
}

// A consumer still waiting on an exchange when the client quits (the seam, then the
// scheduler, go) cannot be woken by anything any more: its frame unwinds and is freed,
// and none of its code after the wait runs.
TEST(FakeNetworkTeardown, AConsumerWaitingWhenTheSchedulerGoesUnwinds) {
    auto scheduler = std::make_unique<FakeScheduler>();
    auto net = std::make_unique<velk::FakeNetwork>(*scheduler);
    const QUrl url("https://api.velkvpn.test/v1/config");
    net->addReply(url, Reply::silent());
    HttpRequest request;
    request.url = url;
    request.connectTimeout = request.headTimeout = request.bodyTimeout = 60'000;
    auto held = std::make_shared<int>(0);
    awaitHead(net->startHttp(std::move(request)), held);
    scheduler->advance(1'000);
    EXPECT_EQ(held.use_count(), 2);

    net.reset();
    scheduler.reset();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
}

// Report budgets are built from separate connect, head and drain limits: each phase's
// deadline counts from the start of that phase, and a hang ends exactly there.
TEST_F(FakeNetwork, EachPhaseHangsUntilItsOwnDeadline) {
    struct Case {
        const char* name;
        Reply reply;
        Kind kind;
        Millis endsAt;
    };
    Reply connectHang;
    connectHang.connectDelay = velk::FakeNetwork::kNever;
    Reply headHang = Reply::silent();
    headHang.connectDelay = 1200;
    Reply bodyHang = Reply::ok("");
    bodyHang.announceLength = false;
    bodyHang.connectDelay = 1200;
    bodyHang.headDelay = 800;
    bodyHang.chunks = {{100, "partial"}};
    bodyHang.endDelay = velk::FakeNetwork::kNever;
    Reply trickle = bodyHang;
    trickle.chunks.clear();
    for (int i = 0; i < 100; ++i)
        trickle.chunks.append({500, "x"}); // would end after 50 s: the body deadline cuts it
    trickle.endDelay = 0;
    const Case cases[] = {
        {"connect", connectHang, Kind::ConnectTimeout, 5000},
        {"head", headHang, Kind::HeadTimeout, 1200 + 6000},
        {"body", bodyHang, Kind::BodyTimeout, 1200 + 800 + 3000},
        {"trickling body", trickle, Kind::BodyTimeout, 1200 + 800 + 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Millis start = scheduler.now();
        net.addReply(url, c.reply);
        const Outcome out = run(request());
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->kind, c.kind) << out.error->toString().toStdString();
        EXPECT_EQ(*out.endedAt - start, c.endsAt);
        EXPECT_EQ(net.openConnections(), 0);
    }
}

TEST_F(FakeNetwork, DeliversHeadAndChunksAtTheirTimesAndTheBytesBeforeABodyDeadline) {
    Reply reply;
    reply.connectDelay = 40;
    reply.headDelay = 60;
    reply.status = 301; // redirects are returned like any status
    reply.headers = {{"Location", "https://elsewhere/"}};
    reply.chunks = {{10, "ab"}, {20, "cd"}, {2000, "late"}};
    reply.endDelay = velk::FakeNetwork::kNever;
    net.addReply(url, reply);
    const Outcome out = run(request(100, 100, 1000));
    EXPECT_EQ(out.status, 301);
    EXPECT_EQ(out.headAt, 100);
    EXPECT_EQ(out.chunkTimes, (QList<Millis>{110, 130}));
    EXPECT_EQ(out.body, "abcd");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, Kind::BodyTimeout);
    EXPECT_EQ(out.endedAt, 1100);
}

// An event due at the same instant as its deadline is late.
TEST_F(FakeNetwork, AnEventAtTheDeadlineIsLate) {
    Reply reply;
    reply.connectDelay = 300;
    net.addReply(url, reply);
    const Outcome out = run(request(300));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, Kind::ConnectTimeout);

    Reply inTime;
    inTime.connectDelay = 299;
    net.addReply(url, inTime);
    EXPECT_FALSE(run(request(300)).error);
    EXPECT_FALSE(run(request(300)).error); // the last reply repeats
}

TEST_F(FakeNetwork, BodyOverTheCapFailsAndDropsWhatWasBuffered) {
    struct Case {
        const char* name;
        bool announce;
        Millis failsAt;
    };
    // Announced: fails with the head; streamed: when the byte past the cap arrives.
    for (const Case& c : {Case{"announced", true, 0}, Case{"streamed", false, 20}}) {
        SCOPED_TRACE(c.name);
        Reply reply;
        reply.announceLength = c.announce;
        reply.chunks = {{10, QByteArray(600, 'a')}, {10, QByteArray(401, 'b')}};
        net.addReply(url, reply);
        HttpRequest r = request();
        r.maxBodyBytes = 1000;
        const Millis start = scheduler.now();
        const Outcome out = run(r);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->kind, Kind::BodyTooLarge);
        EXPECT_EQ(*out.endedAt - start, c.failsAt);
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(net.openConnections(), 0);
    }
}

TEST_F(FakeNetwork, FetchReadsTheWholeBodyAndRecordsTheRequest) {
    net.setHandler([](const HttpRequest& r) {
        return Reply::ok("echo:" + r.body, r.method == "POST" ? 201 : 200);
    });
    HttpRequest r = request();
    r.method = "POST";
    r.body = "hi";
    r.headers = {{"content-type", "application/json"}};
    r.connectTo = ConnectTarget{"203.0.113.5", 443};
    scheduler.advance(7);
    std::optional<Result<HttpResponse, NetError>> result;
    auto task = net.fetch(r).then([&](Result<HttpResponse, NetError> v) { result.emplace(v); });
    scheduler.runDue();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->head.status, 201);
    EXPECT_EQ((*result)->body, "echo:hi");
    ASSERT_EQ(net.requests().size(), 1);
    const auto& recorded = net.requests().first();
    EXPECT_EQ(recorded.startedAt, 7);
    EXPECT_EQ(recorded.request.method, "POST");
    EXPECT_EQ(recorded.request.body, "hi");
    EXPECT_EQ(recorded.request.headers, r.headers);
    EXPECT_EQ(recorded.request.connectTo, r.connectTo);
}

TEST_F(FakeNetwork, ScriptedFailuresAndUnscriptedUrlsFailInTheConnectPhase) {
    net.addReply(url, Reply::fails(Kind::NameLookupFailed, 250));
    Outcome out = run(request());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, Kind::NameLookupFailed);

    HttpRequest other = request();
    other.url = QUrl("http://unscripted.test/");
    out = run(other);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, Kind::ConnectFailed);
}

// A consumer suspended in head() or readChunk() when the exchange goes away wakes with
// Closed and never touches the freed exchange (ASan checks the latter).
TEST_F(FakeNetwork, DestroyingTheExchangeWakesTheWaitingConsumerWithClosed) {
    for (const bool inBody : {false, true}) {
        SCOPED_TRACE(inBody ? "in body" : "in head");
        Reply reply = inBody ? Reply::ok("") : Reply::silent();
        reply.announceLength = false;
        reply.chunks = {{5, "early"}};
        reply.endDelay = velk::FakeNetwork::kNever;
        net.addReply(url, reply);
        auto exchange = net.startHttp(request());
        Outcome out;
        auto task = consume(scheduler, *exchange, out);
        scheduler.advance(100);
        EXPECT_FALSE(out.endedAt);
        EXPECT_EQ(net.openConnections(), 1);
        exchange.reset();
        EXPECT_EQ(net.openConnections(), 0);
        EXPECT_FALSE(out.endedAt); // woken from the scheduler, not inside the destructor
        scheduler.runDue();
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->kind, Kind::Closed);
        EXPECT_EQ(out.body, inBody ? "early" : "");
        EXPECT_EQ(scheduler.pendingTimers(), 0u);
    }
}

QCoro::Task<void> timeConnect(Scheduler& scheduler, velk::FakeNetwork& net, ConnectTarget target,
                              Millis deadline, std::optional<Result<Millis, NetError>>& out,
                              Millis& endedAt) {
    auto task = net.tcpConnectTime(target, deadline);
    out.emplace(co_await std::move(task));
    endedAt = scheduler.now();
}

// Connect timing fails closed like the test seam: an unscripted destination is refused before
// anything opens; scripted ones connect, fail or hang until the deadline.
TEST_F(FakeNetwork, TcpConnectTimingIsScriptedPerTargetAndBoundedByItsDeadline) {
    net.addTcpReply({"45.1.1.1", 443}, {120, std::nullopt});
    net.addTcpReply({"45.1.1.2", 443}, {30, Kind::ConnectFailed});
    net.addTcpReply({"45.1.1.3", 443}, {velk::FakeNetwork::kNever, std::nullopt});
    net.addTcpReply({"45.1.1.4", 443}, {2000, std::nullopt}); // due at the deadline: late
    struct Case {
        QString host;
        std::optional<Millis> ms;
        std::optional<Kind> error;
        Millis endsAt;
    };
    for (const Case& c : {Case{"45.1.1.1", 120, std::nullopt, 120},
                          Case{"45.1.1.2", std::nullopt, Kind::ConnectFailed, 30},
                          Case{"45.1.1.3", std::nullopt, Kind::ConnectTimeout, 2000},
                          Case{"45.1.1.4", std::nullopt, Kind::ConnectTimeout, 2000},
                          Case{"45.1.1.9", std::nullopt, Kind::Refused, 0}}) {
        SCOPED_TRACE(c.host.toStdString());
        const Millis start = scheduler.now();
        std::optional<Result<Millis, NetError>> out;
        Millis endedAt = -1;
        auto task = timeConnect(scheduler, net, {c.host, 443}, 2000, out, endedAt);
        scheduler.advance(10'000);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(endedAt - start, c.endsAt);
        if (c.ms) {
            ASSERT_TRUE(*out);
            EXPECT_EQ(**out, *c.ms);
        } else {
            ASSERT_FALSE(*out);
            EXPECT_EQ(out->error().kind, *c.error);
        }
    }
    EXPECT_EQ(net.tcpAttempts().size(), 4);
    EXPECT_EQ(net.tcpRefused(), 1);
}

} // namespace
} // namespace velk
