// The whole client without a window, end to end through real processes on loopback: the
// client core over the built plugin, the service-control stand-in, the real tunnel service
// with fake-sing-box as its engine, and fake-backend, all set up by velk-demo-stack. The
// probes reach fake-backend only through the relays the running engine opens. Real time;
// the assertions are on recorded requests, promoted documents and connect-log lines.
#include "core/app_context.h"
#include "core/client.h"
#include "core/control/vpn_controller.h"
#include "core/tunnel/plugin_channel.h"
#include "core/tunnel/windows_tunnel_bridge.h"
#include "staged_config.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr quint16 kHttpsRelayPort = 9192;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool waitUntil(const std::function<bool()>& done, int limitMs) {
    QTimer tick; // wakes the loop so that the deadline is seen
    tick.start(50);
    QDeadlineTimer deadline(limitMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

void runTask(QCoro::Task<void> task, int limitMs = 30'000) {
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
        co_await std::move(t);
        *d = true;
    }(std::move(task), done);
    waitUntil([&] { return *done; }, limitMs);
}

// Whether anything accepts and carries a connection on the engine's HTTPS relay.
bool relayAnswers() {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), kHttpsRelayPort);
    if (!socket.waitForConnected(2'000))
        return false;
    // A relay of a black-holed route closes at once; a carrying one waits for the handshake.
    return !socket.waitForDisconnected(500);
}

class ConnectEndToEnd : public ::testing::Test {
protected:
    // The client goes as the program's does at exit, so that coroutines still waiting on its
    // timers end with its scheduler (a leak report at exit would fail the case).
    void TearDown() override {
        delete client;
        client = nullptr;
        delete ctx;
        ctx = nullptr;
        if (stack.state() != QProcess::NotRunning) {
            stack.terminate();
            stack.waitForFinished(30'000);
        }
    }

    // Starts the surroundings: fake-backend, the service under the stand-in, the deployment.
    void startStack(const QStringList& stackArguments) {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        stack.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        stack.start(QStringLiteral(VELK_DEMO_STACK),
                    QStringList{"--root", dir.path()} + stackArguments);
        QByteArray out;
        while (!out.contains("ready\n") && stack.waitForReadyRead(30'000))
            out += stack.readAllStandardOutput();
        ASSERT_TRUE(out.contains("ready\n")) << out.toStdString();
    }

    // Starts the surroundings and the client, and connects as the button does.
    void startAndConnect(const QStringList& stackArguments) {
        ASSERT_NO_FATAL_FAILURE(startStack(stackArguments));
        qputenv("VELK_DEPLOYMENT", QByteArray::fromStdString((root / "deployment.json").string()));
        qputenv("VELK_SERVICE_ROOT", QByteArray::fromStdString((root / "svc").string()));
        qputenv("ProgramData", QByteArray::fromStdString((root / "pd").string()));
        qputenv("HOME", QByteArray::fromStdString((root / "home").string()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((root / "home" / "config").string()));

        auto made = AppContext::createDefault();
        ASSERT_TRUE(made) << made.error().toStdString();
        ctx = made->release();
        ASSERT_TRUE(ctx->initSettings());
        auto channel = PluginChannel::openLibrary(QStringLiteral(VELK_PLUGIN_PATH));
        ASSERT_TRUE(channel->loaded()) << channel->loadError().toStdString();
        client = new Client(*ctx, std::move(channel));
        ASSERT_TRUE(client->start());
        vpn = client->vpn();
        ASSERT_NE(vpn, nullptr);
        runTask(vpn->syncStatus());
        ASSERT_EQ(vpn->state(), VpnState::disconnected);
        runTask(vpn->toggle());
    }

    bool proven() const {
        return vpn->state() == VpnState::connected && ctx->probe().current.payloadProvenAt;
    }

    json requests() const { return json::parse(readFile(root / "requests.json"), nullptr, false); }
    // The recorded requests to one path, their bodies parsed.
    std::vector<json> bodiesTo(const std::string& method, const std::string& path) const {
        std::vector<json> out;
        for (const auto& r : requests())
            if (r["method"] == method && r["path"] == path)
                out.push_back(json::parse(r["body"].get<std::string>(), nullptr, false));
        return out;
    }
    int countOf(const std::string& method, const std::string& path) const {
        return static_cast<int>(bodiesTo(method, path).size());
    }
    std::vector<json> successReports() const {
        std::vector<json> out;
        for (const auto& b : bodiesTo("POST", "/v1/transport/report"))
            if (b.is_object() && b.value("ok", false))
                out.push_back(b);
        return out;
    }

    // The document the service runs equals the staged one with its log settings forced.
    void expectPromotedIsStaged() {
        const auto staged = vpn->bridge().stagedConfig();
        ASSERT_TRUE(staged.has_value());
        const auto forced = service::clampLogLevel(staged->toStdString());
        ASSERT_TRUE(forced.ok());
        const fs::path promoted = root / "pd" / "Velk VPN" / "config.json";
        ASSERT_TRUE(waitUntil(
            [&] {
                return json::parse(readFile(promoted), nullptr, false) ==
                       json::parse(forced.value());
            },
            10'000));
        EXPECT_FALSE(fs::exists(root / "pd" / "Velk VPN" / "staging" / "staging.json"));
    }

    // The tunnel stops on the button, and a stopped tunnel carries no probe any more.
    void stopAndExpectNoRelay() {
        runTask(vpn->toggle());
        ASSERT_TRUE(waitUntil([&] { return vpn->state() == VpnState::disconnected; }, 30'000));
        ASSERT_TRUE(waitUntil([&] { return !relayAnswers(); }, 15'000));
    }

    QString trail() const { return ctx->connectLog().dump(); }

    QTemporaryDir dir;
    fs::path root;
    QProcess stack;
    AppContext* ctx = nullptr;
    Client* client = nullptr;
    VpnController* vpn = nullptr;
};

TEST_F(ConnectEndToEnd, FetchesMintsConnectsProvesReportsAndStops) {
    startAndConnect({});
    ASSERT_TRUE(waitUntil([&] { return proven(); }, 90'000)) << trail().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !successReports().empty(); }, 30'000)) << requests().dump(1);

    EXPECT_GE(countOf("GET", "/v1/config"), 1);
    EXPECT_GE(countOf("POST", "/v1/user/ping"), 1);
    const auto sessions = bodiesTo("POST", "/v1/session");
    ASSERT_FALSE(sessions.empty());
    EXPECT_TRUE(sessions.front().contains("device_id"));
    // The probes reached the backend, which only the engine's relays lead to.
    EXPECT_GE(countOf("GET", "/generate_204"), 1);
    EXPECT_GE(countOf("GET", "/speed/down"), 1);

    expectPromotedIsStaged();
    const json promoted =
        json::parse(readFile(root / "pd" / "Velk VPN" / "config.json"), nullptr, false);
    const auto reports = successReports();
    ASSERT_EQ(reports.size(), 1u) << requests().dump(1);
    const json& report = reports.front();
    // The report names the dial the engine runs: its server and entry address.
    const std::string dialled = promoted.dump();
    EXPECT_NE(dialled.find("\"server\":\"" + report.value("ip", std::string("?")) + "\""),
              std::string::npos)
        << report.dump();
    EXPECT_EQ(report.value("transport", ""), "reality");
    EXPECT_EQ(report.value("cc", ""), "de");
    // fake-backend's minted credential.
    EXPECT_NE(dialled.find("6b1f6a52-2d0e-4c64-9b4e-3f1b3c2a9d10"), std::string::npos)
        << "the dial does not use the minted credential";

    // The proof triggers a refresh of the configuration through the tunnel.
    EXPECT_TRUE(waitUntil(
        [&] { return trail().contains(QLatin1String("config: refreshed THROUGH the tunnel")); },
        30'000))
        << trail().toStdString();
    const QString log = trail();
    EXPECT_TRUE(log.contains(QLatin1String("tunnel: native says connected")));
    EXPECT_FALSE(log.contains(QLatin1String("CONDEMNED"))) << log.toStdString();

    stopAndExpectNoRelay();
}

TEST_F(ConnectEndToEnd, FailsOverByItselfWhenTheFirstEntryAddressIsBlackHoled) {
    startAndConnect({"--block-first", "yes"});
    ASSERT_TRUE(waitUntil([&] { return proven(); }, 150'000)) << trail().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !successReports().empty(); }, 30'000)) << requests().dump(1);

    const std::string blocked = readFile(root / "blackholed.txt");
    ASSERT_FALSE(blocked.empty());
    const std::string blockedAddress = blocked.substr(0, blocked.find('\n'));
    const QString log = trail();
    const QString address = QString::fromStdString(blockedAddress);
    // The engine's dial errors taught the client, which left the address by itself.
    EXPECT_TRUE(log.contains(QStringLiteral("engine could not dial ") + address))
        << log.toStdString();
    const auto failovers = log.count(QStringLiteral("dial: dead-tunnel-failover"));
    EXPECT_GE(failovers, 1) << log.toStdString();
    EXPECT_LE(failovers, 2) << log.toStdString();

    // The promoted document no longer routes to the black-holed address, and the success
    // report names the path that carried.
    expectPromotedIsStaged();
    const std::string promoted = readFile(root / "pd" / "Velk VPN" / "config.json");
    EXPECT_EQ(promoted.find("\"server\":\"" + blockedAddress + "\""), std::string::npos);
    for (const auto& report : successReports())
        EXPECT_NE(report.value("ip", std::string()), blockedAddress) << report.dump();
    // The backend heard of the black-holed address and of the transport failing on it.
    const auto blockReports = bodiesTo("POST", "/v1/entry-ip/report");
    EXPECT_TRUE(std::any_of(blockReports.begin(), blockReports.end(), [&](const json& b) {
        return b.value("ip", "") == blockedAddress && b.value("kind", "") == "blocked";
    })) << requests().dump(1);
    const auto transportReports = bodiesTo("POST", "/v1/transport/report");
    EXPECT_TRUE(std::any_of(transportReports.begin(), transportReports.end(), [&](const json& b) {
        return b.value("ip", "") == blockedAddress && !b.value("ok", true);
    })) << requests().dump(1);
    stopAndExpectNoRelay();
    // The simulator's mirror world is compared with this run's decisions.
    std::cout << "connect log:\n" << trail().toStdString() << std::endl;
}

// The program itself, as the demo runs it: it connects, proves the tunnel and quits by itself
// with 0. In this sanitised tree that also means it leaves nothing behind at exit: a leak
// report (coroutines still waiting on timers) would turn the code into 1.
TEST_F(ConnectEndToEnd, TheProgramProvesTheTunnelAndExitsWithZero) {
    startStack({});
    // The program loads the plugin from its own folder.
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::copy_file(VELK_APP_PATH, bin / "velk_vpn");
    fs::copy_file(VELK_PLUGIN_PATH, bin / fs::path(VELK_PLUGIN_PATH).filename());

    QProcess app;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VELK_DEPLOYMENT", QString::fromStdString((root / "deployment.json").string()));
    env.insert("VELK_SERVICE_ROOT", QString::fromStdString((root / "svc").string()));
    env.insert("ProgramData", QString::fromStdString((root / "pd").string()));
    env.insert("HOME", QString::fromStdString((root / "home").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "home" / "config").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root.string()));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QString::fromStdString((bin / "velk_vpn").string()),
              {"--connect", "--quit-when-connected", "120000", "--print-log"});
    ASSERT_TRUE(app.waitForFinished(200'000));
    const std::string out = app.readAll().toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(app.exitCode(), 0) << out;
    EXPECT_NE(out.find("velk_vpn: tunnel proven"), std::string::npos) << out;
    EXPECT_NE(out.find("tunnel: native says connected"), std::string::npos) << out;
    EXPECT_GE(countOf("POST", "/v1/transport/report"), 1);
}

} // namespace
} // namespace velk::test
