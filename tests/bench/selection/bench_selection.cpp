// Endpoint selection hot paths: link resolution on a large configuration with a half-full
// bench, and the TCP connect race on the fake network and on loopback sockets.
#include "core/app_context.h"
#include "core/async/fake_scheduler.h"
#include "core/async/qt_scheduler.h"
#include "core/net/fake_network.h"
#include "core/net/qt_network.h"
#include "core/platform/locale_provider.h"
#include "core/selection/selection.h"
#include "core/state/bench_state.h"
#include "core/state/device_session_state.h"
#include "core/state/dial_record.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

namespace velk {
namespace {

// Only the host varies between servers; port, credentials and transport settings stay the same, so
// differences between links come from the address alone.
QString link(const QString& host) {
    return QStringLiteral("vless://11111111-2222-4333-8444-555555555555@%1:8443?encryption=none&"
                          "security=reality&sni=www.example.com&fp=chrome&pbk=Xk3vYqL8mN2pR7sT1uW4z"
                          "A6bC9dE0fG5hJ2kM8nP3qQ&sid=6ba85179&type=tcp#n")
        .arg(host);
}

QString addressOf(int server, int index) {
    return QStringLiteral("45.%1.%2.%3").arg(10 + server / 200).arg(server % 200).arg(index + 1);
}

// servers x addresses, every transport configured.
QByteArray largeDocument(int servers, int addresses) {
    QJsonArray list;
    QJsonObject entries;
    for (int s = 0; s < servers; ++s) {
        const QString id = QStringLiteral("s-%1").arg(s);
        // The link carries address 0, which is also the first entry of that server's list under
        // entry_ips; 200 servers with 8 addresses give 200 links and 1,600 entries.
        list.append(QJsonObject{{"id", id}, {"link", link(addressOf(s, 0))}});
        QJsonArray ips;
        for (int a = 0; a < addresses; ++a)
            ips.append(addressOf(s, a));
        entries.insert(id, ips);
    }
    QJsonObject doc{
        {"servers", list},
        {"entry_ips", entries},
        {"hysteria2", QJsonObject{{"server", "45.30.0.1"}, {"password", "hy2-pass-1234"}}},
        {"cdn_fallback_link",
         "vless://u@origin.velkvpn-cdn.com:443?security=tls&type=ws&path=%2Fvelk#c"},
        {"utls_fp_pool", QJsonArray{"chrome", "firefox"}}};
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}

// A context on a fake clock and fake network, with its configuration already requested and a
// Selection built on it. The context takes ownership of the scheduler and network, so the two raw
// pointers are good only as long as ctx lives. sel is declared after ctx and is therefore
// destroyed before it.
struct World {
    FakeScheduler* scheduler = nullptr;
    FakeNetwork* network = nullptr;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<Selection> sel;

    explicit World(QByteArray document) {
        AppContext::Parts parts;
        auto s = std::make_unique<FakeScheduler>();
        // The raw pointer has to be taken before the move below empties s; the network is handled
        // the same way.
        scheduler = s.get();
        parts.scheduler = std::move(s);
        // Fixed seeds make both random sources start alike in every World, so runs can be
        // compared.
        parts.secureRandom = std::make_unique<SeededRandom>(1);
        parts.seededRandom = std::make_unique<SeededRandom>(2);
        parts.preferences = std::make_unique<MemoryPreferences>();
        parts.locale =
            std::make_unique<FixedLocaleProvider>(QStringLiteral("en_US"), QStringList{});
        parts.deployment = *Deployment::compiledIn();
        parts.package = PackageInfo::current();
        auto n = std::make_unique<FakeNetwork>(*scheduler);
        network = n.get();
        parts.network = std::move(n);
        ctx = std::make_unique<AppContext>(std::move(parts));
        // Has to be in place before the fetch below. The document is captured by value because the
        // handler stays in use after the constructor's parameter is gone.
        network->setHandler(
            [document](const HttpRequest&) { return FakeNetwork::Reply::ok(document); });
        AppContext& c = *ctx;
        sel = std::make_unique<Selection>(
            SelectionDeps{c.scheduler(), c.seededRandom(), c.preferences(), c.deployment(),
                          c.connectLog(), c.remoteConfig(), c.deviceSession(), c.dialRecord(),
                          c.bench(), c.transportMemory(), c.chain(), c.entryRotator(), c.portTier(),
                          c.probe(), c.engineEvidence(), c.routeNotes(), c.groupTrace(),
                          &c.network(),
                          [&c] {
                              return c.settingsOrNull();
                          }},
            SelectionSeams{});
        bool fetched = false;
        // The lambda captures nothing and takes its state as parameters: captures live in the
        // lambda object, not in the coroutine's frame, and would not be kept for it across a
        // suspension.
        auto fetch = [](RemoteConfigService& rc, bool& done) -> QCoro::Task<void> {
            co_await rc.fetch();
            done = true;
        };
        // A QCoro task starts when called and runs to its first suspension; runDue() then carries
        // out the work that is due on the fake scheduler.
        fetch(c.remoteConfig(), fetched);
        scheduler->runDue();
    }
};

// Lets a plain loop wait for a coroutine by polling a flag. done is set last, so out is complete
// once it reads true; both must outlive the task.
QCoro::Task<void> into(QCoro::Task<QString> task, QString& out, bool& done) {
    out = co_await std::move(task);
    done = true;
}

// 200 servers x 8 addresses x 7 transports, half of every pool benched.
void BM_ResolveLink(benchmark::State& state) {
    World w(largeDocument(200, 8));
    w.ctx->deviceSession().deviceUuid = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // Benches the even indices 0, 2, 4 and 6 of each server's 8 addresses, for an hour of the fake
    // wall clock. Index 0 is the address in the server's own link, so that one is benched too.
    for (int s = 0; s < 200; ++s)
        for (int a = 0; a < 4; ++a)
            w.ctx->bench().penalties.penalizedIps.insert(
                addressOf(s, a * 2), {"", w.scheduler->wallNow() + 3'600'000, "engine"});
    std::vector<double> micros;
    int next = 0;
    for (auto _ : state) {
        // Dials in quick succession after failed refreshes wait for no configuration fetch.
        w.ctx->dialRecord().configFetchedForDial = true;
        // Set again for each iteration, so that every resolution starts from the same state
        // whatever the one before left behind.
        w.ctx->dialRecord().configFailStreak = 2;
        w.ctx->dialRecord().credentialDialsWithoutTraffic = 0;
        const QString id = QStringLiteral("s-%1").arg(next++ % 200);
        QString out;
        bool done = false;
        // Timed by hand because the percentiles need single samples, and so that the resets above
        // stay out of them.
        const auto start = std::chrono::steady_clock::now();
        into(w.sel->resolution().resolveLink(id), out, done);
        while (!done)
            w.scheduler->runDue();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        benchmark::DoNotOptimize(out);
    }
    // Sorted, the samples give percentiles by index: of 1,000, p50 is number 500 and p99 number
    // 990, counted from 0. A single sample serves as both.
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_ResolveLink)->Unit(benchmark::kMicrosecond);

// Drops the winner, since only the end of the race matters here.
QCoro::Task<void> raceInto(QCoro::Task<std::optional<QString>> task, bool& done) {
    co_await std::move(task);
    done = true;
}

// Every connect hangs: the race ends at its 4 s budget whatever the count.
void BM_ConnectRaceFake(benchmark::State& state) {
    const int servers = int(state.range(0));
    World w(largeDocument(servers, 2));
    for (int s = 0; s < servers; ++s)
        for (int a = 0; a < 2; ++a)
            w.network->addTcpReply({addressOf(s, a), 443}, {FakeNetwork::kNever, std::nullopt});
    Millis virtualMs = 0;
    for (auto _ : state) {
        bool done = false;
        const Millis start = w.scheduler->now();
        raceInto(w.sel->bestServer().pickBestNodeId(), done);
        // The clock moves in steps of 100 ms, so virtual_ms is rounded up to the next step: a race
        // ending at 4,050 ms would read 4,100.
        while (!done)
            w.scheduler->advance(100);
        // Read before the clock is moved on for the losers, which would otherwise add 10,000 ms.
        virtualMs = w.scheduler->now() - start;
        w.scheduler->advance(10'000); // let the losing probes run out
    }
    state.counters["virtual_ms"] = double(virtualMs);
}
BENCHMARK(BM_ConnectRaceFake)->Arg(5)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond);

// The real seam on loopback: every server's address maps to one local listener.
void BM_ConnectRaceLoopback(benchmark::State& state) {
    const int servers = int(state.range(0));
    // One listener per 25 servers: the kernel's accept backlog of one listener would drop
    // the SYNs of a larger burst and measure its retransmit timer instead.
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    // The extra listener covers a last group of fewer than 25: 40 servers get two listeners, and
    // server 39 uses index 1.
    for (int i = 0; i <= servers / 25; ++i) {
        listeners.push_back(std::make_unique<QTcpServer>());
        listeners.back()->setMaxPendingConnections(4096);
        // With no port given the system picks a free one, so listening must come before
        // serverPort() is read for the map.
        listeners.back()->listen(QHostAddress::LocalHost);
    }
    QJsonObject map;
    for (int s = 0; s < servers; ++s)
        map.insert(addressOf(s, 0) + ":443",
                   QStringLiteral("127.0.0.1:%1").arg(listeners[s / 25]->serverPort()));
    QJsonObject deploymentJson = Deployment::compiledIn()->json();
    deploymentJson.insert("test", QJsonObject{{"connect_map", map}});
    auto deployment =
        Deployment::fromJson(QJsonDocument(deploymentJson).toJson(), QStringLiteral("bench"));

    QtScheduler scheduler;
    QtNetworkSeam seam(scheduler, *deployment);
    World w(largeDocument(servers, 1));
    // The same race over the real seam: every connect is a real loopback socket.
    AppContext& c = *w.ctx;
    // Shares the world's state and loaded configuration but takes the real seam in place of the
    // fake network, so connect results arrive through Qt's event loop.
    Selection real(SelectionDeps{c.scheduler(), c.seededRandom(), c.preferences(), c.deployment(),
                                 c.connectLog(), c.remoteConfig(), c.deviceSession(),
                                 c.dialRecord(), c.bench(), c.transportMemory(), c.chain(),
                                 c.entryRotator(), c.portTier(), c.probe(), c.engineEvidence(),
                                 c.routeNotes(), c.groupTrace(), &seam,
                                 [&c] {
                                     return c.settingsOrNull();
                                 }},
                   SelectionSeams{});
    for (auto _ : state) {
        bool done = false;
        // Also the context object of the connections below: they end with it, so handlers do not
        // pile up from one iteration to the next.
        QEventLoop loop;
        for (auto& listener : listeners)
            QObject::connect(listener.get(), &QTcpServer::newConnection, &loop,
                             [l = listener.get()] {
                                 // Accepted sockets would otherwise stay with the listener until
                                 // it is destroyed. The kernel finishes the handshake before the
                                 // accept, so deleting one here does not undo the client's
                                 // connect.
                                 while (l->hasPendingConnections())
                                     delete l->nextPendingConnection();
                             });
        raceInto(real.bestServer().pickBestNodeId(), done);
        // Blocks until events arrive instead of spinning, and checks the flag after each batch.
        while (!done)
            loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}
BENCHMARK(BM_ConnectRaceLoopback)->Arg(5)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace velk

int main(int argc, char** argv) {
    // Qt's event loop and sockets need the application object, so it is created before any
    // benchmark runs.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
