// The UDP path check in virtual time over the fake network, and its log line.
#include "core/evidence/udp_tunnel_probe.h"
#include "probe_fixture.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

using test_support::drive;
using test_support::requestId;
using Kind = NetError::Kind;

// A STUN server on the fake network: answers every request it is given (per the answer
// rule) after a delay, seeing the client as 198.51.100.7:40000.
struct FakeStun {
    Millis delay = 30;
    // Request number (from 0, over every server) -> whether it is answered.
    std::function<bool(int)> answers = [](int) {
        return true;
    };
    bool wrongId = false;
    int seen = 0;

    // The handler captures this struct by pointer, so the struct must stay in place for as long as
    // the network may call it.
    FakeNetwork::DatagramHandler handler() {
        return [this](const FakeNetwork::SentDatagram& sent) -> QList<FakeNetwork::DatagramReply> {
            // The count goes up before the checks below, so a lost request also uses up a number
            // and a rule such as n != 0 drops exactly the first datagram sent.
            const int n = seen++;
            auto id = requestId(sent.bytes);
            if (!id || !answers(n))
                return {};
            // Flipping every bit of the first id byte leaves an answer that can't match the
            // request it replies to.
            if (wrongId)
                (*id)[0] ^= 0xff;
            // The hex bytes C6, 33, 64 and 07 are 198, 51, 100 and 7, which the tests later read
            // back as text.
            return {{delay, stun::bindingResponse(*id, 0xC6336407, 40000)}};
        };
    }
};

// The order of the members matters: the network needs the scheduler, and the probe needs the
// network, the random source and the servers. Members are destroyed in reverse, so the probe goes
// before everything it was built on.
class UdpTunnelProbeTest : public ::testing::Test {
protected:
    FakeScheduler scheduler;
    FakeNetwork net{scheduler};
    SeededRandom random{42};
    FakeStun stun;
    const QList<UdpTunnelProbe::Server> servers{{"stun.one.test", 19302}, {"stun.two.test", 3478}};
    UdpTunnelProbe probe{net, scheduler, random, servers};

    // The body runs while the members still exist, so timers due within 60 s of virtual time fire
    // before anything they may use is destroyed. That covers the slowest lookup set here, which
    // also takes 60'000 ms.
    ~UdpTunnelProbeTest() override { scheduler.advance(60'000); }

    void SetUp() override {
        // The IPv6 address stands first, so a probe that simply took the first entry would pick
        // the wrong one; the tests expect the IPv4 address.
        net.setLookup("stun.one.test", QStringList{"2001:db8::1", "74.125.250.129"});
        net.setLookup("stun.two.test", QStringList{"162.159.207.0"});
        net.setDatagramHandler(stun.handler());
    }

    UdpProbeResult run() {
        // Runs the probe to its end on the virtual clock. If no result comes, the test is marked
        // failed and a default result is returned, so the caller's checks don't read an empty
        // optional.
        auto result = drive(scheduler, probe.run());
        EXPECT_TRUE(result.has_value());
        return result.value_or(UdpProbeResult{});
    }
};

TEST_F(UdpTunnelProbeTest, AnswerThenBurstFromTheSameServer) {
    const UdpProbeResult r = run();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.server, "stun.one.test:19302");
    EXPECT_EQ(r.mapped, std::optional<QString>("198.51.100.7:40000"));
    EXPECT_EQ(r.mappedIp(), "198.51.100.7");
    EXPECT_EQ(r.burstSent, 20);
    EXPECT_EQ(r.burstAnswered, 20);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_TRUE(r.failures.isEmpty());
    // The single answer, 20 requests 20 ms apart, then the 1.5 s tail.
    EXPECT_EQ(r.elapsed, 30 + 20 * 20 + 1500);

    // Every datagram went to the IPv4 address of the first server, from two fresh sockets:
    // one for the single request, one for the burst, all with distinct ids.
    ASSERT_EQ(net.datagrams().size(), 21);
    // Ids go in as hex text; a repeated id would collapse in the set, and the final size would
    // fall below 21.
    QSet<QString> ids;
    for (const auto& d : net.datagrams()) {
        EXPECT_EQ(d.address, "74.125.250.129");
        EXPECT_EQ(d.port, 19302);
        ids.insert(stun::hex(*requestId(d.bytes)));
    }
    EXPECT_EQ(ids.size(), 21);
    EXPECT_EQ(net.datagrams().first().socket, 1);
    EXPECT_EQ(net.datagrams().last().socket, 2);
    // Datagram 0 is the single request, so 1 and 2 are the first pair within the burst.
    EXPECT_EQ(net.datagrams()[2].at - net.datagrams()[1].at, 20);
    EXPECT_EQ(probe.lastTried().value("stun.one.test"), "74.125.250.129");
}

TEST_F(UdpTunnelProbeTest, BurstLossIsCounted) {
    // The single request and every third burst request are answered.
    stun.answers = [](int n) {
        return n == 0 || n % 3 == 0;
    };
    const UdpProbeResult r = run();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.burstSent, 20);
    EXPECT_EQ(r.burstAnswered, 6); // requests 3, 6, ..., 18 of the burst (n = 3..18)
    EXPECT_TRUE(r.describe(true, {}).startsWith("udp: DEGRADED — a single datagram is answered"));
}

TEST_F(UdpTunnelProbeTest, ALostAnswerMovesOnToTheNextServer) {
    // Request 0 goes to the first server and is lost. Request 1 is the second server's single
    // request, and 2 to 21 are its burst.
    stun.answers = [](int n) {
        return n != 0;
    };
    const UdpProbeResult r = run();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.server, "stun.two.test:3478");
    EXPECT_EQ(r.attempts, 2);
    // The silent first server counts as an attempt, but isn't listed as a failure once a later one
    // answers.
    EXPECT_TRUE(r.failures.isEmpty());
    // The first server's full 3000 ms wait comes on top of a good run: 3000 + 30 + 400 + 1500 =
    // 4930 ms.
    EXPECT_EQ(r.elapsed, 3000 + 30 + 400 + 1500);
}

TEST_F(UdpTunnelProbeTest, AnswerForAnotherTransactionIsIgnored) {
    // Answers do arrive after 30 ms, yet each server is still waited on for its full 3000 ms,
    // which gives the 6000 ms below.
    stun.wrongId = true;
    const UdpProbeResult r = run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failures, QStringList({"stun.one.test:19302→74.125.250.129 no answer",
                                       "stun.two.test:3478→162.159.207.0 no answer"}));
    EXPECT_EQ(r.elapsed, 6000);
    EXPECT_EQ(r.describe(std::nullopt, {}),
              "udp: DEAD — no STUN answer in 6000ms (stun.one.test:19302→74.125.250.129 no "
              "answer, stun.two.test:3478→162.159.207.0 no answer). Whether TCP was carrying was "
              "not measured here, so this says nothing about the member beyond the datagram "
              "path.");
}

TEST_F(UdpTunnelProbeTest, FailuresAreClassified) {
    struct Case {
        const char* name;
        std::function<void(FakeNetwork&)> setup;
        // Expected counts by cause. A server that was sent a datagram but stayed silent raises
        // none of them, so their sum can be less than the two attempts.
        int local, lookup, noV4;
        QStringList failures;
        const char* linePrefix;
    };
    const NetError refused{Kind::Refused, "test mode"};
    const Case cases[] = {
        {"both names fail",
         [](FakeNetwork& n) {
             n.setLookup("stun.one.test", fail(NetError{Kind::NameLookupFailed, "x"}));
             n.setLookup("stun.two.test", fail(NetError{Kind::NameLookupFailed, "x"}));
         },
         0,
         2,
         0,
         {"stun.one.test:19302 lookup NameLookupFailed",
          "stun.two.test:3478 lookup NameLookupFailed"},
         "udp: LIKELY DEAD — every name failed to resolve in 0ms"},
        {"IPv6 only",
         [](FakeNetwork& n) {
             // These lookups succeed, so they count under noV4 and not under lookup.
             n.setLookup("stun.one.test", QStringList{"2001:db8::1"});
             n.setLookup("stun.two.test", QStringList{"2001:db8::2"});
         },
         0,
         0,
         2,
         {"stun.one.test:19302 noV4Target", "stun.two.test:3478 noV4Target"},
         "udp: NOT MEASURED — every name resolved, but to no IPv4 address"},
        {"no socket",
         [](FakeNetwork& n) {
             n.failUdpOpen(NetError{Kind::ConnectFailed, "bind"});
         },
         2,
         0,
         0,
         {"stun.one.test:19302 localSocket ConnectFailed",
          "stun.two.test:3478 localSocket ConnectFailed"},
         "udp: NOT MEASURED — every attempt failed locally in 0ms"},
        {"send refused",
         [refused](FakeNetwork& n) { n.overrideSend(fail(refused)); },
         2,
         0,
         0,
         {"stun.one.test:19302 badTarget Refused", "stun.two.test:3478 badTarget Refused"},
         "udp: NOT MEASURED — every attempt failed locally"},
        {"nothing handed to the socket",
         [](FakeNetwork& n) { n.overrideSend(qint64(0)); },
         2,
         0,
         0,
         {"stun.one.test:19302 localSocket", "stun.two.test:3478 localSocket"},
         "udp: NOT MEASURED — every attempt failed locally"},
        {"one lookup, one no-IPv4",
         [](FakeNetwork& n) {
             n.setLookup("stun.one.test", fail(NetError{Kind::NameLookupFailed, "x"}));
             n.setLookup("stun.two.test", QStringList{"2001:db8::2"});
         },
         0,
         1,
         1,
         {"stun.one.test:19302 lookup NameLookupFailed", "stun.two.test:3478 noV4Target"},
         "udp: NOT MEASURED — no datagram reached the wire in 0ms, for more than one reason "
         "(0 local, 1 lookup, 1 no-IPv4 of 2)"},
        {"one lookup, one silent",
         [](FakeNetwork& n) {
             n.setLookup("stun.one.test", fail(NetError{Kind::NameLookupFailed, "x"}));
             // An empty handler means no replies. The first name fails at once and the second
             // server is waited on for 3000 ms; a single unanswered datagram is enough for the
             // verdict to be DEAD.
             n.setDatagramHandler({});
         },
         0,
         1,
         0,
         {"stun.one.test:19302 lookup NameLookupFailed",
          "stun.two.test:3478→162.159.207.0 no answer"},
         "udp: DEAD — no STUN answer in 3000ms"},
    };
    for (const Case& c : cases) {
        // A new clock and network for each case start the time at zero and keep one case's
        // failures out of the next.
        FakeScheduler s;
        FakeNetwork n(s);
        n.setLookup("stun.one.test", QStringList{"74.125.250.129"});
        n.setLookup("stun.two.test", QStringList{"162.159.207.0"});
        FakeStun answering;
        n.setDatagramHandler(answering.handler());
        // Runs after the working defaults are in place, so a case overrides only what it wants
        // broken.
        c.setup(n);
        UdpTunnelProbe p(n, s, random, servers);
        const auto r = drive(s, p.run());
        ASSERT_TRUE(r) << c.name;
        EXPECT_FALSE(r->ok) << c.name;
        // A server counts as attempted even when no datagram could be sent to it.
        EXPECT_EQ(r->attempts, 2) << c.name;
        EXPECT_EQ(r->localFailures, c.local) << c.name;
        EXPECT_EQ(r->lookupFailures, c.lookup) << c.name;
        EXPECT_EQ(r->noV4Failures, c.noV4) << c.name;
        EXPECT_EQ(r->failures, c.failures) << c.name;
        EXPECT_EQ(r->burstSent, 0) << c.name;
        EXPECT_TRUE(r->describe(true, {}).startsWith(QString::fromUtf8(c.linePrefix)))
            << c.name << ": " << r->describe(true, {}).toStdString();
    }
}

TEST_F(UdpTunnelProbeTest, ALookupThatHangsEndsAtItsDeadline) {
    // The answer is set to come after 60 s of virtual time; the lookup deadline ends the wait
    // first, and the timeout is counted like a failed lookup.
    net.setLookup("stun.one.test", QStringList{"74.125.250.129"}, 60'000);
    const UdpProbeResult r = run();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.server, "stun.two.test:3478");
    EXPECT_EQ(r.lookupFailures, 1);
    EXPECT_EQ(r.elapsed, UdpProbeTiming{}.lookup + 30 + 400 + 1500);
}

TEST_F(UdpTunnelProbeTest, DestroyedMidFlightTouchesNothing) {
    std::optional<UdpProbeResult> out;
    {
        UdpTunnelProbe doomed(net, scheduler, random, servers);
        auto waiting = test_support::captureInto(doomed.run(), out);
        // The first answer comes at 30 ms and the burst fills the next 400 ms, so at 100 ms
        // requests and answers are still under way.
        scheduler.advance(100); // inside the burst
    }
    // Whatever was still scheduled when the probe went away comes due here and must not reach into
    // it.
    scheduler.advance(10'000);
    // The waiting side still gets a result, and it isn't ok even though the first answer had
    // arrived.
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->ok);
}

TEST(UdpProbeResult, DescribesWhatWasMeasured) {
    UdpProbeResult ok;
    ok.ok = true;
    ok.server = "stun.one.test:19302";
    ok.mapped = "45.1.1.1:40000";
    ok.elapsed = 1930;
    ok.attempts = 1;
    const QStringList node{"45.1.1.1", "45.1.1.2"};

    struct Case {
        int sent, answered;
        QStringList nodeAddresses;
        const char* line;
    };
    // The limit lies between 8 of 20 (40%), which still reads as ok, and 7 of 20 (35%), which is
    // DEGRADED. With no burst sent, the burst part is dropped. A leak is reported only if the
    // node's addresses are known, so an empty list gives no warning. Of more than four different
    // addresses, the first four are shown.
    const Case cases[] = {
        {20, 20, node,
         "udp: ok via stun.one.test:19302 in 1930ms, seen as 45.1.1.1:40000, call-rate burst "
         "20/20"},
        {20, 8, node,
         "udp: ok via stun.one.test:19302 in 1930ms, seen as 45.1.1.1:40000, call-rate burst 8/20"},
        {0, 0, node, "udp: ok via stun.one.test:19302 in 1930ms, seen as 45.1.1.1:40000"},
        {20, 7, node,
         "udp: DEGRADED — a single datagram is answered (seen as 45.1.1.1:40000) but only 7 of 20 "
         "survived a call-rate burst via stun.one.test:19302. Web traffic will look fine; a call "
         "cannot connect on this member."},
        {20,
         20,
         {"9.9.9.1", "9.9.9.2", "9.9.9.3", "9.9.9.4", "9.9.9.5"},
         "udp: ok via stun.one.test:19302 in 1930ms, seen as 45.1.1.1:40000, call-rate burst "
         "20/20 ⚠ LEAK: datagrams exit as 45.1.1.1, which is not one of this node's addresses "
         "(9.9.9.1, 9.9.9.2, 9.9.9.3, 9.9.9.4) — they are going around the tunnel, not through "
         "it"},
        // A repeated entry address is shown once and leaves room for the next one.
        {20,
         20,
         {"9.9.9.1", "9.9.9.1", "9.9.9.2", "9.9.9.1", "9.9.9.3", "9.9.9.4"},
         "udp: ok via stun.one.test:19302 in 1930ms, seen as 45.1.1.1:40000, call-rate burst "
         "20/20 ⚠ LEAK: datagrams exit as 45.1.1.1, which is not one of this node's addresses "
         "(9.9.9.1, 9.9.9.2, 9.9.9.3, 9.9.9.4) — they are going around the tunnel, not through "
         "it"},
        {20,
         20,
         {},
         "udp: ok via stun.one.test:19302 in 1930ms, seen as 45.1.1.1:40000, call-rate burst "
         "20/20"},
    };
    for (const Case& c : cases) {
        UdpProbeResult r = ok;
        r.burstSent = c.sent;
        r.burstAnswered = c.answered;
        EXPECT_EQ(r.describe(std::nullopt, c.nodeAddresses), QString::fromUtf8(c.line));
    }

    UdpProbeResult dead;
    dead.attempts = 2;
    dead.elapsed = 6000;
    dead.failures = {"a:1→1.1.1.1 no answer", "b:2→2.2.2.2 no answer"};
    // Both readings share this text; only the closing sentences depend on whether TCP was
    // carrying.
    const QString head =
        "udp: DEAD — no STUN answer in 6000ms (a:1→1.1.1.1 no answer, b:2→2.2.2.2 no answer). ";
    EXPECT_EQ(dead.describe(true, {}),
              head + "TCP is carrying; datagrams are not. DNS-over-UDP, QUIC and call media "
                     "(Telegram, WebRTC) cannot work on this member.");
    EXPECT_EQ(dead.describe(false, {}),
              head + "TCP was not carrying on this member either, so this is not specific to "
                     "datagrams — the member is dead end to end and the call-media reading adds "
                     "nothing.");
}

} // namespace
} // namespace velk
