// The real service under the Linux stand-in, driven through velk-svcctl. Stable states only.
#include "../../unit/service/temp_folder.h"
#include "svcctl/client.h"
#include "svcctl/codes.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velk::test::readFile;
using velk::test::TempFolder;
using velk::test::writeFile;

struct ProgramRun {
    // Stays -1 when the program could not be started or was ended by a signal, so it cannot be
    // mistaken for a real exit code.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program with `env` as its whole environment, capturing both streams.
ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    TempFolder capture;
    // Output goes to files, not pipes: a child that writes a lot cannot block on a full pipe while
    // the test is waiting for it to end.
    const std::string outPath = capture / "out";
    const std::string errPath = capture / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input, a program that tries to read gets end of file at once instead
    // of hanging the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char*> argv, envp;
    // The pointers refer to the strings in args and env, so neither vector may change before the
    // spawn. Both arrays must end with a null pointer.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    ProgramRun result;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        // A signal that reaches the test can interrupt the wait; only then is it repeated. Other
        // errors leave the loop.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after the child has been reaped, so its output is complete.
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// Turns "NAME: value" lines into a map, split at the first ": ". The line "STATE: 4 RUNNING" gives
// the field STATE with the value "4 RUNNING". Lines without the separator are skipped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> parseQuery(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        // On a last line without a newline, end is npos and the count is far too large; substr
        // cuts it to the rest of the text.
        const std::string line = text.substr(pos, end - pos);
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            fields[line.substr(0, colon)] = line.substr(colon + 2);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return fields;
}

// Gives each test its own service root in a temporary folder. The env list is the whole
// environment of every svcctl process, so separate calls meet the same service records only
// through that root.
class ServiceStandIn : public testing::Test {
protected:
    TempFolder root;
    const std::string name = "VelkVPNTunnel";
    std::vector<std::string> env{"VELK_SERVICE_ROOT=" + root.path().string(), "PATH=/usr/bin:/bin"};

    ProgramRun svcctl(std::vector<std::string> args) {
        args.insert(args.begin(), VELK_SVCCTL);
        return run(args, env);
    }

    // Builds a command of the form "create NAME -e KEY=VALUE ... -- PROGRAM ARGS". What follows
    // "--" is the service's own command line, so the -e options must come before it.
    void create(const std::vector<std::string>& serviceEnv) {
        std::vector<std::string> args{"create", name};
        for (const auto& e : serviceEnv) {
            args.push_back("-e");
            args.push_back(e);
        }
        args.insert(args.end(), {"--", VELKVPNSVC, "-singbox", FAKE_SING_BOX});
        ASSERT_EQ(svcctl(args).exitCode, 0);
    }

    std::map<std::string, std::string> query() { return parseQuery(svcctl({"query", name}).out); }

    // Polls until the state is `state` (a stable state) or the limit passes.
    std::map<std::string, std::string> waitForState(const std::string& state,
                                                    std::chrono::seconds limit = 15s) {
        // On a timeout the last answer is returned without a failure being recorded, so callers
        // must check STATE themselves.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto q = query();
        // The match includes the space after the number and is tried at position 0 only, so "1"
        // accepts "1 STOPPED" but would not accept a state that merely begins with the digit 1. A
        // failed query leaves STATE empty, which does not match, and the loop tries again.
        while (q["STATE"].rfind(state + " ", 0) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(25ms);
            q = query();
        }
        return q;
    }
};

TEST_F(ServiceStandIn, StartRunsTheEngineAndStopEndsIt) {
    const auto data = root / "pd" / "Velk VPN";
    create({"ProgramData=" + (root / "pd").string()});
    writeFile(
        data / "staging" / "staging.json",
        R"({"log":{"fake_sing_box":{"lines":["engine says hi"]}},"outbounds":[{"type":"direct"}]})");

    const ProgramRun started = svcctl({"start", name});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    auto q = waitForState("4");
    ASSERT_EQ(q["STATE"], "4 RUNNING");
    EXPECT_EQ(q["CONTROLS_ACCEPTED"], "5");
    const pid_t pid = std::stoi(q["PID"]);
    EXPECT_GT(pid, 0);
    // The staged document sets no log level, so finding one in config.json shows that the service
    // writes its own processed form and not a plain copy.
    EXPECT_NE(readFile(data / "config.json").find(R"("level":"warn")"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(data / "staging" / "staging.json"));

    // Engine output reaches the log (it may lag the Running report).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readFile(data / "logs" / "box.log").find("engine says hi") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(25ms);
    EXPECT_NE(readFile(data / "logs" / "box.log").find("engine says hi"), std::string::npos);

    // The service is still running, so a second start must be refused with its own error number.
    // The stop at the end of the test is checked the same way, against a service that has already
    // stopped.
    EXPECT_EQ(svcctl({"start", name}).err, "[SC] StartService FAILED 1056\n");

    const ProgramRun stopped = svcctl({"stop", name});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    q = waitForState("1");
    EXPECT_EQ(q["STATE"], "1 STOPPED");
    EXPECT_EQ(q["WIN32_EXIT_CODE"], "0");
    EXPECT_EQ(svcctl({"stop", name}).err, "[SC] ControlService FAILED 1062\n");
}

TEST_F(ServiceStandIn, StartWithoutAStagedFileStopsWithExitCodeOne) {
    create({"ProgramData=" + (root / "pd").string()});
    // The start request itself succeeds even though the service then gives up. The failure shows
    // only in the service's record, so the test has to wait for that.
    ASSERT_EQ(svcctl({"start", name}).exitCode, 0);
    auto q = waitForState("1");
    EXPECT_EQ(q["STATE"], "1 STOPPED");
    EXPECT_EQ(q["WIN32_EXIT_CODE"], "1");
}

// The service reports Stopped just before its process ends; a query that read the record before
// the report and found the process gone after it used to answer 1067 (process aborted).
TEST_F(ServiceStandIn, RefusedStartsReadTheirExitCodeNeverAnAbort) {
    create({"ProgramData=" + (root / "pd").string()});
    // In-process client calls: a process per query would make each round several times
    // dearer than the service run it checks.
    ::setenv(velk::svc::kServiceRootVariable, root.path().c_str(), 1);
    auto manager = velk::svc::ServiceManager::connect();
    ASSERT_TRUE(manager.ok());
    auto service = (*manager)->openService(name);
    ASSERT_TRUE(service.ok());
    // The window between the report and the end of the process is very short, so a single start
    // would rarely meet it. Many rounds make a wrong answer likely to show.
    constexpr int kStarts = 300;
    for (int i = 0; i < kStarts; ++i) {
        ASSERT_TRUE((*service)->start().ok()) << "start " << i;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        auto status = (*service)->query();
        while (status.ok() && status->currentState != velk::svc::kStateStopped &&
               std::chrono::steady_clock::now() < deadline) {
            // A short sleep keeps the queries frequent around the moment the process ends, which
            // is where the wrong code could be read.
            std::this_thread::sleep_for(5ms);
            status = (*service)->query();
        }
        ASSERT_TRUE(status.ok()) << "start " << i;
        ASSERT_EQ(status->currentState, velk::svc::kStateStopped) << "start " << i;
        ASSERT_EQ(status->win32ExitCode, 1u) << "start " << i;
    }
}

// Staged files another local user can leave for the service: each is refused (exit code 1),
// stays where it was, and leaves config.json untouched. The service runs under /usr/bin/time
// so that its peak memory is known.
TEST_F(ServiceStandIn, HostileStagedFilesAreRefused) {
    const auto data = root / "pd" / "Velk VPN";
    const auto staged = data / "staging" / "staging.json";
    struct Case {
        const char* name;
        // The planting is a function, not ready-made data, because the staging folder is deleted
        // and made anew before each case. The lambdas hold data and staged by reference, so both
        // must outlive the table.
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"sparse 64 GiB",
         [&] {
             writeFile(staged, R"({"log":{}})");
             // Growing the file leaves a hole, so its size reads 68,719,476,736 bytes while almost
             // no disk space is used.
             std::filesystem::resize_file(staged, std::uintmax_t{64} << 30);
         }},
        {"hard link to a file the user cannot otherwise stage",
         [&] {
             writeFile(root / "other.json", R"({"outbounds":[{"type":"direct"}]})");
             std::filesystem::create_hard_link(root / "other.json", staged);
         }},
        {"NUL followed by more document",
         [&] {
             // The NUL is added to a std::string as a char. Inside one plain literal it would end
             // the text there, and the part after it would never reach the file.
             writeFile(staged,
                       std::string(R"({"log":{}})") + '\0' + R"(,"inbounds":[{"type":"mixed"}]})");
         }},
        // Spellings of denied and path-checked keys that a folding of ASCII letters misses.
        {"external_ui with a dotless i",
         [&] {
             // The bytes C4 B1 are the UTF-8 form of U+0131, whose upper case is a plain I. A
             // reader that compares names by upper case would therefore take this key for
             // external_ui.
             writeFile(staged, "{\"experimental\":{\"clash_api\":{\"external_u\xc4\xb1\":"
                               "\"C:\\\\Users\"}},\"outbounds\":[{\"type\":\"direct\"}]}");
         }},
        {"EXTERNAL_UI with a capital dotted I",
         [&] {
             writeFile(staged, "{\"experimental\":{\"clash_api\":{\"EXTERNAL_U\xc4\xb0\":"
                               "\"C:\\\\Users\"}},\"outbounds\":[{\"type\":\"direct\"}]}");
         }},
        {"external_ui and its download URL with a dotless i",
         [&] {
             writeFile(staged, "{\"experimental\":{\"clash_api\":{\"external_u\xc4\xb1\":"
                               "\"C:\\\\x\",\"external_u\xc4\xb1_download_url\":"
                               "\"http://198.51.100.66/ui.zip\"}}}");
         }},
        {"route.geoip.path with a dotless i and a UNC path",
         [&] {
             // The backslashes are escaped twice, for C++ and for JSON. Eight in the source are
             // four in the file and two in the decoded value, which is how a UNC path starts.
             writeFile(staged, "{\"route\":{\"geo\xc4\xb1p\":{\"path\":"
                               "\"\\\\\\\\198.51.100.66\\\\s\\\\geoip.db\"}}}");
         }},
        {"listen with a long s",
         [&] {
             // C5 BF is the UTF-8 form of U+017F, which Unicode case folding turns into s, so the
             // key folds to "listen".
             writeFile(staged, "{\"dns\":{\"servers\":[{\"li\xc5\xbften\":\"0.0.0.0\"}]}}");
         }},
        {"a shadowsocks plugin with a certificate path",
         [&] {
             // In a raw literal the backslashes are escaped for JSON only: four here are two in
             // the decoded value.
             writeFile(staged, R"({"outbounds":[{"type":"shadowsocks","plugin":"v2ray-plugin",)"
                               R"("plugin_opts":"tls;cert=\\\\198.51.100.66\\share\\c.pem"}]})");
         }},
    };
    // The measurement file lies in the root, outside the data folder, so clearing that folder
    // between cases does not remove it.
    const std::string rss = (root / "rss").string();
    // /usr/bin/time is the registered program and starts the real service as its child. The format
    // writes the peak resident size in KiB and the elapsed seconds to the file named by -o.
    std::vector<std::string> args{"create",     name,
                                  "-e",         "ProgramData=" + (root / "pd").string(),
                                  "--",         "/usr/bin/time",
                                  "-f",         "%M %e",
                                  "-o",         rss,
                                  VELKVPNSVC,   "-singbox",
                                  FAKE_SING_BOX};
    ASSERT_EQ(svcctl(args).exitCode, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder with a known config.json, so a leftover from the
        // case before cannot decide the result.
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(staged.parent_path());
        writeFile(data / "config.json", "previous");
        c.plant();
        // Taken after planting, so the comparison below shows that the refused file was neither
        // cut nor replaced by one of another size.
        const auto sizeBefore = std::filesystem::file_size(staged);
        ASSERT_EQ(svcctl({"start", name}).exitCode, 0);
        const auto q = waitForState("1");
        EXPECT_EQ(q.at("STATE"), "1 STOPPED");
        EXPECT_EQ(q.at("WIN32_EXIT_CODE"), "1");
        EXPECT_EQ(readFile(data / "config.json"), "previous");
        ASSERT_TRUE(std::filesystem::exists(staged));
        EXPECT_EQ(std::filesystem::file_size(staged), sizeBefore);
        // The stand-in reads Stopped as the service reports it, just before /usr/bin/time
        // writes its line.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (readFile(rss).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        // If no line arrives in time both values stay 0, and the check that the peak is above 0
        // fails instead of passing on a missing measurement.
        long peakKiB = 0;
        double seconds = 0;
        std::istringstream(readFile(rss)) >> peakKiB >> seconds;
        // Far below the file: nothing is read past the cap.
        EXPECT_GT(peakKiB, 0);
        // The limit is 256 MiB, while the sparse file is 64 GiB, so reading that file into memory
        // could not go unnoticed.
        EXPECT_LT(peakKiB, 256 * 1024);
        RecordProperty(std::string(c.name) + " peak KiB", std::to_string(peakKiB));
        std::printf("%s: service peak %ld KiB, %.2f s\n", c.name, peakKiB, seconds);
        // Removed so that the next round waits for its own line; the wait above ends as soon as
        // the file has content.
        std::filesystem::remove(rss);
    }
}

// The plugin names its user in the start request; a document that another user put in place
// of the staged one is refused and stays, and config.json is not touched.
TEST_F(ServiceStandIn, AStartNamingItsUserRefusesAFileOwnedByAnother) {
    const auto data = root / "pd" / "Velk VPN";
    const auto staged = data / "staging" / "staging.json";
    create({"ProgramData=" + (root / "pd").string()});
    writeFile(data / "config.json", "previous");
    writeFile(staged, R"({"outbounds":[{"type":"direct"}]})");
    // The test owns the file it wrote, so naming the next user id creates the mismatch without
    // needing the rights to change a file's owner.
    const std::string other = "-staging-owner=" + std::to_string(::geteuid() + 1);
    ASSERT_EQ(svcctl({"start", name, other}).exitCode, 0);
    auto q = waitForState("1");
    EXPECT_EQ(q["STATE"], "1 STOPPED");
    EXPECT_EQ(q["WIN32_EXIT_CODE"], "1");
    EXPECT_EQ(readFile(data / "config.json"), "previous");
    EXPECT_TRUE(std::filesystem::exists(staged));
    // Named twice: refused as well.
    const std::string self = "-staging-owner=" + std::to_string(::geteuid());
    // Both values are the right owner, so the refusal can only come from the option being given
    // twice.
    ASSERT_EQ(svcctl({"start", name, self, self}).exitCode, 0);
    EXPECT_EQ(waitForState("1")["WIN32_EXIT_CODE"], "1");
    EXPECT_TRUE(std::filesystem::exists(staged));

    // The same file with the right owner named once is accepted. This shows that the two refusals
    // were about the owner argument and not about the document.
    ASSERT_EQ(svcctl({"start", name, self}).exitCode, 0);
    ASSERT_EQ(waitForState("4")["STATE"], "4 RUNNING");
    EXPECT_NE(readFile(data / "config.json"), "previous");
    EXPECT_FALSE(std::filesystem::exists(staged));
    ASSERT_EQ(svcctl({"stop", name}).exitCode, 0);
    EXPECT_EQ(waitForState("1")["STATE"], "1 STOPPED");
}

TEST_F(ServiceStandIn, UnsetProgramDataUsesTheRelativeFolder) {
    // The stand-in runs services in its root folder, as the SCM runs them in System32.
    create({});
    // The service gets no ProgramData, so its folder is expected directly below the root, without
    // the "pd" level used by the other tests.
    writeFile(root / "Velk VPN" / "staging" / "staging.json", R"({})");
    ASSERT_EQ(svcctl({"start", name}).exitCode, 0);
    ASSERT_EQ(waitForState("4")["STATE"], "4 RUNNING");
    EXPECT_TRUE(std::filesystem::exists(root / "Velk VPN" / "config.json"));
    EXPECT_TRUE(std::filesystem::exists(root / "Velk VPN" / "logs" / "box.log"));
    ASSERT_EQ(svcctl({"stop", name}).exitCode, 0);
    EXPECT_EQ(waitForState("1")["STATE"], "1 STOPPED");
}

TEST_F(ServiceStandIn, UnknownOrDeletedServiceIs1060AndANewOneReadsNeverStarted) {
    EXPECT_EQ(svcctl({"query", "Nope"}).err, "[SC] OpenService FAILED 1060\n");
    create({});
    auto q = query();
    EXPECT_EQ(q["STATE"], "1 STOPPED");
    // A service that has never run is stopped too, so only the exit code separates it from one
    // that ended normally, which reads 0.
    EXPECT_EQ(q["WIN32_EXIT_CODE"], "1077");
    // The name is taken, so the create is refused even though it names a different program. The
    // record must stay usable for the delete that follows.
    EXPECT_EQ(svcctl({"create", name, "--", "/bin/true"}).err, "[SC] CreateService FAILED 1073\n");
    EXPECT_EQ(svcctl({"delete", name}).exitCode, 0);
    // The deleted name must give the same answer as one that never existed.
    EXPECT_EQ(svcctl({"query", name}).err, "[SC] OpenService FAILED 1060\n");
}

// Direct children of a process, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the folders whose names are all digits are processes; /proc holds many other
        // entries.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read. It is then skipped, since it is no
        // longer a child of anyone.
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Running or sleeping; a zombie nobody reaps counts as gone.
bool isAlive(pid_t pid) {
    // A missing or unreadable stat file means the process is gone, so a pid that has already been
    // reaped reads as not alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // For "812 (fake-sing-box) S 640" the text after the last ')' is " S 640", so the state read
    // is S and the process counts as alive.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    return rest >> state && state != 'Z' && state != 'X';
}

// The children of `parent` that run fake-sing-box (the service has a guardian child too).
std::vector<pid_t> enginesBelow(pid_t parent) {
    std::vector<pid_t> out;
    for (const pid_t pid : childrenOf(parent)) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        // The kernel keeps at most 15 characters of a program's name in comm. This name has 13, so
        // the comparison sees all of it; a longer one would never match.
        if (std::getline(comm, name) && name == "fake-sing-box")
            out.push_back(pid);
    }
    return out;
}

TEST_F(ServiceStandIn, AServiceThatDiesReadsStopped) {
    create({"ProgramData=" + (root / "pd").string()});
    // This setting makes the fake engine start a process of its own and log that process's pid,
    // which the test looks for below.
    writeFile(root / "pd" / "Velk VPN" / "staging" / "staging.json",
              R"({"log":{"fake_sing_box":{"spawn_child":true}}})");
    ASSERT_EQ(svcctl({"start", name}).exitCode, 0);
    auto q = waitForState("4");
    ASSERT_EQ(q["STATE"], "4 RUNNING");
    const pid_t service = std::stoi(q["PID"]);
    // The engines must be found before the kill. Once the service is dead its children get another
    // parent, and a search below its pid finds nothing.
    const std::vector<pid_t> engines = enginesBelow(service);
    ASSERT_EQ(engines.size(), 1u);
    // The engine's own child: it must not outlive a killed service either.
    const std::string log = (root / "pd" / "Velk VPN" / "logs" / "box.log").string();
    const std::string marker = "fake-sing-box: child pid ";
    pid_t child = 0;
    // The pid line may come later than the Running state, so the log is read again until the
    // marker is followed by a number. While atoi gives 0 the loop goes on, up to the limit.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         child == 0 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        const std::string text = readFile(log);
        if (const auto at = text.find(marker); at != std::string::npos)
            child = std::atoi(text.c_str() + at + marker.size());
    }
    ASSERT_GT(child, 0);
    // Shows that the child was alive before the kill; otherwise its absence afterwards would prove
    // nothing.
    ASSERT_TRUE(isAlive(child));
    ::kill(service, SIGKILL);
    auto after = waitForState("1");
    EXPECT_EQ(after["STATE"], "1 STOPPED");
    EXPECT_EQ(after["WIN32_EXIT_CODE"], "1067");
    // The engine goes with a killed service, as with a job object on Windows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The engine and its child may end a little after the service reads Stopped, so both get the
    // same ten seconds before the checks.
    while ((isAlive(engines[0]) || isAlive(child)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(isAlive(engines[0]));
    EXPECT_FALSE(isAlive(child));
    // Reached with a live child only when the check above has failed; it keeps that process from
    // outliving the test run.
    if (isAlive(child))
        ::kill(child, SIGKILL);
}

TEST(ServiceProgram, OutsideTheStandInItExitsZero) {
    // Runs without the fixture, so no service root is in the environment. The program must then
    // end by itself instead of waiting for a service manager.
    const ProgramRun r = run({VELKVPNSVC}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.exitCode, 0);
    const ProgramRun bad = run({VELKVPNSVC, "-bogus"}, {});
    // A bad option has its own exit code and prints the usage text, which sets it apart from the
    // plain run above.
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("Usage of"), std::string::npos);
}

} // namespace
