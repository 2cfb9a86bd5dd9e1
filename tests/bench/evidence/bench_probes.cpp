// The tunnel probe's cost and the payload check's rate reading, through the real network
// seam against fake-backend on loopback.
//   BM_ProbeCycle/0: a throttled cycle (the two generate-204 fetches, one over TLS);
//   BM_ProbeCycle/1: a cycle that also downloads the 64 KiB payload over TLS.
// The health monitor runs one cycle every 3 s and the payload at most every 15 s, so the
// share of a core is about (4 x throttled + 1 x payload) / 5 / 3 s, using the CPU column.
//   BM_PayloadRate/<bytes per second>: the rate the check measures against a server
// throttled to a known rate (counters set_Bps, measured_Bps, measured_over_set).
#include "core/async/qt_scheduler.h"
#include "core/async/tasks.h"
#include "core/evidence/payload_check.h"
#include "core/evidence/probe_ports.h"
#include "core/evidence/tunnel_probe.h"
#include "core/evidence/udp_tunnel_probe.h"
#include "core/log/connect_log.h"
#include "core/net/qt_network.h"
#include "core/state/dial_flags.h"
#include "core/state/dial_record.h"
#include "core/state/probe_state.h"
#include "loopback_backends.h"
#include "probe_routes.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace velk;
using velk::test_support::FakeBackend;
namespace probe_routes = velk::test_support::probe_routes;

// Being noreturn, it lets callers use a result straight after the check that calls it. It aborts,
// so no destructors run on the way out.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_probes: %s\n", what.c_str());
    std::abort();
}

// Collaborators that answer at once and record nothing.
struct QuietPorts final : ProbeSelection, ProbePassiveEvidence, ProbeReports, ProbeConfig {
    // These answers are constants, so each cycle sees the same node, transport and entry, and no
    // cycle differs from the one before because of its selection.
    std::optional<QString> currentNode() const override { return QStringLiteral("hk-1"); }
    QString activeTransport() const override { return QStringLiteral("reality"); }
    QString activeEntryAddress() const override { return QStringLiteral("45.1.1.1"); }
    QStringList entryPool() const override { return {QStringLiteral("45.1.1.1")}; }
    bool chainHasUntriedMember() const override { return false; }
    bool cdnFrontInUse() const override { return false; }
    bool crossTransportGroupActive() const override { return false; }
    bool reservedTierDial() const override { return false; }
    void rememberGoodTransport() override {}
    void resetChainAfterProof() override {}
    void rememberReservedTierProven() override {}
    // The coroutine ports return without awaiting anything, so a cycle that awaits them does not
    // wait on a timer or the network here.
    QCoro::Task<void> learnFromEngineLog() override { co_return; }
    QSet<QString> liveEngineDeadIps() override { return {}; }
    QCoro::Task<void> checkIpv6Escape() override { co_return; }
    QCoro::Task<void> reportForeignTunnelAndRoute() override { co_return; }
    void noteEgress(const QString&) override {}
    QCoro::Task<bool> reportTransportSuccess(TransportSuccess) override { co_return true; }
    void queueBlockReport(const QString&, const QString&) override {}
    // The hosts match keys of the connect_map that Loopback builds, each with its scheme's default
    // port: 443 for https and 80 for http. A host changed here has to change there too.
    ProbeSettings settings() const override {
        return {QStringLiteral("https://1.1.1.1/generate_204"),
                QStringLiteral("http://cp.cdn.test/generate_204"),
                true,
                std::nullopt,
                QStringLiteral("speed.velk.test"),
                {}};
    }
    QCoro::Task<bool> refresh(Millis) override { co_return true; }
    ConfigRefreshNote refreshNote() const override { return {}; }
};

// Returns a default result at once, so the UDP path adds no network time to the cycle.
struct NoUdp final : UdpPathProbe {
    QCoro::Task<UdpProbeResult> run() override { co_return UdpProbeResult{}; }
};

// fake-backend over HTTPS for the address target and the payload host, and over plain
// HTTP for the named target, behind a test deployment.
struct Loopback {
    // Must stay declared before tls: members are initialised in declaration order, and the
    // initialiser of tls asks this CA for its certificate.
    velk::test_support::TestCa ca;
    FakeBackend tls;
    FakeBackend plain;
    std::optional<Deployment> deployment;

    Loopback()
        : tls([this] {
            // The certificate covers the payload host by name and the first probe target by IP
            // address, because TLS checks it against the host in the URL and that target's URL
            // holds a bare address.
            const auto issued = ca.issueServer({"speed.velk.test"}, {"1.1.1.1"});
            FakeBackend::Options o;
            o.certificatePem = issued.certificatePem;
            o.privateKeyPem = issued.privateKeyPem;
            return o;
        }()) {
        // Both servers have to be running before the connect_map is built below, since it contains
        // the ports they listen on.
        for (FakeBackend* b : {&tls, &plain}) {
            if (auto error = b->start())
                die(*error);
            probe_routes::serveProbeRoutes(*b);
        }
        auto base = Deployment::compiledIn();
        if (!base)
            die(base.error().toStdString());
        // The test section is added to a JSON copy of the compiled-in deployment, and the result
        // is parsed again by Deployment::fromJson, so everything outside that section keeps its
        // compiled-in value.
        QJsonObject json = base->json();
        // One TLS backend serves both the address target and the payload host, so two map entries
        // share this port.
        const QString tlsPort = QStringLiteral("127.0.0.1:%1").arg(tls.port());
        json.insert("test",
                    QJsonObject{{"connect_map",
                                 QJsonObject{{"1.1.1.1:443", tlsPort},
                                             {"speed.velk.test:443", tlsPort},
                                             {"cp.cdn.test:80",
                                              QStringLiteral("127.0.0.1:%1").arg(plain.port())}}},
                                {"extra_ca_pem", QString::fromStdString(ca.certificatePem())}});
        auto d = Deployment::fromJson(QJsonDocument(json).toJson(), "bench deployment");
        if (!d)
            die(d.error().toStdString());
        // Filled last, which is why it is an optional. The benchmarks dereference it unchecked:
        // every failure above ends in die, so a finished Loopback has a value.
        deployment = std::move(*d);
    }
};

// Built on the first call, which comes from a benchmark body and so after main has created the
// QCoreApplication. Later callers get the same backends, including any route another benchmark has
// changed.
Loopback& loopback() {
    static Loopback instance;
    return instance;
}

// One probe state is given to both PayloadChecks and TunnelProbe, and the loop steers the cycle by
// writing the payload proof time into it before each run.
void BM_ProbeCycle(benchmark::State& state) {
    const bool withPayload = state.range(0) == 1;
    QtScheduler scheduler;
    QtNetworkSeam net(scheduler, *loopback().deployment);
    ProbeState probe;
    ProbeRxMeter meter;
    DialRecord dial;
    DialFlags flags;
    ConnectLog log(scheduler, flags);
    QuietPorts ports;
    NoUdp udp;
    PayloadChecks payload({net, scheduler, probe, meter, log, [] {
                               return PayloadTargets{QStringLiteral("speed.velk.test"), {}};
                           }});
    // ports is passed four times because the one QuietPorts object implements all four interfaces.
    TunnelProbe tunnel(
        {scheduler, net, probe, meter, dial, log, payload, udp, ports, ports, ports, ports});
    // Makes the dial look one minute old (60,000 ms), so the cycles do not run as if the tunnel
    // had just come up.
    probe.dialedAt = scheduler.now() - 60'000;
    for (auto _ : state) {
        // The throttled cycle stands on a fresh proof; the payload cycle has none.
        probe.current.payloadProvenAt =
            withPayload ? std::nullopt : std::optional<Millis>(scheduler.now());
        // The result has two levels: an empty optional means the coroutine did not end, and false
        // inside it means the probe failed. Either one aborts with the log, since the time of a
        // failed cycle says nothing about a good one.
        const auto verdict = velk::test_support::runToEnd(tunnel.tunnelProbe());
        if (!verdict || !*verdict)
            die("a probe cycle failed: " + log.dump().toStdString());
    }
    state.SetLabel(withPayload ? "204s + 64 KiB payload" : "204s only (throttled)");
}
BENCHMARK(BM_ProbeCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Averages the rate the payload check reports over all iterations and sets it against the rate the
// server was told to keep.
void BM_PayloadRate(benchmark::State& state) {
    const auto rate = static_cast<std::size_t>(state.range(0));
    // This replaces the download route on the shared TLS backend. The call after the loop puts the
    // default route back, so that whatever runs next does not download at this rate.
    probe_routes::serveDownload(loopback().tls, {200, rate, std::nullopt, std::nullopt});
    QtScheduler scheduler;
    QtNetworkSeam net(scheduler, *loopback().deployment);
    ProbeState probe;
    ProbeRxMeter meter;
    DialFlags flags;
    ConnectLog log(scheduler, flags);
    PayloadChecks payload({net, scheduler, probe, meter, log, [] {
                               return PayloadTargets{QStringLiteral("speed.velk.test"), {}};
                           }});
    double sum = 0;
    int runs = 0;
    for (auto _ : state) {
        // The wanted figure is the rate that the check leaves in the probe state. It is added up
        // straight after each run, before the next run can replace it.
        const auto arrived = velk::test_support::runToEnd(payload.payloadArrivesVia(std::nullopt));
        if (!arrived)
            die("the payload check did not end");
        sum += probe.current.lastPayloadRate;
        ++runs;
    }
    probe_routes::serveDownload(loopback().tls);
    // With no completed runs the mean is 0 instead of a division by zero.
    const double measured = runs ? sum / runs : 0;
    state.counters["set_Bps"] = double(rate);
    state.counters["measured_Bps"] = measured;
    // 1.0 means the check measured exactly the set rate; 131072 measured against 262144 set gives
    // 0.5.
    state.counters["measured_over_set"] = measured / double(rate);
}
// The run count is fixed at three because a throttled download takes as long as its rate dictates.
// Real time is used since most of that is waiting, which CPU time would not show.
BENCHMARK(BM_PayloadRate)
    ->Arg(128 * 1024)
    ->Arg(256 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(4 * 1024 * 1024)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

// Written out instead of BENCHMARK_MAIN because the Qt scheduler and network need a
// QCoreApplication that outlives every benchmark run.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so anything left over is a mistake and ends
    // the program before a benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
