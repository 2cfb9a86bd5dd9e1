// The Windows deliverables on the real Win32 code under Wine: the real velkvpnsvc.exe
// registered with the service manager by a small installer here (all of its configuration in
// its registered flags: a service started by the SCM sees none of this test's environment),
// driven by the real plugin DLL loaded through the host core, with the Windows fake-sing-box
// as the engine. Only stable states are read through the SCM; the transient ones belong to
// the Execute sequence test. Codes are asserted, never FormatMessageW texts (Wine words them
// differently).
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "channel/method_codec.h"
#include "plugin_host/plugin_host.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

// clang-format off
#include <windows.h>
#include <tlhelp32.h> // needs windows.h first
// clang-format on

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velk::channel;
using velk::plugin_host::CallResult;
using velk::plugin_host::CallStatus;
using velk::plugin_host::PluginHost;

const wchar_t* const kService = L"VelkVPNTunnel";

using velk::widen;

// A build-tree path as Wine sees it: the Unix root is drive Z:.
std::wstring windowsPath(const char* unixPath) {
    std::wstring w = L"Z:" + widen(unixPath);
    for (auto& c : w)
        if (c == L'/')
            c = L'\\';
    return w;
}

std::wstring quoted(const std::wstring& s) {
    return L"\"" + s + L"\"";
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

using Handle = velk::UniqueHandle;
using ScHandle = velk::UniqueServiceHandle;

// The SCM's own view of the service, independent of the plugin. `error` is the Win32 code of
// a failed open or query.
struct ScmView {
    DWORD error = 0;
    SERVICE_STATUS_PROCESS status{};
};

ScmView queryService() {
    ScmView view;
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        view.error = GetLastError();
        return view;
    }
    ScHandle service(OpenServiceW(manager.get(), kService, SERVICE_QUERY_STATUS));
    if (!service) {
        view.error = GetLastError();
        return view;
    }
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&view.status), sizeof view.status, &needed))
        view.error = GetLastError();
    return view;
}

// Polls the SCM until the service is in `state`; returns the last view.
ScmView waitForScmState(DWORD state, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ScmView view = queryService();
    while ((view.error != 0 || view.status.dwCurrentState != state) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        view = queryService();
    }
    return view;
}

// Stops (if needed) and deletes the service; true when it is gone.
bool removeService() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager)
        return false;
    {
        ScHandle service(
            OpenServiceW(manager.get(), kService, SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE));
        if (!service)
            return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        SERVICE_STATUS s{};
        if (QueryServiceStatus(service.get(), &s) && s.dwCurrentState != SERVICE_STOPPED) {
            ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
            waitForScmState(SERVICE_STOPPED);
        }
        if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
            return false;
    }
    // The SCM removes a service marked for deletion only once its process has let go of it,
    // which can lag the Stopped report.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (queryService().error != ERROR_SERVICE_DOES_NOT_EXIST) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool processAlive(DWORD pid) {
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h)
        return false;
    DWORD code = 0;
    return GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

// Waits up to `limit` for a process to end; true when it is gone.
bool processEnds(DWORD pid, std::chrono::milliseconds limit = 10s) {
    Handle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h)
        return true;
    return WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

DWORD parentOf(DWORD pid) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID == pid)
            return entry.th32ParentProcessID;
    return 0;
}

// The age of a process from its creation time, as the plugin computes "dur"; -1 on failure.
std::int64_t processAgeSeconds(DWORD pid) {
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME created{}, exited{}, kernel{}, user{}, now{};
    if (!h || !GetProcessTimes(h.get(), &created, &exited, &kernel, &user))
        return -1;
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(now) - ticks(created)) / 10'000'000;
}

// The engine document with the fake engine's script.
std::string document(const std::string& marker, const std::string& secret,
                     const std::string& controller = "127.0.0.1:9191",
                     const std::string& extra = "") {
    return R"({"log":{"fake_sing_box":{"lines":["engine says )" + marker +
           R"("],"spawn_child":true,"traffic":{"download":1000,"upload":200})" + extra +
           R"(}},"experimental":{"clash_api":{"external_controller":")" + controller +
           R"(","secret":")" + secret + R"("}},"outbounds":[{"type":"direct"}]})";
}

class WindowsTunnel : public testing::Test {
protected:
    void SetUp() override {
        // A service left over by an earlier, aborted run would answer for this one.
        ASSERT_TRUE(removeService());
        std::random_device rd;
        root = fs::temp_directory_path() /
               ("velk-wine-" + std::to_string(rd() % 100000) + std::to_string(rd() % 100000));
        fs::create_directories(data());
        // The plugin reads the variable at every call; the service only its flags.
        ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", (root / "pd").wstring().c_str()));
        host = load();
        ASSERT_TRUE(host);
    }

    void TearDown() override {
        if (host && registered)
            call("stop");
        EXPECT_TRUE(removeService());
        host.reset();
        SetEnvironmentVariableW(L"ProgramData", nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static std::unique_ptr<PluginHost> load() {
        auto h = PluginHost::load(fs::path(windowsPath(VELK_PLUGIN_PATH)));
        EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error());
        return h.ok() ? std::move(h.value()) : nullptr;
    }

    fs::path data() const { return root / "pd" / "Velk VPN"; }

    // The installer: every path the service uses is in its registered command line.
    void registerService() {
        const std::wstring command = quoted(windowsPath(VELKVPNSVC)) + L" -singbox " +
                                     quoted(windowsPath(FAKE_SING_BOX)) + L" -config " +
                                     quoted((data() / "config.json").wstring()) + L" -staging " +
                                     quoted((data() / "staging" / "staging.json").wstring()) +
                                     L" -log " + quoted((data() / "logs" / "box.log").wstring());
        ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(manager) << GetLastError();
        ScHandle service(CreateServiceW(manager.get(), kService, L"Velk VPN tunnel",
                                        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                        nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(service) << GetLastError();
        registered = true;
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
            std::this_thread::sleep_for(100ms);
            s = stats(args, on);
        }
        return s;
    }

    // Polls "logs" until the tail holds `text`.
    std::string waitForLogs(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        std::string logs;
        do {
            const Envelope e = call("logs");
            logs = e.result.is<std::string>() ? *e.result.get<std::string>() : "";
            if (logs.find(text) != std::string::npos)
                break;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return logs;
    }

    // The pid of the engine's child, from the line the fake engine logs.
    DWORD childPid() {
        const std::string tag = "fake-sing-box: child pid ";
        const std::string logs = waitForLogs(tag);
        const auto at = logs.find(tag);
        if (at == std::string::npos)
            return 0;
        return static_cast<DWORD>(std::stoul(logs.substr(at + tag.size())));
    }

    fs::path root;
    std::unique_ptr<PluginHost> host;
    bool registered = false;
};

void expectError(const Envelope& e, const std::string& code) {
    ASSERT_EQ(e.kind, Envelope::Kind::Error);
    EXPECT_EQ(e.error.code, code);
}

void expectSuccess(const Envelope& e) {
    ASSERT_EQ(e.kind, Envelope::Kind::Success) << e.error.code;
    EXPECT_TRUE(e.result.isNull());
}

TEST_F(WindowsTunnel, UnregisteredServiceIsMissingAndStagesNothing) {
    EXPECT_EQ(queryService().error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    expectError(start(document("x", "s"), "s"), "service_missing");
    EXPECT_FALSE(fs::exists(data() / "staging"));
    expectSuccess(call("stop")); // nothing to stop
    EXPECT_EQ(status(), "disconnected");
    EXPECT_EQ(call("restart").kind, Envelope::Kind::NotImplemented);
}

TEST_F(WindowsTunnel, StartRunsTheEngineInItsJobAndStopEndsBoth) {
    registerService();
    EXPECT_EQ(status(), "disconnected");
    EXPECT_EQ(queryService().status.dwWin32ExitCode,
              static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));

    expectSuccess(start(document("hi", "right"), "right"));
    const ScmView running = waitForScmState(SERVICE_RUNNING);
    ASSERT_EQ(running.error, 0u);
    EXPECT_EQ(running.status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(running.status.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(status(), "connected");

    // The staged file was written by the replacing move and consumed by the service.
    EXPECT_NE(readFile(data() / "config.json").find("engine says hi"), std::string::npos);
    EXPECT_FALSE(fs::exists(data() / "staging" / "staging.json"));
    EXPECT_FALSE(fs::exists(data() / "staging" / "staging.json.tmp"));

    // The engine runs as a child of the service, its own child below it.
    const DWORD child = childPid();
    ASSERT_NE(child, 0u);
    const DWORD engine = parentOf(child);
    ASSERT_NE(engine, 0u);
    EXPECT_EQ(parentOf(engine), running.status.dwProcessId);
    EXPECT_TRUE(processAlive(engine));
    EXPECT_TRUE(processAlive(child));

    // "stats" through WinHTTP against the engine's control API.
    auto s = waitForStats();
    EXPECT_EQ(s["ok"], Value(true));
    EXPECT_EQ(s["rx"], Value(std::int64_t{1000}));
    EXPECT_EQ(s["tx"], Value(std::int64_t{200}));
    EXPECT_NE(waitForLogs("engine says hi").find("engine says hi"), std::string::npos);

    expectSuccess(call("stop"));
    const ScmView stopped = waitForScmState(SERVICE_STOPPED);
    ASSERT_EQ(stopped.status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(stopped.status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status(), "disconnected");
    // Stopped comes after the engine ended; the job's kill-on-close took its child too.
    EXPECT_TRUE(processEnds(engine));
    EXPECT_TRUE(processEnds(child));
}

TEST_F(WindowsTunnel, StatsOfARestartedClientCountFromTheServiceProcess) {
    registerService();
    expectSuccess(start(document("dur", "right"), "right"));
    const ScmView running = waitForScmState(SERVICE_RUNNING);
    ASSERT_EQ(running.status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_EQ(waitForStats()["ok"], Value(true));

    // Let the service process age, so that an anchor at "now" (0) and one at the process's
    // creation time differ.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (processAgeSeconds(running.status.dwProcessId) < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const std::int64_t before = processAgeSeconds(running.status.dwProcessId);
    ASSERT_GE(before, 2);

    // A restarted client knows no start time: its first "stats" takes the service process's
    // age from GetProcessTimes. A wrong secret reads nothing.
    auto other = load();
    ASSERT_TRUE(other);
    EXPECT_EQ(stats(Value(Map{{"clashSecret", "wrong"}}), other.get())["ok"], Value(false));
    auto restarted = load();
    ASSERT_TRUE(restarted);
    auto s = stats(Value(Map{{"clashSecret", "right"}}), restarted.get());
    const std::int64_t after = processAgeSeconds(running.status.dwProcessId);
    EXPECT_EQ(s["ok"], Value(true));
    ASSERT_TRUE(s["dur"].is<std::int64_t>());
    EXPECT_GE(*s["dur"].get<std::int64_t>(), before);
    EXPECT_LE(*s["dur"].get<std::int64_t>(), after);
}

TEST_F(WindowsTunnel, StartWhileRunningAnswersStoppingAndALaterStartSucceeds) {
    registerService();
    expectSuccess(start(document("first", "s"), "s"));
    ASSERT_EQ(waitForScmState(SERVICE_RUNNING).status.dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));

    expectError(start(document("second", "s"), "s"), "stopping");
    EXPECT_NE(readFile(data() / "staging" / "staging.json").find("engine says second"),
              std::string::npos);
    const ScmView stopped = waitForScmState(SERVICE_STOPPED);
    ASSERT_EQ(stopped.status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(stopped.status.dwWin32ExitCode, 0u);

    expectSuccess(start(document("second", "s"), "s"));
    ASSERT_EQ(waitForScmState(SERVICE_RUNNING).status.dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status(), "connected");
    EXPECT_NE(readFile(data() / "config.json").find("engine says second"), std::string::npos);
    EXPECT_FALSE(fs::exists(data() / "staging" / "staging.json"));
}

TEST_F(WindowsTunnel, RefusedDocumentStopsTheServiceWithExitCodeOne) {
    registerService();
    const std::string previous = R"({"previous":true})";
    writeFile(data() / "config.json", previous);
    // The control API may only listen on loopback.
    expectSuccess(start(document("refused", "s", "0.0.0.0:9191"), "s"));
    const ScmView stopped = waitForScmState(SERVICE_STOPPED);
    ASSERT_EQ(stopped.status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(stopped.status.dwWin32ExitCode, 1u);
    EXPECT_EQ(readFile(data() / "config.json"), previous);
    EXPECT_EQ(status(), "disconnected");
}

TEST_F(WindowsTunnel, MissingDataFolderIsUnwritableAndStartsNothing) {
    registerService();
    fs::remove_all(data());
    expectError(start(document("x", "s"), "s"), "config_unwritable");
    const ScmView view = queryService();
    EXPECT_EQ(view.status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(view.status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
    EXPECT_EQ(status(), "disconnected");
    EXPECT_EQ(stats()["ok"], Value(false)); // no engine listening
}

// The plugin reads the end of the log while the service keeps appending to it.
TEST_F(WindowsTunnel, LogsReturnTheTailFromALineStart) {
    registerService();
    expectSuccess(start(document("flood", "s", "127.0.0.1:9191", R"(,"flood_bytes":300000)"), "s"));
    ASSERT_EQ(waitForScmState(SERVICE_RUNNING).status.dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    const fs::path log = data() / "logs" / "box.log";
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::error_code ec;
    while ((!fs::exists(log, ec) || fs::file_size(log, ec) < 300000) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(fs::file_size(log, ec), 300000u);

    const Envelope e = call("logs");
    ASSERT_TRUE(e.result.is<std::string>());
    const std::string tail = *e.result.get<std::string>();
    EXPECT_LE(tail.size(), 262144u);
    EXPECT_GT(tail.size(), 262144u - 200u); // at most one partial line dropped
    EXPECT_EQ(tail.rfind("INFO [", 0), 0u);
    EXPECT_EQ(tail.find("engine says flood"), std::string::npos); // cut off with the head
    const std::string whole = readFile(log);
    EXPECT_EQ(whole.substr(whole.size() - tail.size()), tail);
}

// The Windows test host program loads the same DLL and prints one line per reply.
TEST_F(WindowsTunnel, TestHostProgramPrintsOneLinePerReply) {
    const fs::path out = root / "host.out";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle file(CreateFileW(out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << GetLastError();
    std::wstring command = quoted(windowsPath(VELK_PLUGIN_HOST)) + L" " +
                           quoted(windowsPath(VELK_PLUGIN_PATH)) +
                           LR"( status bogus "stats={\"clashSecret\":\"x\"}")";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = file.get();
    si.hStdError = file.get();
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi))
        << GetLastError();
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
    EXPECT_EQ(code, 0u);
    // Text-mode stdout on Windows: lines end in CR LF.
    EXPECT_EQ(readFile(out),
              "{\"method\":\"status\",\"reply\":\"success\",\"value\":\"disconnected\"}\r\n"
              "{\"method\":\"bogus\",\"reply\":\"not_implemented\"}\r\n"
              "{\"method\":\"stats\",\"reply\":\"success\",\"value\":"
              "{\"dur\":0,\"ok\":false,\"rx\":0,\"tx\":0}}\r\n");
}

} // namespace
