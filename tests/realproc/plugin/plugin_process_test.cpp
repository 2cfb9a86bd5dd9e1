// The built plugin library through the host core, driving the real tunnel service with
// fake-sing-box under the Linux service-control stand-in. Temporary service root and data
// folder per test; stable states only.
#include "channel/method_codec.h"
#include "plugin_host/plugin_host.h"
#include "svcctl/client.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// Another local user plants links in the shared staging folder, at the old fixed temporary
// name and at likely ones; the victim's "start" must not write through any of them. The
// staged file is the user's alone, also when the service refuses it and it stays.
TEST_F(PluginProcess, StagingFollowsNoPlantedLinkAndStaysOwnerOnly) {
    registerService();
    const fs::path victim = root / "victim-notes.txt";
    { std::ofstream(victim) << "victim's own file"; }
    const fs::path staging = data() / "staging";
    fs::create_directories(staging);
    for (const char* name : {"staging.json.tmp", "staging.json.1.tmp", "staging.json.tmp.tmp"})
        fs::create_symlink(victim, staging / name);

    // Refused by the service (a top-level key it does not allow): the file stays staged.
    const std::string refused = R"({"ntp":{},"experimental":{"clash_api":{"secret":"cred"}}})";
    expectSuccess(start(refused, "cred"));
    waitForState(velk::svc::kStateStopped, 15s);
    EXPECT_EQ(status(), "disconnected");
    EXPECT_EQ(readFile(victim), "victim's own file");
    ASSERT_TRUE(fs::exists(staging / "staging.json"));
    EXPECT_FALSE(fs::is_symlink(staging / "staging.json"));
    EXPECT_EQ(readFile(staging / "staging.json"), refused);
    EXPECT_EQ(fs::status(staging / "staging.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const char* name : {"staging.json.tmp", "staging.json.1.tmp", "staging.json.tmp.tmp"})
        EXPECT_TRUE(fs::is_symlink(staging / name)) << name;
}

// A listener squatting on the control port (another local user, not below the service) never
// receives a byte, the secret included; "stats" reads nothing.
TEST_F(PluginProcess, ASquatterOnTheControlPortNeverSeesTheSecret) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9191);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::string received;
    std::atomic<int> connections{0};
    std::atomic<bool> done{false};
    std::thread squatter([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            ++connections;
            const timeval limit{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(client, buf, sizeof buf, 0)) > 0)
                received.append(buf, static_cast<std::size_t>(n));
            ::close(client);
        }
    });

    registerService();
    // The engine runs without a control API of its own: the squatter keeps the port.
    const std::string config =
        R"({"log":{"fake_sing_box":{"lines":["no api"]}},"outbounds":[{"type":"direct"}]})";
    connect(config, "topsecret");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stats()["ok"], Value(false));
    done = true;
    squatter.join();
    ::close(listener);
    EXPECT_GT(connections.load(), 0); // it was reached, and told nothing
    EXPECT_EQ(received, "");
}

// Another user listening on the control port first cannot keep the engine from starting: the
// plugin stages a free loopback port instead and reads the counters there.
TEST_F(PluginProcess, AListenerOnTheControlPortCannotKeepTheEngineFromStarting) {
    const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(squatter, 0);
    int yes = 1; // an earlier test's connections may still linger on the port
    ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9191);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(squatter, 8), 0);

    registerService();
    connect(document("moved", "s"), "s");
    const std::string promoted = readFile(data() / "config.json");
    EXPECT_NE(promoted.find(R"("external_controller":"127.0.0.1:)"), std::string::npos);
    EXPECT_EQ(promoted.find("127.0.0.1:9191"), std::string::npos) << promoted;
    auto s = waitForStats();
    EXPECT_EQ(s["ok"], Value(true));
    EXPECT_EQ(s["rx"], Value(std::int64_t{1000}));
    expectSuccess(call("stop"));
    EXPECT_EQ(waitForStatus("disconnected"), "disconnected");
    ::close(squatter);
}

// The engine's control API (below the service, so trusted) answers "stats" with a body that
// trickles or never ends: the call ends at its deadline or the body cap, and the plugin's
// thread is free for the next call.
TEST_F(PluginProcess, ATricklingOrEndlessControlApiBodyEndsAtTheDeadlineOrTheCap) {
    registerService();
    for (const char* mode : {"trickle", "endless"}) {
        SCOPED_TRACE(mode);
        const std::string config =
            std::string(R"({"log":{"fake_sing_box":{"control_api_body":")") + mode +
            R"("}},"experimental":{"clash_api":{"external_controller":"127.0.0.1:9191",)"
            R"("secret":"s"}},"outbounds":[{"type":"direct"}]})";
        connect(config, "s");
        // The engine announces 1.5 GiB and keeps sending for up to a minute; the reply comes
        // long before (call() gives up after 30 s).
        // The counters lead the body, so what was read within the bounds still reads them.
        auto s = waitForStats();
        EXPECT_EQ(s["ok"], Value(true));
        EXPECT_EQ(s["rx"], Value(std::int64_t{7}));
        EXPECT_EQ(status(), "connected");
        expectSuccess(call("stop"));
        ASSERT_EQ(waitForStatus("disconnected"), "disconnected");
    }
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
