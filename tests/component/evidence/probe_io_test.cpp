// The probes through the real network seam in test mode, against fake-backend's probe
// endpoints and its STUN responder on loopback, in real time with short waits.
#include "core/async/qt_scheduler.h"
#include "core/async/random.h"
#include "core/evidence/payload_check.h"
#include "core/evidence/udp_tunnel_probe.h"
#include "core/log/connect_log.h"
#include "core/net/qt_network.h"
#include "core/state/dial_flags.h"
#include "core/state/probe_state.h"
#include "loopback_backends.h"
#include "probe_routes.h"
#include "stun_responder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test_support::FakeBackend;
using test_support::runToEnd;
using test_support::StunResponder;
using test_support::TestCa;
using Kind = NetError::Kind;
namespace probe_routes = test_support::probe_routes;

FakeBackend::Options tlsFor(const TestCa& ca) {
    // The certificate names the payload hosts, never an address: a pinned connection must
    // still check the host name.
    const auto issued = ca.issueServer({"speed.velk.test", "pinned.velk.test"});
    FakeBackend::Options o;
    o.certificatePem = issued.certificatePem;
    o.privateKeyPem = issued.privateKeyPem;
    return o;
}

// Holds one TLS server for the payload probes and two STUN responders, all on loopback. The tests
// share the probe state, the meter and the log with the code under test and read the outcome from
// them.
class ProbeIo : public ::testing::Test {
protected:
    static inline const TestCa ca;
    QtScheduler scheduler;
    FakeBackend payloadHost{tlsFor(ca)};
    StunResponder stunOne;
    StunResponder stunTwo;
    // Empty until SetUp knows the ports. Declared before net, so it outlives the seam built from
    // it.
    std::optional<Deployment> deployment;
    std::unique_ptr<QtNetworkSeam> net;
    ProbeState probe;
    ProbeRxMeter meter;
    DialFlags flags;
    ConnectLog log{scheduler, flags};
    SecureRandom random;
    const UdpTunnelProbe::Timing shortWaits{500, 800, 400};

    // The servers have to listen first, because their port numbers go into the connect map, and
    // the seam comes last because it needs the finished deployment.
    void SetUp() override {
        ASSERT_EQ(payloadHost.start(), std::nullopt);
        ASSERT_EQ(stunOne.start(), std::nullopt);
        ASSERT_EQ(stunTwo.start(), std::nullopt);
        probe_routes::serveProbeRoutes(payloadHost);

        auto base = Deployment::compiledIn();
        ASSERT_TRUE(base);
        // Starts from the compiled-in settings and sets the "test" object alone, so the other
        // values are the ones the program is built with.
        QJsonObject json = base->json();
        const QString payload = QStringLiteral("127.0.0.1:%1").arg(payloadHost.port());
        // Public-looking destinations on the left, loopback ports on the right. The payload host
        // and the pinned address lead to the same server, so one set of recorded requests covers
        // both routes.
        const QJsonObject map{
            {"speed.velk.test:443", payload},
            {"45.9.9.1:443", payload},
            {"74.125.250.129:19302", QStringLiteral("127.0.0.1:%1").arg(stunOne.port())},
            {"162.159.207.0:3478", QStringLiteral("127.0.0.1:%1").arg(stunTwo.port())},
        };
        // An empty array makes a name known but without an address, which is a lookup failure. A
        // name that is missing altogether is refused instead. The second STUN host lists an IPv6
        // address first, and the map has no entry for it.
        const QJsonObject names{
            {"stun.one.test", QJsonArray{"74.125.250.129"}},
            {"stun.two.test", QJsonArray{"2001:db8::7", "162.159.207.0"}},
            {"pinned.velk.test", QJsonArray{}},
            {"other.velk.test", QJsonArray{}},
        };
        json.insert("test",
                    QJsonObject{{"connect_map", map},
                                {"name_table", names},
                                {"extra_ca_pem", QString::fromStdString(ca.certificatePem())}});
        auto d = Deployment::fromJson(QJsonDocument(json).toJson(), "probe test deployment");
        ASSERT_TRUE(d) << d.error().toStdString();
        deployment = std::move(*d);
        net = std::make_unique<QtNetworkSeam>(scheduler, *deployment);
    }

    // The lambda copies the host and the pinned list, so it does not depend on the arguments of
    // this call. Two objects made here write to the same probe state, so payloadFailReason belongs
    // to the latest run.
    PayloadChecks checks(QString host, QStringList pinned = {}) {
        return PayloadChecks({*net, scheduler, probe, meter, log, [host, pinned] {
                                  return PayloadTargets{host, pinned};
                              }});
    }

    // Runs one probe with the short waits. A run that does not end is recorded as a failure and
    // gives a default result. ASSERT_TRUE cannot be used here, because it needs a function that
    // returns void.
    UdpProbeResult udpRun(QList<UdpTunnelProbe::Server> servers) {
        UdpTunnelProbe udp(*net, scheduler, random, std::move(servers), shortWaits);
        auto result = runToEnd(udp.run());
        EXPECT_TRUE(result);
        return result.value_or(UdpProbeResult{});
    }
};

TEST_F(ProbeIo, LookupsAnswerOnlyFromTheNameTable) {
    // A row without addresses expects an error, and kind matters for those rows alone.
    const struct {
        const char* host;
        std::optional<QStringList> addresses;
        Kind kind;
    } cases[] = {
        {"stun.two.test", QStringList{"2001:db8::7", "162.159.207.0"}, Kind::Refused},
        {"STUN.ONE.TEST", QStringList{"74.125.250.129"}, Kind::Refused},
        {"198.51.100.4", QStringList{"198.51.100.4"}, Kind::Refused},
        {"pinned.velk.test", std::nullopt, Kind::NameLookupFailed},
        {"example.com", std::nullopt, Kind::Refused}, // not in the table: never the resolver
    };
    // The rows also show that a name matches whatever its case, and that a literal address is its
    // own answer without being in the table.
    for (const auto& c : cases) {
        const auto r = runToEnd(net->resolve(c.host, 1000));
        ASSERT_TRUE(r) << c.host;
        if (c.addresses) {
            ASSERT_TRUE(*r) << c.host;
            EXPECT_EQ(**r, *c.addresses) << c.host;
        } else {
            ASSERT_FALSE(*r) << c.host;
            EXPECT_EQ(r->error().kind, c.kind) << c.host;
        }
    }
    // Still zero after all five rows: not even the unknown name reached the system resolver.
    EXPECT_EQ(net->resolverLookups(), 0u);
}

TEST_F(ProbeIo, ADatagramToAnUnmappedDestinationIsRefusedBeforeItIsSent) {
    auto socket = net->openUdp();
    ASSERT_TRUE(socket);
    const QByteArray request = stun::bindingRequest(stun::txnId(random));
    const auto refused = (*socket)->send(request, "198.51.100.77", 3478);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Refused);
    // The mapped port of a server is no loophole for another port of the same address.
    EXPECT_FALSE((*socket)->send(request, "74.125.250.129", 3478));
    // Neither refused send may have counted as a datagram. This has to be read before the
    // permitted one below.
    EXPECT_EQ(net->datagramsSent(), 0u);

    const auto sent = (*socket)->send(request, "74.125.250.129", 19302);
    ASSERT_TRUE(sent);
    // A STUN header is 20 bytes long, so the request carries no attributes.
    EXPECT_EQ(*sent, 20);
    EXPECT_EQ(net->datagramsSent(), 1u);
    const auto answer = runToEnd((*socket)->receive(2000));
    // Three layers: the wait ended, it ended without an error, and a datagram came rather than
    // nothing.
    ASSERT_TRUE(answer && *answer && **answer);
    EXPECT_EQ(stunOne.requests(), 1);
}

// Takes both checks through a good run, looks at the requests and the byte count, then spoils each
// answer in turn.
TEST_F(ProbeIo, PayloadDownloadAndUpload) {
    PayloadChecks payload = checks("speed.velk.test");
    // Spread over a few tens of milliseconds, so that the read has a rate to record.
    probe_routes::serveDownload(payloadHost, {200, 1'000'000, std::nullopt, std::nullopt});
    // No address is given, so the host goes through the normal lookup and connect map instead of
    // being pinned.
    EXPECT_EQ(runToEnd(payload.payloadArrivesVia(std::nullopt)), std::optional<bool>(true));
    EXPECT_GT(probe.current.lastPayloadRate, 0);
    EXPECT_EQ(probe.payloadFailReason, "");
    EXPECT_EQ(runToEnd(payload.uploadPayloadArrives()), std::optional<bool>(true));

    const auto requests = payloadHost.requests();
    // One request for each check, so neither was repeated. The copy is taken before the failing
    // runs add their own.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, probe_routes::kSpeedDown);
    EXPECT_EQ(requests[0].query, "bytes=65536");
    EXPECT_EQ(requests[0].headers.at("host"), "speed.velk.test");
    EXPECT_EQ(requests[1].path, probe_routes::kSpeedUp);
    EXPECT_EQ(requests[1].body, std::string(16'384, 'A'));
    EXPECT_EQ(requests[1].headers.at("content-length"), "16384");
    // The meter is charged for the upload as well as for the download, so it must hold the sum
    // after one of each.
    EXPECT_EQ(meter.total(), ProbeRxMeter::kPayloadDownloadBytes + ProbeRxMeter::kUploadCheckBytes);

    // A server that confirms the wrong count, and one that cuts the stream short.
    probe_routes::serveUpload(payloadHost, {200, "2", 16'383});
    EXPECT_EQ(runToEnd(payload.uploadPayloadArrives()), std::optional<bool>(false));
    // Stops at 50000 bytes. The expected message names 58982 as the amount needed, which is nine
    // tenths of the 65536 requested (58982.4, rounded down).
    probe_routes::serveDownload(payloadHost, {200, 0, std::nullopt, 50'000});
    EXPECT_EQ(runToEnd(payload.payloadArrivesVia(std::nullopt)), std::optional<bool>(false));
    EXPECT_TRUE(probe.payloadFailReason.startsWith("stream ended early at 50000/58982 B in "))
        << probe.payloadFailReason.toStdString();
}

TEST_F(ProbeIo, TheUnresolvableHostIsRetriedPinnedWithItsOwnCertificateName) {
    PayloadChecks payload = checks("pinned.velk.test", {"45.9.9.1"});
    EXPECT_EQ(runToEnd(payload.payloadArrives()), std::optional<bool>(true));
    EXPECT_TRUE(log.dump().contains("probe: the payload host would not resolve — retrying it "
                                    "pinned to 45.9.9.1, which needs no resolver"));
    const auto requests = payloadHost.requests();
    ASSERT_EQ(requests.size(), 1u); // the first attempt never left the machine
    // The connection went to an address, yet the request must still name the host.
    EXPECT_EQ(requests[0].headers.at("host"), "pinned.velk.test");

    // A host the certificate does not name fails TLS even on the right address.
    PayloadChecks other = checks("other.velk.test", {"45.9.9.1"});
    EXPECT_EQ(runToEnd(other.payloadArrives()), std::optional<bool>(false));
    EXPECT_TRUE(probe.payloadFailReason.startsWith("TLS handshake failed after "))
        << probe.payloadFailReason.toStdString();
}

TEST_F(ProbeIo, UdpProbeAgainstTheLoopbackResponderWithLoss) {
    // Every other request lost: the single one gets through, half of the burst does.
    stunOne.setScript({"203.0.113.9", 40000, 2, 1, 0, 0, StunResponder::Malformed::None});
    const UdpProbeResult r = udpRun({{"stun.one.test", 19302}, {"stun.two.test", 3478}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.server, "stun.one.test:19302");
    // This is the address the script makes the responder claim, which shows that the probe reads
    // the answer and not its own socket.
    EXPECT_EQ(r.mapped, std::optional<QString>("203.0.113.9:40000"));
    // Request 1 is the single one and is answered. Requests 2 to 21 are the burst, and losing
    // every other one leaves 10 of 20.
    EXPECT_EQ(r.burstSent, 20);
    EXPECT_EQ(r.burstAnswered, 10);
    // One single request and 20 in the burst. The second server is not needed, because the first
    // one answered.
    EXPECT_EQ(stunOne.requests(), 21);
    EXPECT_TRUE(
        r.describe(true, {"203.0.113.9"}).startsWith("udp: ok via stun.one.test:19302 in "));
    EXPECT_TRUE(r.describe(true, {"203.0.113.9"}).endsWith("call-rate burst 10/20"));
}

TEST_F(ProbeIo, UdpProbeMovesOnWhenTheFirstAnswerIsLost) {
    stunOne.setScript({"203.0.113.9", 40000, 0, 0, 1, 0, StunResponder::Malformed::None});
    // An empty script answers every request and reports the address the datagram really came from.
    stunTwo.setScript({});
    const UdpProbeResult r = udpRun({{"stun.one.test", 19302}, {"stun.two.test", 3478}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.server, "stun.two.test:3478");
    // One attempt on each server: the lost answer sends the probe to the next server rather than
    // back to the same one.
    EXPECT_EQ(r.attempts, 2);
    EXPECT_EQ(r.burstAnswered, 20);
    // Seen from loopback: the socket is bound there in test mode.
    EXPECT_EQ(r.mappedIp(), "127.0.0.1");
}

TEST_F(ProbeIo, MalformedAnswersCountAsNoAnswer) {
    stunOne.setScript({"203.0.113.9", 40000, 0, 0, 0, 0, StunResponder::Malformed::Truncated});
    // This answer has the right form but belongs to another request, so accepting it would credit
    // the server with a reply it never gave.
    stunTwo.setScript(
        {"203.0.113.9", 40000, 0, 0, 0, 0, StunResponder::Malformed::WrongTransaction});
    const UdpProbeResult r =
        udpRun({{"stun.one.test", 19302}, {"stun.two.test", 3478}, {"unlisted.test", 3478}});
    EXPECT_FALSE(r.ok);
    // Bad answers read the same as silence. The address after the arrow is the one tried: for the
    // second host that is its IPv4 address, although the IPv6 one is listed first.
    EXPECT_EQ(r.failures, QStringList({"stun.one.test:19302→74.125.250.129 no answer",
                                       "stun.two.test:3478→162.159.207.0 no answer",
                                       "unlisted.test:3478 lookup Refused"}));
    // Just the unlisted name counts here. The other two were resolved and then gave no usable
    // answer.
    EXPECT_EQ(r.lookupFailures, 1);
    EXPECT_TRUE(r.describe(false, {}).startsWith("udp: DEAD — no STUN answer in "));
}

} // namespace
} // namespace velk

namespace velk {
namespace {

// Outside test mode the seam asks the system resolver and binds the wildcard address;
// only loopback is touched here.
TEST(ProbeIoProduction, LookupAndDatagramsOutsideTestMode) {
    QtScheduler scheduler;
    QJsonObject json = Deployment::compiledIn()->json();
    // Test mode hangs on this object. Without it no name table or connect map applies.
    json.remove("test");
    const auto deployment = Deployment::fromJson(QJsonDocument(json).toJson(), "production");
    ASSERT_TRUE(deployment);
    QtNetworkSeam net(scheduler, *deployment);

    const auto localhost = runToEnd(net.resolve("localhost", 2000));
    ASSERT_TRUE(localhost && *localhost);
    // Which loopback family "localhost" gives depends on the machine, so either will do.
    EXPECT_TRUE((*localhost)->contains("127.0.0.1") || (*localhost)->contains("::1"));
    // The counterpart of the zero in the test-mode lookups: here the system resolver was really
    // asked.
    EXPECT_EQ(net.resolverLookups(), 1u);

    // Reached at its own address and port, since no map redirects anything here.
    StunResponder responder;
    ASSERT_EQ(responder.start(), std::nullopt);
    responder.setScript({"198.51.100.3", 5000, 0, 0, 0, 0, StunResponder::Malformed::None});
    SecureRandom random;
    UdpTunnelProbe udp(net, scheduler, random, {{"127.0.0.1", responder.port()}},
                       UdpProbeTiming{500, 800, 300});
    const auto r = runToEnd(udp.run());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->mapped, std::optional<QString>("198.51.100.3:5000"));
    EXPECT_EQ(r->burstAnswered, 20);
    // One single request plus the burst of 20, with no loss scripted.
    EXPECT_EQ(net.datagramsSent(), 21u);
}

} // namespace
} // namespace velk
