// Execute driven in-process with in-memory channels and a real fake-sing-box.
#include "../../unit/service/temp_folder.h"
#include "broker.h"
#include "engine_process.h"
#include "rotating_writer.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velk::service {
namespace {

using namespace std::chrono_literals;
using svc::ServiceStatus;
using test::readFile;
using test::TempFolder;
using test::writeFile;

// Gathers what Execute reports on its own thread, so the test thread can wait for a state and
// later compare the whole sequence. The mutex guards the vector because both threads use it at the
// same time.
class RecordingReports final : public svc::StatusReports {
public:
    void report(const ServiceStatus& status) override {
        {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(status);
        }
        // Notifying after the inner scope has released the mutex lets a woken waiter take the lock
        // without first blocking on the reporter.
        m_cv.notify_all();
    }
    bool waitForState(std::uint32_t state, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(m_mutex);
        // Only the newest report counts, so a state that is replaced before the waiter looks goes
        // unseen. On timeout the result is false and the test carries on unless it asserts.
        return m_cv.wait_for(lock, limit, [&] {
            return !m_reports.empty() && m_reports.back().currentState == state;
        });
    }
    std::vector<ServiceStatus> reports() {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ServiceStatus> m_reports;
};

ServiceStatus st(std::uint32_t state, std::uint32_t accepted, std::uint32_t waitHint) {
    ServiceStatus s;
    s.currentState = state;
    s.controlsAccepted = accepted;
    s.waitHint = waitHint;
    return s;
}

// These are the reports of a normal run in their expected order; the sequence tests compare
// against them, so a change to one of these values affects all of those tests.
const ServiceStatus kStartPending = st(svc::kStateStartPending, 0, 15000);
const ServiceStatus kRunning = st(svc::kStateRunning, 5, 0);
const ServiceStatus kStopPending = st(svc::kStateStopPending, 0, 0);

bool processAlive(long pid) {
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr)
        return false;
    DWORD code = 0;
    // An ended process can still be opened while somebody holds a handle to it, so the exit code
    // decides and not the success of OpenProcess.
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
#else
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No readable stat entry means that the process is gone.
    if (!std::getline(in, text))
        return false;
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // search runs from the end. In "42 (a) b) S 1" the last ')' is the one after b, and the state
    // letter S is two characters further on. A zombie (Z) or dead (X) process counts as not alive,
    // even though its entry may still exist.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
           text[close + 2] != 'X';
#endif
}

#ifndef _WIN32
// One plain HTTP GET to 127.0.0.1; returns the whole response.
std::string httpGet(int port, const std::string& path, const std::string& secret) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    "Authorization: Bearer " + secret + "\r\n\r\n";
        (void)!::send(s, request.data(), request.size(), 0);
        char buf[4096];
        ssize_t n;
        // Reading goes on until recv returns zero at the peer's close, or a negative value on
        // error; no length header is parsed. If the connection failed, the response stays empty.
        while ((n = ::recv(s, buf, sizeof buf, 0)) > 0)
            response.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    return response;
}
#endif

// Runs a real broker on a second thread, with the test thread in the role of the service manager.
// The usual order is stage(), start(), a wait for the running state, stop() and finish().
class BrokerTest : public testing::Test {
protected:
    TempFolder dir;
    ServiceOptions options{pathFromText(FAKE_SING_BOX), dir / "config.json",
                           dir / "staging/staging.json", dir / "logs/box.log"};
    svc::ControlRequests requests;
    RecordingReports reports;
    // Declared last so that it is destroyed first: a future from std::async waits in its
    // destructor for the task, which still uses the options, requests and reports above.
    std::future<std::pair<bool, std::uint32_t>> result;

    // The script becomes the value of "fake_sing_box" and the extra text follows the closed log
    // object, so it must begin with its own comma. For example, stage("{}") writes
    // {"log":{"level":"debug","fake_sing_box":{}}}.
    void stage(const std::string& fakeScript, const std::string& extra = "") {
        writeFile(options.staging,
                  R"({"log":{"level":"debug","fake_sing_box":)" + fakeScript + "}" + extra + "}");
    }

    void start() {
        // Execute blocks until the service ends, hence the separate thread. The task reads the
        // fixture's options through this, so a test must change them before it calls start().
        result = std::async(std::launch::async, [this] {
            broker b(options);
            return b.Execute({}, requests, reports);
        });
    }

    std::pair<bool, std::uint32_t> finish(std::chrono::seconds limit = 20s) {
        // A run that exceeds the limit is recorded as a failure and then asked to stop, because
        // get() below waits without a limit. get() also empties the future, so finish() can be
        // called once for each start().
        if (result.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "Execute did not return";
            requests.send({svc::kControlStop, {}});
        }
        return result.get();
    }

    void stop() { requests.send({svc::kControlStop, kRunning}); }

    // Waits until the log holds `pattern`'s first group; returns it.
    std::string waitForLog(const std::string& pattern, std::chrono::seconds limit = 15s) {
        const std::regex re(pattern);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The file is read afresh on each round because the engine's output arrives while the
            // test polls.
            const std::string text = readFile(options.log);
            std::smatch m;
            // A pattern without a group yields the whole match, so plain text can be awaited too.
            // On timeout the failure is not fatal and the caller receives an empty string.
            if (std::regex_search(text, m, re))
                return m.size() > 1 ? m[1].str() : m[0].str();
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "log never matched " << pattern << ":\n" << readFile(options.log);
        return {};
    }
};

TEST_F(BrokerTest, StopReportsTheExactSequence) {
    stage(R"({"lines":["hello from the engine"]})");
    start();
    ASSERT_TRUE(reports.waitForState(svc::kStateRunning));
    // Waiting for the engine's line before the stop also proves that its output reaches the log.
    waitForLog("hello from the engine");
    stop();
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
    // Execute ends with stop pending as its last report and passes the outcome back as its result;
    // no stopped state is expected here.
    EXPECT_EQ(reports.reports(), (std::vector{kStartPending, kRunning, kStopPending}));
    EXPECT_FALSE(std::filesystem::exists(options.staging));
    const std::string config = readFile(options.config);
    // The staged document said "debug", so finding "warn" shows that promotion rewrites the
    // document and does not merely move it.
    EXPECT_NE(config.find(R"("level":"warn")"), std::string::npos) << config;
}

#ifdef _WIN32
// The engine is in its job from its first instruction: started suspended, assigned, resumed.
// The pause before the assignment (test only) would let an engine started running report
// "no".
TEST_F(BrokerTest, EngineIsInItsJobFromItsFirstInstruction) {
    writeFile(options.config, R"({"log":{"fake_sing_box":{}}})");
    auto writer = newRotatingWriter(options.log);
    ASSERT_TRUE(writer.ok());
    auto job = Job::create();
    ASSERT_TRUE(job.ok());
    EngineCommand command{
        options.singbox, {"run", "-c", pathText(options.config)}, options.singbox.parent_path()};
    auto engine = EngineProcess::start(command, writer->get());
    ASSERT_TRUE(engine.ok()) << engine.error();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE((*job)->assign(**engine).ok());
    ASSERT_TRUE((*engine)->resume().ok());
    EXPECT_EQ(waitForLog("in job at entry: (\\w+)"), "yes");
    (*engine)->startWaiter([] {});
    (*engine)->kill();
    (*job)->close();
    (*engine)->waitEnded();
}

// The same through Execute.
TEST_F(BrokerTest, TheServiceStartsTheEngineInsideItsJob) {
    stage("{}");
    start();
    ASSERT_TRUE(reports.waitForState(svc::kStateRunning));
    EXPECT_EQ(waitForLog("in job at entry: (\\w+)"), "yes");
    stop();
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
}
#endif

TEST_F(BrokerTest, ShutdownStopsLikeStop) {
    stage("{}");
    start();
    ASSERT_TRUE(reports.waitForState(svc::kStateRunning));
    requests.send({svc::kControlShutdown, kRunning});
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
    EXPECT_EQ(reports.reports(), (std::vector{kStartPending, kRunning, kStopPending}));
}

TEST_F(BrokerTest, NoStagedFileFailsWithoutTouchingTheConfig) {
    writeFile(options.config, "previous");
    start();
    EXPECT_EQ(finish(), std::make_pair(false, 1u));
    // A start that fails never gets past start pending; the failure itself travels in the result,
    // as exit code 1.
    EXPECT_EQ(reports.reports(), (std::vector{kStartPending}));
    EXPECT_EQ(readFile(options.config), "previous");
    EXPECT_FALSE(std::filesystem::exists(options.log)); // the engine never ran
}

TEST_F(BrokerTest, RefusedDocumentFailsAndStaysStaged) {
    writeFile(options.staging, R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0"}]})");
    start();
    EXPECT_EQ(finish(), std::make_pair(false, 1u));
    // A refusal must neither consume the staged document nor promote it.
    EXPECT_TRUE(std::filesystem::exists(options.staging));
    EXPECT_FALSE(std::filesystem::exists(options.config));
}

TEST_F(BrokerTest, EngineEndingByItselfStopsTheServiceWithoutRestart) {
    stage(R"({"exit_after_ms":200})");
    start();
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
    // Nobody asked for a stop, so stop pending is absent, and a second running report would point
    // to a restart.
    EXPECT_EQ(reports.reports(), (std::vector{kStartPending, kRunning}));
    EXPECT_NE(readFile(options.log).find("sing-box exiting (fake)"), std::string::npos);
}

TEST_F(BrokerTest, InterrogateReportsTheLastStatusAgain) {
    stage("{}");
    start();
    ASSERT_TRUE(reports.waitForState(svc::kStateRunning));
    requests.send({svc::kControlInterrogate, kRunning});
    requests.send({200, kRunning}); // a control it does not know is ignored
    requests.send({svc::kControlInterrogate, kRunning});
    stop();
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
    // The first running report comes from the start and the other two answer the two
    // interrogations; control 200 adds none. The list also needs the controls to be handled in the
    // order they were sent.
    EXPECT_EQ(reports.reports(),
              (std::vector{kStartPending, kRunning, kRunning, kRunning, kStopPending}));
}

TEST_F(BrokerTest, StopEndsTheEngineAndEveryDescendant) {
    stage(R"({"spawn_child":true,"spawn_escaped_child":true})");
    start();
    ASSERT_TRUE(reports.waitForState(svc::kStateRunning));
    // The pattern cannot pick up the escaped child's line, because there the word "escaped" stands
    // between the prefix and "child pid".
    const long child = std::stol(waitForLog(R"(fake-sing-box: child pid (\d+))"));
    const long escaped = std::stol(waitForLog(R"(fake-sing-box: escaped child pid (\d+))"));
    // Both must be seen alive first, or the checks after the stop would also pass for children
    // that had ended by themselves.
    EXPECT_TRUE(processAlive(child));
    EXPECT_TRUE(processAlive(escaped));
    stop();
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
    EXPECT_FALSE(processAlive(child));
    EXPECT_FALSE(processAlive(escaped));
}

TEST_F(BrokerTest, ADescendantHoldingTheOutputCannotHangTheEnd) {
    // The engine exits while its child keeps the pipe open: the drain is bounded and the
    // job close ends the child.
    stage(R"({"spawn_child":true,"exit_after_ms":300})");
    start();
    const long child = std::stol(waitForLog(R"(fake-sing-box: child pid (\d+))"));
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
    EXPECT_FALSE(processAlive(child));
}

TEST_F(BrokerTest, StagedLinkIsRefusedAndItsTargetLeftAlone) {
    const Path target = dir / "private.json";
    // The target is well-formed JSON, so a parse error cannot be the reason for the refusal.
    writeFile(target, R"({"route":{"final":"private"}})");
    std::filesystem::create_directories(options.staging.parent_path());
    std::error_code ec;
    // The error_code overload does not throw, which lets the test skip where the system or the
    // account may not create links.
    std::filesystem::create_symlink(target, options.staging, ec);
    if (ec)
        GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
    start();
    EXPECT_EQ(finish(), std::make_pair(false, 1u));
    EXPECT_FALSE(std::filesystem::exists(options.config));
    EXPECT_EQ(readFile(target), R"({"route":{"final":"private"}})");
}

TEST_F(BrokerTest, UnopenableLogStillReachesRunning) {
    // A regular file in the folder's place makes creating the log folder fail even for a
    // privileged account, which permission bits would not guarantee.
    writeFile(dir / "blocker", "a file where the log folder should be");
    options.log = dir / "blocker" / "logs" / "box.log";
    stage(R"({"lines":["into the void"]})");
    start();
    ASSERT_TRUE(reports.waitForState(svc::kStateRunning));
    stop();
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
    EXPECT_EQ(reports.reports(), (std::vector{kStartPending, kRunning, kStopPending}));
}

TEST_F(BrokerTest, MissingEngineFailsAfterPromotion) {
    options.singbox = dir / "no-such-engine";
    stage("{}");
    start();
    EXPECT_EQ(finish(), std::make_pair(false, 1u));
    EXPECT_EQ(reports.reports(), (std::vector{kStartPending}));
    // The configuration is promoted before the engine is launched, so it stays in place when the
    // launch fails.
    EXPECT_TRUE(std::filesystem::exists(options.config));
}

TEST_F(BrokerTest, ControlApiServesCountersBehindTheSecret) {
    // The engine side of the control API contract, as the plugin will rely on it.
    stage(R"({"traffic":{"download":1000,"upload":10,"download_step":500,"upload_step":5}})",
          R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:0","secret":"s3"}})");
    start();
    ASSERT_TRUE(reports.waitForState(svc::kStateRunning));
    // The controller is configured with port 0, which lets the system pick a free port; the log is
    // where the test learns the number.
    const std::string port = waitForLog(R"(listening at 127\.0\.0\.1:(\d+))");
    // std::stoi below throws on an empty string, so a port that was never logged has to end the
    // test here.
    ASSERT_FALSE(port.empty());
#ifndef _WIN32
    EXPECT_NE(httpGet(std::stoi(port), "/connections", "wrong").find("401"), std::string::npos);
    EXPECT_NE(httpGet(std::stoi(port), "/connections", "s3").find(R"("downloadTotal":1000)"),
              std::string::npos);
    // The second authorised read is one step further: 1000 + 500 gives 1500 and 10 + 5 gives 15.
    // The first one still showed 1000, so the refused request did not advance the counters.
    const std::string second = httpGet(std::stoi(port), "/connections", "s3");
    EXPECT_NE(second.find(R"("downloadTotal":1500)"), std::string::npos) << second;
    EXPECT_NE(second.find(R"("uploadTotal":15)"), std::string::npos) << second;
#endif
    stop();
    EXPECT_EQ(finish(), std::make_pair(false, 0u));
}

} // namespace
} // namespace velk::service
