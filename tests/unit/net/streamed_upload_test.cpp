// Streamed request bodies through FakeNetwork in virtual time: the peer's pace, the head
// deadline over a stalled upload, cancellation, and producers that break their contract.
#include "core/async/fake_scheduler.h"
#include "core/net/fake_network.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

namespace velk {
namespace {

using Kind = NetError::Kind;
using Reply = FakeNetwork::Reply;

// A body whose every byte depends on its offset, so a gap or a repeat shows, and which
// keeps account of what it was asked.
struct PatternBody {
    qint64 calls = 0;
    qint64 produced = 0; // the highest offset handed out
    qint64 largestAsk = 0;

    static char at(qint64 offset) { return char('a' + offset % 23); }
    static QByteArray expected(qint64 size) {
        QByteArray out(qsizetype(size), '\0');
        for (qint64 i = 0; i < size; ++i)
            out[qsizetype(i)] = at(i);
        return out;
    }

    BodyProducer producer(qint64 size) {
        return {size, [this](qint64 offset, qint64 maxBytes) {
                    ++calls;
                    largestAsk = std::max(largestAsk, maxBytes);
                    // Never more than 10,000 at once: the seam must cope with short pieces.
                    const qint64 n = std::min<qint64>(maxBytes, 10'000);
                    QByteArray piece(qsizetype(n), '\0');
                    for (qint64 i = 0; i < n; ++i)
                        piece[qsizetype(i)] = at(offset + i);
                    produced = std::max(produced, offset + n);
                    return piece;
                }};
    }
};

QCoro::Task<void> uploadInto(Scheduler& scheduler, NetworkSeam& net, HttpRequest request,
                             std::optional<UploadOutcome>& out, Millis& endedAt) {
    auto task = net.upload(std::move(request));
    out.emplace(co_await std::move(task));
    endedAt = scheduler.now();
}

class HttpUpload : public ::testing::Test {
protected:
    FakeScheduler scheduler;
    FakeNetwork net{scheduler};
    const QUrl url{"https://speed.velkvpn.test/speed/up"};

    HttpRequest request(BodyProducer body, Millis headTimeout = 6000) {
        HttpRequest r;
        r.method = "POST";
        r.url = url;
        r.streamedBody = std::move(body);
        r.connectTimeout = 5000;
        r.headTimeout = headTimeout;
        r.bodyTimeout = 2000;
        return r;
    }

    // An upload peer that confirms the count it took.
    static Reply confirming(qint64 bytesPerStep, Millis interval) {
        Reply reply = Reply::ok("{}");
        reply.connectDelay = 50;
        reply.headDelay = 30;
        reply.uptakeBytes = bytesPerStep;
        reply.uptakeInterval = interval;
        reply.onBody = [](const QByteArray& body, Reply& r) {
            r.headers.append({"x-upload-bytes", QByteArray::number(body.size())});
        };
        return reply;
    }
};

// The peer takes 16 KiB every 100 ms: the count follows its pace, the producer is asked
// only for what the peer can take, and the answer comes after the last byte.
TEST_F(HttpUpload, TheCountFollowsThePeersPaceAndTheAnswerComesAfterTheLastByte) {
    net.addReply(url, confirming(16'384, 100));
    PatternBody body;
    auto exchange = net.startHttp(request(body.producer(40'000)));
    struct Sample {
        Millis at;
        qint64 sent;
    };
    for (const Sample s : {Sample{49, 0}, Sample{50, 16'384}, Sample{149, 16'384},
                           Sample{150, 32'768}, Sample{250, 40'000}}) {
        scheduler.advance(s.at - scheduler.now());
        EXPECT_EQ(exchange->bytesSent(), s.sent) << "at " << s.at;
        EXPECT_LE(body.produced, exchange->bytesSent()) << "at " << s.at;
    }
    EXPECT_LE(body.largestAsk, 16'384);
    exchange.reset();

    // The same through upload(), which also hands back the count.
    net.addReply(url, confirming(16'384, 100));
    PatternBody again;
    std::optional<UploadOutcome> out;
    Millis endedAt = -1;
    const Millis start = scheduler.now();
    auto task = uploadInto(scheduler, net, request(again.producer(40'000)), out, endedAt);
    scheduler.advance(10'000);
    ASSERT_TRUE(out && out->response);
    EXPECT_EQ(endedAt - start, 50 + 200 + 30);
    EXPECT_EQ(out->bytesSent, 40'000);
    EXPECT_EQ(out->response->head.header("x-upload-bytes"), QByteArray("40000"));
    EXPECT_EQ(out->response->body, "{}");
    EXPECT_EQ(net.requests().back().streamed, PatternBody::expected(40'000));
    EXPECT_EQ(net.openConnections(), 0);
}

// A peer that stops taking the body and never answers: the head deadline, counted from the
// connection, ends it exactly on time with the count of what went out.
TEST_F(HttpUpload, APeerThatStopsTakingRunsIntoTheHeadDeadline) {
    Reply reply = confirming(8192, 10);
    reply.stallAfter = 20'000;
    net.addReply(url, reply);
    PatternBody body;
    std::optional<UploadOutcome> out;
    Millis endedAt = -1;
    auto task = uploadInto(scheduler, net, request(body.producer(65'536), 3000), out, endedAt);
    scheduler.advance(2999 + 50);
    EXPECT_FALSE(out);
    scheduler.advance(1);
    ASSERT_TRUE(out);
    EXPECT_EQ(endedAt, 50 + 3000);
    ASSERT_FALSE(out->response);
    EXPECT_EQ(out->response.error().kind, Kind::HeadTimeout);
    EXPECT_TRUE(out->response.error().message.contains("request body sent 20000 of 65536 bytes"))
        << out->response.error().message.toStdString();
    EXPECT_EQ(out->bytesSent, 20'000);
    EXPECT_EQ(body.produced, 20'000);
    EXPECT_EQ(net.openConnections(), 0);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// Closing or destroying the exchange mid-upload stops the producer for good and wakes the
// waiting consumer with Closed (ASan checks that nothing touches the freed exchange).
TEST_F(HttpUpload, CancellingMidUploadStopsTheProducer) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        net.addReply(url, confirming(4096, 100));
        PatternBody body;
        auto exchange = net.startHttp(request(body.producer(1 << 20)));
        std::optional<Result<HttpHead, NetError>> head;
        auto task = [](HttpExchange& e,
                       std::optional<Result<HttpHead, NetError>>& into) -> QCoro::Task<void> {
            auto headTask = e.head();
            into.emplace(co_await std::move(headTask));
        }(*exchange, head);
        scheduler.advance(250); // pieces at 50, 150 and 250
        EXPECT_EQ(exchange->bytesSent(), 3 * 4096);
        const qint64 calls = body.calls;
        if (destroy)
            exchange.reset();
        else
            exchange->close();
        scheduler.advance(10'000);
        ASSERT_TRUE(head);
        ASSERT_FALSE(*head);
        EXPECT_EQ(head->error().kind, Kind::Closed);
        EXPECT_EQ(body.calls, calls);
        if (exchange) {
            EXPECT_EQ(exchange->bytesSent(), 3 * 4096);
        }
        EXPECT_EQ(net.openConnections(), 0);
        EXPECT_EQ(scheduler.pendingTimers(), 0u);
    }
}

// A body that cannot be sent as announced fails as an invalid request: refused before
// anything connects when the request itself is wrong, cut off where a producer breaks its
// word, and the count says how far it got.
TEST_F(HttpUpload, BodiesThatCannotBeSentAsAnnouncedFailAsInvalidRequests) {
    int asked = 0;
    const auto giving = [&asked](qint64 bytesUpTo, qint64 extra) {
        return [&asked, bytesUpTo, extra](qint64 offset, qint64 maxBytes) {
            ++asked;
            if (offset >= bytesUpTo)
                return QByteArray();
            return QByteArray(qsizetype(maxBytes + extra), 'x');
        };
    };
    struct Case {
        const char* name;
        QByteArray inlineBody;
        BodyProducer body;
        bool connects;
        qint64 sent;
    };
    const Case cases[] = {
        {"runs dry", {}, {65'536, giving(32'768, 0)}, true, 32'768},
        {"gives more than asked", {}, {65'536, giving(65'536, 1)}, true, 0},
        {"both kinds of body", "AAAA", {4, giving(4, 0)}, false, 0},
        {"negative size", {}, {-1, giving(0, 0)}, false, 0},
        {"no producer", {}, {16, {}}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked = 0;
        net.addReply(url, confirming(16'384, 0));
        HttpRequest r = request(c.body);
        r.body = c.inlineBody;
        std::optional<UploadOutcome> out;
        Millis endedAt = -1;
        const Millis start = scheduler.now();
        auto task = uploadInto(scheduler, net, r, out, endedAt);
        scheduler.advance(10'000);
        ASSERT_TRUE(out);
        ASSERT_FALSE(out->response);
        EXPECT_EQ(out->response.error().kind, Kind::InvalidRequest);
        EXPECT_EQ(out->bytesSent, c.sent);
        EXPECT_EQ(endedAt - start, c.connects ? 50 : 0);
        EXPECT_EQ(asked > 0, c.connects);
        EXPECT_EQ(net.openConnections(), 0);
    }
}

} // namespace
} // namespace velk
