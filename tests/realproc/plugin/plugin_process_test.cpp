// The built plugin library through the host core, driving the real tunnel service with
// fake-sing-box under the Linux service-control stand-in. Temporary service root and data
// folder per test; stable states only.
#include "channel/method_codec.h"
#include "plugin_host/plugin_host.h"
#include "svcctl/client.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velk::channel;
using velk::plugin_host::CallResult;
using velk::plugin_host::CallStatus;
using velk::plugin_host::PluginHost;

const char* kService = "VelkVPNTunnel";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The engine document, with the fake engine's script.
std::string document(const std::string& marker, const std::string& secret) {
    return R"({"log":{"fake_sing_box":{"lines":["engine says )" + marker +
           R"("],"traffic":{"download":1000,"upload":200}}},)"
           R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9191","secret":")" +
           secret + R"("}},"outbounds":[{"type":"direct"}]})";
}

class PluginProcess : public testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() /
               ("velk-plugin-rp-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root / "svc");
        fs::create_directories(data());
        ::setenv("VELK_SERVICE_ROOT", (root / "svc").c_str(), 1);
        ::setenv("ProgramData", (root / "pd").c_str(), 1);
        host = load();
    }

    void TearDown() override {
        // Nothing may outlive the test: stop the service and wait for it.
        if (host)
            call("stop");
        waitForState(velk::svc::kStateStopped, 20s);
        host.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static std::unique_ptr<PluginHost> load() {
        auto h = PluginHost::load(VELK_PLUGIN_PATH);
        EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error());
        return h.ok() ? std::move(h.value()) : nullptr;
    }

    fs::path data() const { return root / "pd" / "Velk VPN"; }

    void registerService() {
        velk::svc::Registration reg;
        reg.command = {VELKVPNSVC, "-singbox", FAKE_SING_BOX};
        reg.environment = {"ProgramData=" + (root / "pd").string(), "PATH=/usr/bin:/bin"};
        const auto created = velk::svc::createService(kService, reg);
        ASSERT_TRUE(created.ok()) << created.error();
    }

    Envelope call(const std::string& method, const Value& args = {}, PluginHost* on = nullptr) {
        std::promise<CallResult> promise;
        auto future = promise.get_future();
        (on != nullptr ? on : host.get())
            ->send("com.velk.vpn/tunnel", encodeMethodCall(method, args).value(),
                   [&promise](CallResult r) { promise.set_value(std::move(r)); });
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << method << ": no reply";
            std::abort(); // the promise is still referenced by the call thread
        }
        const CallResult r = future.get();
        EXPECT_EQ(r.status, CallStatus::Replied);
        auto e = decodeEnvelope(r.reply);
        EXPECT_TRUE(e.ok());
        return e.ok() ? e.value() : Envelope{};
    }

    Envelope start(const std::string& config, const std::string& secret = "") {
        Map args{{"config", config}, {"serverAddress", "203.0.113.9"}, {"killSwitch", false}};
        if (!secret.empty())
            args.emplace_back("clashSecret", secret);
        return call("start", Value(std::move(args)));
    }

    std::string status() {
        const Envelope e = call("status");
        const auto* s = e.result.get<std::string>();
        return s != nullptr ? *s : "";
    }

    // Polls "status" until it reads `want` (a stable state) or the limit passes.
    std::string waitForStatus(const std::string& want, std::chrono::seconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string s = status();
        while (s != want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            s = status();
        }
        return s;
    }

    // The stand-in's own view, independent of the plugin.
    std::uint32_t serviceState() {
        auto m = velk::svc::ServiceManager::connect();
        if (!m)
            return 0;
        auto s = (*m)->openService(kService);
        if (!s)
            return 0;
        const auto st = (*s)->query();
        return st ? st->currentState : 0;
    }

    void waitForState(std::uint32_t state, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (serviceState() != state && serviceState() != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
    }

    std::map<std::string, Value> stats(const Value& args = {}, PluginHost* on = nullptr) {
        const Envelope e = call("stats", args, on);
        std::map<std::string, Value> out;
        if (const auto* m = e.result.get<Map>())
            for (const auto& [k, v] : *m)
                out[*k.get<std::string>()] = v;
        return out;
    }

    // Polls "stats" until the engine's control API answers.
    std::map<std::string, Value> waitForStats(const Value& args = {}, PluginHost* on = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        auto s = stats(args, on);
        while (s["ok"] != Value(true) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            s = stats(args, on);
        }
        return s;
    }

    // Starts the tunnel the way the client does, retrying while the service restarts.
    void connect(const std::string& config, const std::string& secret) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        Envelope e = start(config, secret);
        while (e.kind == Envelope::Kind::Error && e.error.code == "stopping" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            e = start(config, secret);
        }
        ASSERT_EQ(e.kind, Envelope::Kind::Success) << e.error.code;
        ASSERT_EQ(waitForStatus("connected"), "connected");
    }

    fs::path root;
    std::unique_ptr<PluginHost> host;
};

void expectError(const Envelope& e, const std::string& code, const std::string& message) {
    ASSERT_EQ(e.kind, Envelope::Kind::Error);
    EXPECT_EQ(e.error.code, code);
    EXPECT_EQ(e.error.message, message);
}

void expectSuccess(const Envelope& e) {
    ASSERT_EQ(e.kind, Envelope::Kind::Success) << e.error.code;
    EXPECT_TRUE(e.result.isNull());
}

TEST_F(PluginProcess, StartWhileStoppedConnectsAndStatsReadTheEngine) {
    registerService();
    ASSERT_TRUE(host);
    EXPECT_EQ(status(), "disconnected");
    const Envelope e = start(document("hi", "right"), "right");
    ASSERT_EQ(e.kind, Envelope::Kind::Success)
        << e.error.code << " " << e.error.message.value_or("");
    EXPECT_EQ(waitForStatus("connected"), "connected");
    EXPECT_NE(readFile(data() / "config.json").find("engine says hi"), std::string::npos);
    EXPECT_FALSE(fs::exists(data() / "staging" / "staging.json")); // consumed by the service

    auto s = waitForStats();
    EXPECT_EQ(s["ok"], Value(true));
    EXPECT_EQ(s["rx"], Value(std::int64_t{1000}));
    EXPECT_EQ(s["tx"], Value(std::int64_t{200}));
    ASSERT_TRUE(s["dur"].is<std::int64_t>());
    EXPECT_GE(*s["dur"].get<std::int64_t>(), 0);

    // The engine's output reaches the log that "logs" reads back.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string logs;
    do {
        logs = *call("logs").result.get<std::string>();
        if (logs.find("engine says hi") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(logs.find("engine says hi"), std::string::npos);

    // A second plugin (a restarted client) with a wrong secret reads nothing; with the right one
    // it counts the duration from the service's own start.
    auto other = load();
    ASSERT_TRUE(other);
    EXPECT_EQ(stats(Value(Map{{"clashSecret", "wrong"}}), other.get())["ok"], Value(false));
    auto third = load();
    ASSERT_TRUE(third);
    auto fromAge = stats(Value(Map{{"clashSecret", "right"}}), third.get());
    EXPECT_EQ(fromAge["ok"], Value(true));
    ASSERT_TRUE(fromAge["dur"].is<std::int64_t>());
    EXPECT_GE(*fromAge["dur"].get<std::int64_t>(), 0);

    expectSuccess(call("stop"));
    EXPECT_EQ(waitForStatus("disconnected"), "disconnected");
}

TEST_F(PluginProcess, EmptyConfigFailsButKeepsTheSecret) {
    registerService();
    expectError(start("", "kept"), "start_failed", "Empty VPN config.");
    EXPECT_FALSE(fs::exists(data() / "staging"));
    EXPECT_EQ(serviceState(), velk::svc::kStateStopped);
    // The later start carries no secret; the stored one still opens the control API.
    connect(document("kept", "kept"), "");
    EXPECT_EQ(waitForStats()["ok"], Value(true));
}

TEST_F(PluginProcess, StartWhileRunningStagesAndStopsThenStartsAgain) {
    registerService();
    connect(document("first", "s"), "s");
    expectError(start(document("second", "s"), "s"), "stopping",
                "The tunnel service is restarting.");
    EXPECT_NE(readFile(data() / "staging" / "staging.json").find("engine says second"),
              std::string::npos);
    EXPECT_EQ(waitForStatus("disconnected"), "disconnected");
    const Envelope again = start(document("second", "s"), "s");
    ASSERT_EQ(again.kind, Envelope::Kind::Success) << again.error.code;
    EXPECT_EQ(waitForStatus("connected"), "connected");
    EXPECT_NE(readFile(data() / "config.json").find("engine says second"), std::string::npos);
}

TEST_F(PluginProcess, UnregisteredServiceStagesNothingAndStopSucceeds) {
    expectError(start(document("x", "s"), "s"), "service_missing",
                "The Velk VPN tunnel service is not installed.");
    EXPECT_FALSE(fs::exists(data() / "staging"));
    expectSuccess(call("stop"));
    EXPECT_EQ(status(), "disconnected");
}

TEST_F(PluginProcess, MissingDataFolderIsUnwritable) {
    registerService();
    fs::remove_all(data());
    expectError(start(document("x", "s"), "s"), "config_unwritable",
                "Could not write the VPN config. Reinstall Velk VPN.");
    EXPECT_EQ(serviceState(), velk::svc::kStateStopped);
    EXPECT_EQ(status(), "disconnected");
}

TEST_F(PluginProcess, UnknownMethodIsNotImplemented) {
    EXPECT_EQ(call("restart").kind, Envelope::Kind::NotImplemented);
    const Envelope logs = call("logs");
    ASSERT_EQ(logs.kind, Envelope::Kind::Success);
    EXPECT_EQ(logs.result, Value("")); // no log yet
}

// The command-line test host loads the same library and prints one line per reply.
TEST_F(PluginProcess, TestHostProgramPrintsOneLinePerReply) {
    const std::string out = (root / "out").string();
    const std::string command = std::string("'") + VELK_PLUGIN_HOST + "' '" + VELK_PLUGIN_PATH +
                                "' status bogus 'stats={\"clashSecret\":\"x\"}' > '" + out + "'";
    const int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    EXPECT_EQ(readFile(out),
              "{\"method\":\"status\",\"reply\":\"success\",\"value\":\"disconnected\"}\n"
              "{\"method\":\"bogus\",\"reply\":\"not_implemented\"}\n"
              "{\"method\":\"stats\",\"reply\":\"success\",\"value\":"
              "{\"dur\":0,\"ok\":false,\"rx\":0,\"tx\":0}}\n");
}

} // namespace
