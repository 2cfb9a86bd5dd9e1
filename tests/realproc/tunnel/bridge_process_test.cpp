// The real bridge over the built plugin library, the service-control stand-in, the real
// tunnel service and fake-sing-box: stable states only, loopback only, real time on the
// Qt event loop. A restarted app is this program run again as a child process.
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
#include "staged_config.h"
#include "svcctl/client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velk::test {
namespace {

namespace fs = std::filesystem;

const char* kService = "VelkVPNTunnel";
// Counters that grow by these steps at every read of the control API.
const char* kTraffic = R"({"download":5000,"upload":700,"download_step":20000,"upload_step":3000})";
// Set in the child process that plays the restarted app.
const char* kChildRoot = "VELK_BRIDGE_CHILD_ROOT";

// The document the service promotes from a staged one: its log settings forced.
nlohmann::json promotedFrom(const QString& staged) {
    const auto forced = service::clampLogLevel(staged.toStdString());
    return forced.ok() ? nlohmann::json::parse(forced.value()) : nlohmann::json();
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs the event loop until `done` holds or the limit passes.
bool waitUntil(const std::function<bool()>& done, int limitMs = 20'000) {
    // The timed processEvents() does not wait, it spins; a ticking timer wakes the
    // waiting one instead so that the deadline is seen.
    QTimer tick;
    tick.start(20);
    QDeadlineTimer deadline(limitMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

template <typename T>
std::optional<T> await(QCoro::Task<T> task, int limitMs = 40'000) {
    auto out = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
        auto result = co_await std::move(t);
        o->emplace(std::move(result));
    }(std::move(task), out);
    waitUntil([&] { return out->has_value(); }, limitMs);
    return *out;
}

// Counts the calls that pass, by method.
class CountingChannel final : public TunnelChannel {
public:
    explicit CountingChannel(TunnelChannel& inner)
        : m_inner(inner) {}
    QCoro::Task<ChannelReply> invoke(QString method, channel::Value arguments = {}) override {
        calls << method;
        return m_inner.invoke(std::move(method), std::move(arguments));
    }
    QStringList calls;

private:
    TunnelChannel& m_inner;
};

// One app process: the bridge and what it needs, over one folder tree.
struct App {
    explicit App(const fs::path& root)
        : protection((root / "keys").string()) {
        auto prefs =
            SettingsPreferences::openIni(QString::fromStdString((root / "prefs.ini").string()));
        if (!prefs.ok())
            qFatal("preferences: %s", qPrintable(prefs.error()));
        preferences = std::move(prefs).value();
        auto d = Deployment::compiledIn();
        if (!d)
            qFatal("deployment");
        deployment.emplace(*d);
        remote = std::make_unique<RemoteConfigService>(RemoteConfigService::Deps{
            .scheduler = scheduler,
            .network = nullptr,
            .preferences = nullptr,
            .protection = nullptr,
            .locale = nullptr,
            .deployment = *deployment,
            .package = package,
            .log = log,
        });
        lookups = std::make_unique<RemoteConfigEngineLookups>(*remote);
        plugin = PluginChannel::openLibrary(QStringLiteral(VELK_PLUGIN_PATH));
        counting = std::make_unique<CountingChannel>(*plugin);
        bridge = std::make_unique<WindowsTunnelBridge>(WindowsTunnelBridge::Deps{
            .scheduler = scheduler,
            .channel = *counting,
            .links = links,
            .remoteConfig = *remote,
            .lookups = *lookups,
            .deployment = *deployment,
            .groupTrace = trace,
            .log = log,
            .secureRandom = random,
            .preferences = preferences.get(),
            .protection = &protection,
        });
        QObject::connect(bridge.get(), &WindowsTunnelBridge::serviceReported,
                         [this](VpnState s) { states.push_back(s); });
        QObject::connect(bridge.get(), &WindowsTunnelBridge::statsUpdated,
                         [this](const VpnStats& s) { samples.push_back(s); });
    }
    ~App() {
        bridge->dispose();
        bridge.reset();
    }

    bool reached(VpnState s) const {
        return std::find(states.begin(), states.end(), s) != states.end();
    }
    bool movingSample() const {
        return std::any_of(samples.begin(), samples.end(), [](const VpnStats& s) {
            return s.downloadRate > 0 && s.uploadRate > 0;
        });
    }

    QtScheduler scheduler;
    DialFlags flags;
    ConnectLog log{scheduler, flags};
    SecretProtection protection;
    std::unique_ptr<SettingsPreferences> preferences;
    std::optional<Deployment> deployment;
    PackageInfo package{QStringLiteral("1.4.0"), 0};
    std::unique_ptr<RemoteConfigService> remote;
    std::unique_ptr<RemoteConfigEngineLookups> lookups;
    GroupTrace trace;
    SecureRandom random;
    FixedLinkSource links;
    std::unique_ptr<PluginChannel> plugin;
    std::unique_ptr<CountingChannel> counting;
    std::unique_ptr<WindowsTunnelBridge> bridge;
    std::vector<VpnState> states;
    std::vector<VpnStats> samples;
};

class BridgeProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        fs::create_directories(root / "svc");
        fs::create_directories(data());
        ::setenv("VELK_SERVICE_ROOT", (root / "svc").c_str(), 1);
        ::setenv("ProgramData", (root / "pd").c_str(), 1);
    }

    void TearDown() override {
        // Nothing may outlive the test: stop the service and wait for it.
        if (auto m = svc::ServiceManager::connect()) {
            if (auto s = (*m)->openService(kService)) {
                (void)(*s)->control(svc::kControlStop);
                waitUntil([&] {
                    const auto st = (*s)->query();
                    return !st || st->currentState == svc::kStateStopped;
                });
            }
        }
    }

    fs::path data() const { return root / "pd" / "Velk VPN"; }

    void registerService() {
        svc::Registration reg;
        reg.command = {VELKVPNSVC, "-singbox", FAKE_SING_BOX};
        reg.environment = {"ProgramData=" + (root / "pd").string(), "PATH=/usr/bin:/bin",
                           std::string("FAKE_SING_BOX_TRAFFIC=") + kTraffic};
        const auto created = svc::createService(kService, reg);
        ASSERT_TRUE(created.ok());
    }

    // Stages and starts a session; true once the state stream read connected.
    void connect(App& app) {
        const auto posted = await(app.bridge->postSession(QStringLiteral("hk-1")));
        ASSERT_TRUE(posted && posted->ok());
        const auto started = await(app.bridge->start());
        ASSERT_TRUE(started.has_value()) << "start did not complete";
        ASSERT_TRUE(started->ok()) << started->error().message.toStdString();
        ASSERT_TRUE(waitUntil([&] { return app.reached(VpnState::connected); }));
    }

    QTemporaryDir dir;
    fs::path root;
};

TEST_F(BridgeProcess, ConnectsStreamsRatesAndStops) {
    registerService();
    App app(root);
    ASSERT_TRUE(app.plugin->loaded()) << app.plugin->loadError().toStdString();
    connect(app);

    // The service validated the staged document and promoted it unchanged in content.
    EXPECT_FALSE(fs::exists(data() / "staging" / "staging.json"));
    const auto promoted = nlohmann::json::parse(readFile(data() / "config.json"), nullptr, false);
    EXPECT_EQ(promoted, promotedFrom(*app.bridge->stagedConfig()));

    // Every poll reads the counters once, so each second adds one step.
    ASSERT_TRUE(waitUntil([&] { return app.movingSample(); })) << app.samples.size() << " samples";
    const VpnStats& last = app.samples.back();
    EXPECT_GT(last.receivedBytes, 5000);
    EXPECT_EQ(last.totalBytes - last.receivedBytes > 700, true);

    const auto stopped = await(app.bridge->stop());
    ASSERT_TRUE(stopped && stopped->ok());
    EXPECT_EQ(app.bridge->observedState(), VpnState::disconnected);
    EXPECT_FALSE(app.bridge->isPolling());
    const auto logs = await(WindowsTunnelBridge::fetchTunnelLogs(*app.plugin));
    ASSERT_TRUE(logs.has_value());
    EXPECT_TRUE(logs->value_or(QString()).contains(QStringLiteral("sing-box started (fake)")));
    // The service reaches Stopped; a refresh reads it so.
    ASSERT_TRUE(waitUntil([&] {
        const auto reply = await(app.plugin->invoke(QStringLiteral("status")));
        return reply && reply->ok() && *reply->value().get<std::string>() == "disconnected";
    }));
}

TEST_F(BridgeProcess, ARestartedAppAdoptsTheRunningTunnel) {
    registerService();
    {
        App first(root);
        connect(first);
    } // the first app exits; the tunnel stays up

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildRoot), QString::fromStdString(root.string()));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=BridgeRestartedApp.*")});
    ASSERT_TRUE(child.waitForFinished(60'000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << "the restarted app did not adopt the tunnel";
}

// Runs only as the child of the test above (kept out of CTest by the target's TEST_FILTER).
TEST(BridgeRestartedApp, FindsTheTunnelConnectedAndReadsStatsWithTheStoredSecret) {
    const char* rootText = std::getenv(kChildRoot);
    if (rootText == nullptr)
        GTEST_SKIP() << "runs as the child of ARestartedAppAdoptsTheRunningTunnel";
    App app(rootText);
    const auto refreshed = await([](WindowsTunnelBridge& b) -> QCoro::Task<bool> {
        co_await b.refreshStatus();
        co_return true;
    }(*app.bridge));
    ASSERT_TRUE(refreshed.has_value());
    ASSERT_FALSE(app.states.empty());
    EXPECT_TRUE(std::all_of(app.states.begin(), app.states.end(),
                            [](VpnState s) { return s == VpnState::connected; }));
    EXPECT_TRUE(app.bridge->isPolling());
    // A wrong secret would read "ok" false and give no sample at all.
    ASSERT_TRUE(waitUntil([&] { return app.movingSample(); }));
    EXPECT_EQ(app.samples.front().downloadRate, 0) << "the first sample has no baseline";
    EXPECT_FALSE(app.samples.front().duration.isEmpty());
}

TEST_F(BridgeProcess, AnUnregisteredServiceAsksForAReinstallAndStagesNothing) {
    App app(root);
    const auto posted = await(app.bridge->postSession(QStringLiteral("hk-1")));
    ASSERT_TRUE(posted && posted->ok());
    const auto started = await(app.bridge->start());
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error().kind, TunnelError::Kind::StartFailed);
    EXPECT_EQ(started->error().message, QStringLiteral("reinstall_required"));
    EXPECT_TRUE(app.states.empty()) << "the service never ran, so it reported nothing";
    EXPECT_FALSE(fs::exists(data() / "staging"));
}

TEST_F(BridgeProcess, AStartWhileTheTunnelIsStoppingSucceedsAfterRetries) {
    registerService();
    App app(root);
    connect(app);
    const std::string firstSecret = nlohmann::json::parse(
        app.bridge->stagedConfig()->toStdString())["experimental"]["clash_api"]["secret"];
    app.counting->calls.clear();

    // A new session while the tunnel runs: the plugin stages it and stops the service,
    // and the bridge retries until the service has stopped.
    const auto posted = await(app.bridge->postSession(QStringLiteral("hk-1")));
    ASSERT_TRUE(posted && posted->ok());
    const auto started = await(app.bridge->start());
    ASSERT_TRUE(started && started->ok())
        << (started ? started->error().message.toStdString() : "");
    EXPECT_GE(app.counting->calls.count(QStringLiteral("start")), 2);
    EXPECT_TRUE(app.log.dump().contains(
        QStringLiteral("connect requested while the session is connected")));

    // The promoted document is the second session's.
    ASSERT_TRUE(waitUntil([&] {
        const auto promoted =
            nlohmann::json::parse(readFile(data() / "config.json"), nullptr, false);
        return promoted.is_object() && promoted == promotedFrom(*app.bridge->stagedConfig());
    }));
    const auto promoted = nlohmann::json::parse(readFile(data() / "config.json"));
    EXPECT_NE(promoted["experimental"]["clash_api"]["secret"], firstSecret);
    const std::size_t before = app.samples.size();
    ASSERT_TRUE(waitUntil(
        [&] { return app.samples.size() > before + 1 && app.samples.back().downloadRate > 0; }));
}

} // namespace
} // namespace velk::test
