#include "base/unique_fd.h"
#include "engine_process.h"
#include "rotating_writer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velk::service {

namespace {

struct ProcInfo {
    pid_t ppid = 0;
    bool zombie = false;
};

std::map<pid_t, ProcInfo> processTable() {
    std::map<pid_t, ProcInfo> table;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return table;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        std::getline(in, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size())
            continue;
        ProcInfo info;
        const char state = text[close + 2];
        info.zombie = state == 'Z' || state == 'X';
        info.ppid = static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
        table[static_cast<pid_t>(pid)] = info;
    }
    ::closedir(dir);
    return table;
}

class PosixEngine;

class PosixJob final : public Job {
public:
    Result<void> assign(const EngineProcess& engine) override;
    void close() override;

private:
    std::mutex m_mutex;
    bool m_closed = false;
    pid_t m_engine = 0;
    // Held by this process only: its end, when the service dies without closing the job, is
    // the guardian's signal.
    UniqueFd m_guardianPipe;
};

// A killed service cannot close its job: the engine goes with it (its parent-death signal),
// but the engine's own children would be handed to init and live on. The guardian, a child
// of the service outside the engine's process group, waits for the end of a pipe only the
// service holds and then ends the engine's whole group. Closing the job kills the guardian
// with every other descendant, so a normal stop never reaches it. Only async-signal-safe
// calls after the fork: the service has threads.
Result<UniqueFd> startGuardian(pid_t engineGroup) {
    auto pipe = makePipe();
    if (!pipe)
        return fail("start guardian: " + std::string(std::strerror(pipe.error())));
    const pid_t pid = ::fork();
    if (pid < 0)
        return fail("start guardian: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        const int watch = pipe->read.get();
        if (::dup2(watch, 3) < 0)
            ::_exit(127);
        ::close_range(4, ~0U, 0);
        char byte;
        ssize_t n;
        while ((n = ::read(3, &byte, 1)) < 0 && errno == EINTR) {
        }
        ::kill(-engineGroup, SIGKILL);
        ::_exit(0);
    }
    return std::move(pipe->write);
}

class PosixEngine final : public EngineProcess {
public:
    PosixEngine(pid_t pid, UniqueFd output, UniqueFd wakeRead, UniqueFd wakeWrite,
                rotatingWriter* writer)
        : m_pid(pid)
        , m_output(std::move(output))
        , m_wakeRead(std::move(wakeRead))
        , m_wakeWrite(std::move(wakeWrite))
        , m_writer(writer) {
        if (m_output)
            m_reader = std::thread([this] { readOutput(); });
        else
            m_readerDone = true;
    }

    ~PosixEngine() override {
        if (!m_waiter.joinable()) {
            // A failed start: nobody waits, so reap it here.
            kill();
            reap();
        } else {
            m_waiter.join();
        }
        if (m_wakeWrite) {
            const char byte = 1;
            (void)!::write(m_wakeWrite.get(), &byte, 1);
        }
        if (m_reader.joinable())
            m_reader.join();
    }

    // The subreaper holds the engine from its fork on: there is nothing to wait for.
    Result<void> resume() override { return {}; }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(m_pid); }

    void startWaiter(std::function<void()> onEnded) override {
        m_waiter = std::thread([this, onEnded = std::move(onEnded)] {
            // Wait without reaping, so that kill() can never hit a reused pid.
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0 &&
                   errno == EINTR) {
            }
            reap();
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait_for(lock, kDrainLimit, [this] { return m_readerDone; });
                m_ended = true;
            }
            m_cv.notify_all();
            onEnded();
        });
    }

    void kill() override {
        std::lock_guard lock(m_mutex);
        if (!m_reaped)
            ::kill(m_pid, SIGKILL);
    }

    void waitEnded() override {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_ended; });
    }

private:
    void reap() {
        std::lock_guard lock(m_mutex);
        if (m_reaped)
            return;
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
    }

    void readOutput() {
        static constexpr std::size_t kChunk = 64 * 1024;
        std::unique_ptr<char[]> buf(new char[kChunk]);
        for (;;) {
            pollfd fds[2] = {{m_output.get(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents != 0)
                break;
            const ssize_t n = ::read(m_output.get(), buf.get(), kChunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            m_writer->Write(std::string_view(buf.get(), static_cast<std::size_t>(n)));
        }
        {
            std::lock_guard lock(m_mutex);
            m_readerDone = true;
        }
        m_cv.notify_all();
    }

    const pid_t m_pid;
    // Closed after the threads are joined (the destructor's body joins them).
    const UniqueFd m_output;
    const UniqueFd m_wakeRead;
    const UniqueFd m_wakeWrite;
    rotatingWriter* const m_writer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_reaped = false;
    bool m_readerDone = false;
    bool m_ended = false;
    std::thread m_reader;
    std::thread m_waiter;
};

Result<void> PosixJob::assign(const EngineProcess& engine) {
    std::lock_guard lock(m_mutex);
    const auto pid = static_cast<pid_t>(engine.pid());
    if (m_closed || ::kill(pid, 0) != 0)
        return fail("assign engine to job: " +
                    std::string(std::strerror(m_closed ? ESRCH : errno)));
    m_engine = pid;
    // The engine made itself the leader of its own process group before it ran.
    auto guardian = startGuardian(pid);
    if (!guardian)
        return fail(guardian.error());
    m_guardianPipe = std::move(*guardian);
    return {};
}

void PosixJob::close() {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    m_closed = true;
    // Kill every descendant until none is left alive: orphans of killed processes come back
    // to this subreaper and are caught on the next pass. Zombies other than the engine (whose
    // waiter reaps it) are reaped here.
    const pid_t self = ::getpid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const auto table = processTable();
        std::multimap<pid_t, pid_t> children;
        for (const auto& [pid, info] : table)
            children.emplace(info.ppid, pid);
        std::vector<pid_t> pending{self};
        bool anyAlive = false;
        while (!pending.empty()) {
            const pid_t parent = pending.back();
            pending.pop_back();
            const auto range = children.equal_range(parent);
            for (auto it = range.first; it != range.second; ++it) {
                const pid_t pid = it->second;
                pending.push_back(pid);
                if (!table.at(pid).zombie) {
                    anyAlive = true;
                    ::kill(pid, SIGKILL);
                } else if (parent == self && pid != m_engine) {
                    ::waitpid(pid, nullptr, WNOHANG);
                }
            }
        }
        if (!anyAlive || std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

Result<std::unique_ptr<Job>> Job::create() {
    // Orphans of the engine's descendants are reparented here instead of to init, so the job
    // can still find and end them.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return fail("create job: " + std::string(std::strerror(errno)));
    return std::unique_ptr<Job>(std::make_unique<PosixJob>());
}

Result<std::unique_ptr<EngineProcess>> EngineProcess::start(const EngineCommand& command,
                                                            rotatingWriter* writer) {
    // Everything the child uses is prepared before fork.
    std::vector<std::string> args;
    args.push_back(command.program.string());
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string program = command.program.string();
    const std::string workdir = command.workingDirectory.string();

    UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullFd)
        return fail("start engine: open /dev/null: " + std::string(std::strerror(errno)));
    auto errPipe = makePipe();
    if (!errPipe)
        return fail("start engine: " + std::string(std::strerror(errPipe.error())));
    Pipe err = std::move(*errPipe);
    Pipe out;
    Pipe wake;
    if (writer != nullptr) {
        auto outPipe = makePipe();
        if (!outPipe)
            return fail("start engine: " + std::string(std::strerror(outPipe.error())));
        auto wakePipe = makePipe();
        if (!wakePipe)
            return fail("start engine: " + std::string(std::strerror(wakePipe.error())));
        out = std::move(*outPipe);
        wake = std::move(*wakePipe);
    }
    const int sink = writer != nullptr ? out.write.get() : nullFd.get();

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return fail("start engine: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        ::setpgid(0, 0);
        // As a job does on Windows: the engine dies with the service, even a killed one.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGUSR1, SIGINT, SIGPIPE, SIGHUP})
            ::signal(sig, SIG_DFL);
        // Only the three standard descriptors reach the engine.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        int code = 0;
        if (::dup2(nullFd.get(), 0) < 0 || ::dup2(sink, 1) < 0 || ::dup2(sink, 2) < 0)
            code = errno;
        else if (::chdir(workdir.c_str()) != 0)
            code = errno;
        else
            ::execv(program.c_str(), argv.data());
        if (code == 0)
            code = errno;
        (void)!::write(err.write.get(), &code, sizeof code);
        ::_exit(127);
    }
    // Both sides set the group, so it exists whichever runs first.
    (void)::setpgid(pid, pid);
    err.write.reset();
    out.write.reset();
    int code = 0;
    ssize_t n;
    while ((n = ::read(err.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail("start engine: " + program + ": " + std::strerror(code));
    }
    auto engine = std::make_unique<PosixEngine>(pid, std::move(out.read), std::move(wake.read),
                                                std::move(wake.write), writer);
    return std::unique_ptr<EngineProcess>(std::move(engine));
}

} // namespace velk::service
