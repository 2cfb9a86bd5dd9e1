// Datagram sockets and name look-ups of the fake seam in virtual time: the receive rules
// every socket shares (deadline, order, close) and the scripted look-ups.
#include "../evidence/probe_fixture.h"
#include "core/net/connect_route.h"
#include "core/net/fake_network.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test_support::captureInto;
using Received = Result<std::optional<QByteArray>, NetError>;

// Gives each test a fresh fake network on a clock that moves only when the test advances it, so
// delays cost no real time. The scheduler is declared first because the network is built on it and
// must be destroyed before it.
class Datagrams : public ::testing::Test {
protected:
    FakeScheduler scheduler;
    FakeNetwork net{scheduler};

    void SetUp() override {
        // An echo that answers twice, 100 and 300 ms later.
        net.setDatagramHandler([](const FakeNetwork::SentDatagram& d) {
            // The prefixes "1:" and "2:" tell the early answer from the late one, which makes the
            // order of arrival visible.
            return QList<FakeNetwork::DatagramReply>{{100, "1:" + d.bytes}, {300, "2:" + d.bytes}};
        });
    }
};

TEST_F(Datagrams, ReceiveWaitsUntilItsDeadlineAndKeepsLateDatagrams) {
    auto socket = net.openUdp().value();
    // send returns the number of bytes accepted, 4 for "ping".
    ASSERT_EQ(*socket->send("ping", "192.0.2.1", 3478), 4);

    // Three layers have to be told apart: the outer optional is set once the receive has ended,
    // the Result says whether it failed, and the inner optional is empty when the deadline passed
    // without a datagram.
    std::optional<Received> first;
    auto a = captureInto(socket->receive(50), first);
    // One millisecond before the deadline the receive must still be waiting; the next step ends
    // it.
    scheduler.advance(49);
    EXPECT_FALSE(first);
    scheduler.advance(1);
    ASSERT_TRUE(first && *first);
    EXPECT_FALSE(**first); // nothing within 50 ms

    // Both answers arrive while nobody waits; they come out in order.
    scheduler.advance(400);
    // The clock stands at 450 ms, past both answers. runDue does not move it, so the datagrams
    // must come from the socket's queue at once.
    for (const char* expected : {"1:ping", "2:ping"}) {
        std::optional<Received> next;
        auto b = captureInto(socket->receive(1000), next);
        scheduler.runDue();
        ASSERT_TRUE(next && *next && **next);
        EXPECT_EQ(***next, expected);
    }
    // The network records what was sent; the two answers do not count.
    EXPECT_EQ(net.datagrams().size(), 1);
    EXPECT_EQ(net.datagrams().first().address, "192.0.2.1");
}

TEST_F(Datagrams, AWaitingReceiveWakesOnArrivalAndOnClose) {
    auto socket = net.openUdp().value();
    ASSERT_TRUE(socket->send("x", "192.0.2.1", 1));
    std::optional<Received> got;
    auto a = captureInto(socket->receive(5000), got);
    // The first answer comes after 100 ms and has to wake the receive long before its 5000 ms are
    // over.
    scheduler.advance(100);
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ(***got, "1:x");

    std::optional<Received> closed;
    // The second answer is due at 300 ms and the clock stands at 100, so this receive has nothing
    // to take when the socket closes.
    auto b = captureInto(socket->receive(5000), closed);
    socket->close();
    scheduler.runDue();
    ASSERT_TRUE(closed);
    ASSERT_FALSE(*closed);
    // Closing is reported as an error, unlike a passed deadline, which is a success without a
    // datagram.
    EXPECT_EQ(closed->error().kind, NetError::Kind::Closed);
    // Answers still on their way to a closed socket are dropped with it.
    scheduler.advance(1000);
    EXPECT_FALSE(socket->send("y", "192.0.2.1", 1));
}

TEST_F(Datagrams, DestroyingTheSocketEndsAWaitingReceive) {
    auto socket = net.openUdp().value();
    std::optional<Received> got;
    auto a = captureInto(socket->receive(5000), got);
    // The receive is still pending when its socket goes away. It has to end with an error instead
    // of waiting for a socket that no longer exists.
    socket.reset();
    scheduler.runDue();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

TEST_F(Datagrams, ScriptedLookups) {
    // The last argument is the delay of the scripted answer in milliseconds.
    net.setLookup("stun.example.test", QStringList{"2001:db8::5", "198.51.100.5"}, 20);
    net.setLookup("slow.example.test", QStringList{"198.51.100.6"}, 5000);
    struct Case {
        const char* host;
        std::optional<QStringList> addresses;
        Millis after;
    };
    // Names match regardless of case, an address literal resolves to itself without a script, and
    // a name with no script fails. The slow name would answer after 5000 ms, but the limit of 3000
    // passed to resolve comes first, which counts as a failed look-up too.
    const Case cases[] = {
        {"stun.example.test", QStringList{"2001:db8::5", "198.51.100.5"}, 20},
        {"STUN.Example.Test", QStringList{"2001:db8::5", "198.51.100.5"}, 20},
        {"198.51.100.9", QStringList{"198.51.100.9"}, 0},
        {"unknown.example.test", std::nullopt, 0},
        {"slow.example.test", std::nullopt, 3000},
    };
    for (const Case& c : cases) {
        std::optional<Result<QStringList, NetError>> out;
        const Millis start = scheduler.now();
        auto a = captureInto(net.resolve(c.host, 3000), out);
        // Ten seconds exceed both the limit and the longest scripted delay, so no look-up is left
        // pending for the next case.
        scheduler.advance(10'000);
        ASSERT_TRUE(out) << c.host;
        if (c.addresses) {
            ASSERT_TRUE(*out) << c.host;
            EXPECT_EQ(**out, *c.addresses);
        } else {
            ASSERT_FALSE(*out) << c.host;
            EXPECT_EQ(out->error().kind, NetError::Kind::NameLookupFailed);
        }
        Q_UNUSED(start);
    }
}

} // namespace
} // namespace velk

namespace velk {
namespace {

// Test mode: a name without a map entry of its own goes through the name table.
TEST(ConnectRoute, NamesGoThroughTheNameTable) {
    // Fills in the required keys first, because the deployment has to parse before its "test"
    // section can be tried out.
    QJsonObject json;
    for (const QString& key : Deployment::requiredKeys())
        json.insert(key, QStringLiteral("unused"));
    // The two maps work in sequence: name_table turns a name into addresses, and connect_map turns
    // an address or name with its port into a local target.
    json.insert("test",
                QJsonObject{{"connect_map", QJsonObject{{"api.velk.test:443", "127.0.0.1:9001"},
                                                        {"45.1.1.1:443", "127.0.0.1:9002"}}},
                            {"name_table", QJsonObject{{"cdn.velk.test", QJsonArray{"45.1.1.1"}},
                                                       {"far.velk.test", QJsonArray{"45.6.6.6"}},
                                                       {"gone.velk.test", QJsonArray{}}}}});
    const auto deployment = Deployment::fromJson(QJsonDocument(json).toJson(), "test");
    ASSERT_TRUE(deployment);

    // The kind is compared only in rows without a port; in the others it is a filler.
    const struct {
        const char* host;
        std::optional<quint16> port;
        NetError::Kind kind;
    } cases[] = {
        {"api.velk.test", 9001, NetError::Kind::Refused},
        {"cdn.velk.test", 9002, NetError::Kind::Refused},
        {"CDN.velk.test", 9002, NetError::Kind::Refused},
        {"45.1.1.1", 9002, NetError::Kind::Refused},
        {"far.velk.test", std::nullopt, NetError::Kind::Refused},
        {"gone.velk.test", std::nullopt, NetError::Kind::NameLookupFailed},
        {"unknown.velk.test", std::nullopt, NetError::Kind::Refused},
    };
    for (const auto& c : cases) {
        const auto route = routeConnection(*deployment, {c.host, 443});
        if (c.port) {
            ASSERT_TRUE(route) << c.host;
            EXPECT_EQ(*route, (ConnectTarget{"127.0.0.1", *c.port})) << c.host;
        } else {
            ASSERT_FALSE(route) << c.host;
            EXPECT_EQ(route.error().kind, c.kind) << c.host;
        }
    }
}

} // namespace
} // namespace velk
