// The client core's cost while a tunnel is up: the real bridge over the built plugin, the
// real service and fake-sing-box, polling status and stats once a second. Reports the
// process's CPU time (UI thread and the plugin's call thread) as a share of one core, user
// and system time apart, its system calls per second (where the kernel lets a process count
// its own) and its resident memory. The service and the engine are other processes and not
// counted. Two runs, each with its own service, so that their spread shows.
// VELK_BENCH_BRIDGE_SECONDS shortens the 60 s window for a quick look.
#include "../../unit/tunnel/fixed_link_source.h"
#include "core/async/qt_scheduler.h"
#include "core/async/random.h"
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/platform/package_info.h"
#include "core/platform/preferences_store.h"
#include "core/platform/secret/secret_protection.h"
#include "core/remote_config/remote_config.h"
#include "core/state/group_trace.h"
#include "core/tunnel/engine_inputs.h"
#include "core/tunnel/plugin_channel.h"
#include "core/tunnel/windows_tunnel_bridge.h"
#include "svcctl/client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/perf_event.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk::test {
namespace {

namespace fs = std::filesystem;

bool runUntil(const std::function<bool()>& done, int limitMs) {
    // The timed processEvents() does not wait, it spins; a ticking timer wakes the
    // waiting one instead so that the deadline is seen.
    QTimer tick;
    tick.start(20);
    QDeadlineTimer deadline(limitMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

struct CpuTime {
    double user = 0;
    double system = 0;
};

CpuTime cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Counts the system calls of this thread and of the threads it starts afterwards (the
// plugin's call thread), through the kernel's syscall-entry tracepoint. Invalid where the
// kernel does not let a process count them (perf_event_paranoid, no tracefs).
class SyscallCounter {
public:
    SyscallCounter() {
        std::ifstream idFile("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
        std::uint64_t id = 0;
        if (!(idFile >> id))
            return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = id;
        attr.inherit = 1;
        m_fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~SyscallCounter() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    // The count so far, children included; nothing when not counting.
    std::optional<std::uint64_t> count() const {
        std::uint64_t value = 0;
        if (m_fd < 0 || ::read(m_fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
            return std::nullopt;
        return value;
    }

private:
    int m_fd = -1;
};

// The machine's one-minute load average: how busy the machine was around the window.
double loadAverage() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    return -1;
}

void BM_BridgeConnectedPolling(benchmark::State& state) {
    const char* secondsText = std::getenv("VELK_BENCH_BRIDGE_SECONDS");
    const int seconds = secondsText != nullptr ? std::max(1, std::atoi(secondsText)) : 60;

    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::create_directories(root / "svc");
    fs::create_directories(root / "pd" / "Velk VPN");
    ::setenv("VELK_SERVICE_ROOT", (root / "svc").c_str(), 1);
    ::setenv("ProgramData", (root / "pd").c_str(), 1);
    svc::Registration reg;
    reg.command = {VELKVPNSVC, "-singbox", FAKE_SING_BOX};
    reg.environment = {"ProgramData=" + (root / "pd").string(), "PATH=/usr/bin:/bin",
                       R"(FAKE_SING_BOX_TRAFFIC={"download_step":250000,"upload_step":40000})"};
    if (!svc::createService("VelkVPNTunnel", reg).ok()) {
        state.SkipWithError("cannot register the service");
        return;
    }

    // Before the plugin's thread exists, so that its calls are counted too.
    const SyscallCounter syscalls;
    QtScheduler scheduler;
    DialFlags flags;
    ConnectLog log{scheduler, flags};
    SecretProtection protection((root / "keys").string());
    auto preferences =
        SettingsPreferences::openIni(QString::fromStdString((root / "p.ini").string()));
    auto deployment = Deployment::compiledIn();
    if (!preferences.ok() || !deployment) {
        state.SkipWithError("no preferences or deployment");
        return;
    }
    PackageInfo package{QStringLiteral("1.4.0"), 0};
    RemoteConfigService remote(RemoteConfigService::Deps{
        .scheduler = scheduler,
        .network = nullptr,
        .preferences = nullptr,
        .protection = nullptr,
        .locale = nullptr,
        .deployment = *deployment,
        .package = package,
        .log = log,
    });
    RemoteConfigEngineLookups lookups(remote);
    GroupTrace trace;
    SecureRandom random;
    FixedLinkSource links;
    auto plugin = PluginChannel::openLibrary(QStringLiteral(VELK_PLUGIN_PATH));
    auto bridge = std::make_unique<WindowsTunnelBridge>(WindowsTunnelBridge::Deps{
        .scheduler = scheduler,
        .channel = *plugin,
        .links = links,
        .remoteConfig = remote,
        .lookups = lookups,
        .deployment = *deployment,
        .groupTrace = trace,
        .log = log,
        .secureRandom = random,
        .preferences = preferences.value().get(),
        .protection = &protection,
    });
    bool connected = false;
    std::int64_t samples = 0;
    std::int64_t lastRate = 0;
    QObject::connect(bridge.get(), &WindowsTunnelBridge::serviceReported,
                     [&](VpnState s) { connected = s == VpnState::connected; });
    QObject::connect(bridge.get(), &WindowsTunnelBridge::statsUpdated, [&](const VpnStats& s) {
        ++samples;
        lastRate = s.downloadRate;
    });

    bool started = false;
    [](WindowsTunnelBridge& b, bool& ok) -> QCoro::Task<void> {
        auto posted = co_await b.postSession(QStringLiteral("hk-1"));
        if (!posted.ok())
            co_return;
        auto result = co_await b.start();
        ok = result.ok();
    }(*bridge, started);
    if (!runUntil([&] { return connected && samples > 1; }, 30'000)) {
        state.SkipWithError("the tunnel did not come up");
        return;
    }

    for (auto _ : state) {
        const CpuTime cpuBefore = cpuSeconds();
        const auto callsBefore = syscalls.count();
        const std::int64_t samplesBefore = samples;
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const CpuTime cpuAfter = cpuSeconds();
        const auto callsAfter = syscalls.count();
        const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
        const double user = cpuAfter.user - cpuBefore.user;
        const double system = cpuAfter.system - cpuBefore.system;
        state.counters["window_seconds"] = elapsed;
        state.counters["cpu_percent_of_one_core"] = 100.0 * (user + system) / elapsed;
        state.counters["cpu_user_percent"] = 100.0 * user / elapsed;
        state.counters["cpu_system_percent"] = 100.0 * system / elapsed;
        if (callsBefore && callsAfter)
            state.counters["syscalls_per_second"] =
                static_cast<double>(*callsAfter - *callsBefore) / elapsed;
        state.counters["stats_samples"] = static_cast<double>(samples - samplesBefore);
        state.counters["load_average"] = loadAverage();
    }
    state.counters["rss_mib"] = statusMiB("VmRSS");
    state.counters["peak_rss_mib"] = statusMiB("VmHWM");
    state.counters["last_download_rate"] = static_cast<double>(lastRate);

    [](WindowsTunnelBridge& b) -> QCoro::Task<void> {
        (void)co_await b.stop();
    }(*bridge);
    runUntil([&] { return !connected; }, 5'000);
    bridge->dispose();
    // Let the service reach Stopped before its folders go.
    runUntil(
        [&] {
            auto m = svc::ServiceManager::connect();
            if (!m)
                return true;
            auto s = (*m)->openService("VelkVPNTunnel");
            if (!s)
                return true;
            const auto st = (*s)->query();
            return !st || st->currentState == svc::kStateStopped;
        },
        20'000);
}

BENCHMARK(BM_BridgeConnectedPolling)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
} // namespace velk::test

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
