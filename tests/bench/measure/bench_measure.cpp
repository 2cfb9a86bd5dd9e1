// How far to trust the measurement tools: each runs through the real network seam against
// fake-backend on loopback shaped to a known truth, and reports what it measured beside
// what was set. Not a speed benchmark: the figures are the counters, one run each.
//   BM_SpeedTestAccuracy/<Mbit/s>: a whole speed test against download and upload routes
//     shaped to that rate (counters down_over_set, up_over_set), with the client thread's
//     CPU over the run (client_cpu_pct, % of one core).
//   BM_SpeedTestCeiling: the same run unshaped: what this machine's loopback carries with
//     the same streams, the cap of the accuracy figures.
//   BM_DiagnoseAccuracy/<delay ms>/<loss %>: a diagnosis against a target with that added
//     delay and that fraction of requests left unanswered (rtt_ms, jitter_ms, loss_pct;
//     rtt_over_base_ms is the RTT less the set delay and the unshaped run's RTT).
// load_1m: the machine's load average as each run began.
#include "core/async/qt_scheduler.h"
#include "core/measure/ping_service.h"
#include "core/measure/speed_test_controller.h"
#include "core/net/qt_network.h"
#include "loopback_backends.h"
#include "measure_loopback.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using namespace velk;
using velk::test_support::FakeBackend;
using velk::test_support::MeasureLoopback;
namespace probe_routes = velk::test_support::probe_routes;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_measure: %s\n", what.c_str());
    std::abort();
}

MeasureLoopback& loopback() {
    static MeasureLoopback instance;
    static const bool started = [] {
        if (auto error = instance.start())
            die(*error);
        return true;
    }();
    (void)started;
    return instance;
}

// The machine's 1-minute load average when a run starts (it has 2 cores shared with others).
double loadAverage() {
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct SpeedRun {
    SpeedResult result;
    double clientCpuPct = 0;
};

// One whole speed test on the real event loop; the client's work all runs on this thread.
SpeedRun runSpeedTest() {
    QtScheduler scheduler;
    QtNetworkSeam net(scheduler, *loopback().deployment);
    SpeedTestController controller(scheduler);
    QEventLoop loop;
    QObject::connect(&controller, &SpeedTestController::changed, [&] {
        if (controller.phase() == SpeedPhase::Done)
            loop.quit();
    });
    const double cpu = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto run = controller.run(HttpSpeedTestService::create(
        net, scheduler, SpeedTestConfig::fromDeployment(*loopback().deployment, std::nullopt)));
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    loop.exec();
    if (controller.phase() != SpeedPhase::Done || controller.failed())
        die("the speed test did not complete");
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {controller.result(), 100.0 * (threadCpuSeconds() - cpu) / wall};
}

void shapeSpeedRoutes(std::size_t bytesPerSecond) {
    FakeBackend::Shaping shaping;
    shaping.bytesPerSecond = bytesPerSecond;
    loopback().backend.shape("GET", probe_routes::kSpeedDown, shaping);
    loopback().backend.shape("POST", probe_routes::kSpeedUp, shaping);
}

void BM_SpeedTestAccuracy(benchmark::State& state) {
    state.counters["load_1m"] = loadAverage();
    const double setMbps = double(state.range(0));
    shapeSpeedRoutes(std::size_t(setMbps * 125'000));
    SpeedRun run;
    for (auto _ : state)
        run = runSpeedTest();
    state.counters["set_Mbps"] = setMbps;
    state.counters["down_Mbps"] = run.result.downMbps;
    state.counters["up_Mbps"] = run.result.upMbps;
    state.counters["down_over_set"] = run.result.downMbps / setMbps;
    state.counters["up_over_set"] = run.result.upMbps / setMbps;
    state.counters["ping_ms"] = run.result.pingMs;
    state.counters["client_cpu_pct"] = run.clientCpuPct;
}
BENCHMARK(BM_SpeedTestAccuracy)
    ->Arg(2)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_SpeedTestCeiling(benchmark::State& state) {
    state.counters["load_1m"] = loadAverage();
    shapeSpeedRoutes(0);
    SpeedRun run;
    for (auto _ : state)
        run = runSpeedTest();
    state.counters["down_Mbps"] = run.result.downMbps;
    state.counters["up_Mbps"] = run.result.upMbps;
    state.counters["client_cpu_pct"] = run.clientCpuPct;
}
BENCHMARK(BM_SpeedTestCeiling)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

double g_baseRttMs = -1; // the unshaped diagnosis's RTT

void BM_DiagnoseAccuracy(benchmark::State& state) {
    state.counters["load_1m"] = loadAverage();
    const auto delay = state.range(0);
    const auto lossPct = state.range(1);
    FakeBackend::Shaping shaping;
    shaping.addedDelay = FakeBackend::Millis(delay);
    shaping.lossFraction = double(lossPct) / 100.0;
    loopback().backend.shape("GET", probe_routes::kGenerate204, shaping);
    QtScheduler scheduler;
    QtNetworkSeam net(scheduler, *loopback().deployment);
    PingService ping(net, scheduler, {});
    const QUrl target(QString::fromStdString("https://" + MeasureLoopback::kSearchHost +
                                             probe_routes::kGenerate204));
    Diagnostics d;
    for (auto _ : state) {
        const auto result = velk::test_support::runToEnd(ping.diagnose(target, {}), 30'000);
        if (!result)
            die("the diagnosis did not end");
        d = *result;
    }
    if (delay == 0 && lossPct == 0)
        g_baseRttMs = d.rttMs;
    state.counters["set_delay_ms"] = double(delay);
    state.counters["set_loss_pct"] = double(lossPct);
    state.counters["rtt_ms"] = d.rttMs;
    state.counters["rtt_over_base_ms"] = d.rttMs - double(delay) - g_baseRttMs;
    state.counters["jitter_ms"] = d.jitterMs;
    state.counters["loss_pct"] = d.lossPct;
    state.counters["score"] = d.score;
}
BENCHMARK(BM_DiagnoseAccuracy)
    ->Args({0, 0})
    ->Args({50, 0})
    ->Args({150, 0})
    ->Args({50, 10})
    ->Args({50, 30})
    ->Args({150, 10})
    ->Args({150, 30})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
