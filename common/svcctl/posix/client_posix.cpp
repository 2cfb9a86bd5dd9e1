// The stand-in's client side: registration and status files under VELK_SERVICE_ROOT,
// Stop as SIGTERM, Interrogate as SIGUSR1.
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "svcctl/client.h"
#include "svcctl/posix/standin_files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::svc {

// Turns service manager calls into work on files, processes and signals. connect checks the root
// folder, openService checks the registration, and the resulting Service keeps just root and name,
// so query, start and control read the files afresh on each call. start forks twice and uses three
// pipes: one brings back the service's pid, one holds the service until StartPending is written,
// and one carries an exec error. start and control work under the per-service lock, so reading the
// status and acting on it form one step; query takes no lock.
struct ServiceManager::Impl {
    std::string root;
};

struct Service::Impl {
    std::string root;
    std::string name;
};

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr cannot destroy an incomplete type.
ServiceManager::~ServiceManager() = default;

// An unset or empty variable, a missing path and a path that is not a folder all give 1063. Plain
// new is used because make_unique cannot reach the private constructor.
Result<std::unique_ptr<ServiceManager>, Win32Error> ServiceManager::connect() {
    const char* root = std::getenv(kServiceRootVariable);
    struct stat st {};
    if (root == nullptr || *root == '\0' || ::stat(root, &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(kErrorFailedServiceControllerConnect);
    return std::unique_ptr<ServiceManager>(new ServiceManager(std::make_unique<Impl>(Impl{root})));
}

// The name is validated before it becomes part of a path. Just the registration file has to exist,
// so a service that was never started opens too.
Result<std::unique_ptr<Service>, Win32Error>
ServiceManager::openService(const std::string& name) const {
    if (!standin::validServiceName(name))
        return fail(kErrorInvalidName);
    if (::access(standin::registrationPath(m_impl->root, name).c_str(), F_OK) != 0)
        return fail(kErrorServiceDoesNotExist);
    return std::unique_ptr<Service>(
        new Service(std::make_unique<Service::Impl>(Service::Impl{m_impl->root, name})));
}

Service::Service(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
Service::~Service() = default;

// The registration is checked again because the service may have been deleted since it was opened;
// that gives 1060 instead of a status.
Result<ServiceStatus, Win32Error> Service::query() const {
    if (::access(standin::registrationPath(m_impl->root, m_impl->name).c_str(), F_OK) != 0)
        return fail(kErrorServiceDoesNotExist);
    return standin::effectiveStatus(standin::statusPath(m_impl->root, m_impl->name));
}

namespace {

// Maps the errno of a failed execve: a missing program gives 2, a file that may not be executed
// gives 5, and others such as ENOEXEC give 31.
Win32Error fromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
        return kErrorAccessDenied;
    default:
        return kErrorGenFailure;
    }
}

// True only when all `size` bytes arrived. End-of-file or an error gives false, possibly with part
// of the buffer filled, so callers must not use it then.
bool readAll(int fd, void* buf, std::size_t size) {
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The bytes of one plain value, for a pipe between parent and child.
template <typename T>
std::string_view bytesOf(const T& value) {
    return {reinterpret_cast<const char*>(&value), sizeof value};
}

// The service starts as a grandchild in its own session (detached, reparented to init),
// held at a gate until its StartPending status is on disk, so its own reports always win.
[[noreturn]] void runGrandchild(int gate, int gateWrite, int errorFd, int nullFd,
                                const char* workdir, char* const* argv, char* const* envp) {
    ::close(gateWrite); // else the gate could never read end-of-file
    // No byte is ever sent: the read returns 0 once the last write end is closed. The copies are
    // this process's own, the middle child's, gone when it exits, and the parent's, closed after
    // it has written the status.
    char byte;
    while (::read(gate, &byte, 1) < 0 && errno == EINTR) {
    }
    // A blocked mask and ignored signals survive execve, so a caller's settings could otherwise
    // keep SIGTERM or SIGUSR1 from the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGUSR1, SIGINT, SIGPIPE, SIGHUP})
        ::signal(sig, SIG_DFL);
    // Both are moved to 10 or above so that the dup2 calls onto 0 to 2 cannot overwrite them. The
    // error descriptor closes on exec, which gives the parent end-of-file when execve succeeds.
    const int err = ::fcntl(errorFd, F_DUPFD_CLOEXEC, 10);
    const int nul = ::fcntl(nullFd, F_DUPFD, 10);
    if (err < 0 || nul < 0)
        ::_exit(127);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    // Closes what was inherited from 3 up except these two. With err 10 and nul 11 the ranges are
    // 3 to 9, then 11 to 10, which the kernel rejects without closing anything, then 12 upwards.
    const int low = err < nul ? err : nul;
    const int high = err < nul ? nul : err;
    ::close_range(3, static_cast<unsigned>(low - 1), 0);
    ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
    ::close(nul);
    // The service root plays the service manager's working folder (System32 on Windows).
    if (::chdir(workdir) != 0)
        ::_exit(127);
    ::execve(argv[0], argv, envp);
    // Saved at once, since the write may change errno.
    const int code = errno;
    (void)writeAll(err, bytesOf(code));
    ::_exit(127);
}

} // namespace

// Returns once the exec has succeeded or the new process has ended, not once the service is
// running. Until the service reports for itself, its status stays StartPending, so callers follow
// progress with query.
Result<void, Win32Error> Service::start(const std::vector<std::string>& args) const {
    const std::string root = m_impl->root;
    standin::FileLock lock(standin::lockPath(root, m_impl->name));
    if (!lock.locked())
        return fail(kErrorAccessDenied);
    const auto reg = standin::readRegistration(standin::registrationPath(root, m_impl->name));
    if (!reg)
        return fail(kErrorServiceDoesNotExist);
    const std::string statusFile = standin::statusPath(root, m_impl->name);
    // Any state but Stopped refuses the start, so a service still in StartPending also gives 1056.
    const ServiceStatus current = standin::effectiveStatus(statusFile);
    if (current.currentState != kStateStopped)
        return fail(kErrorServiceAlreadyRunning);

    // Everything the children use is prepared before fork.
    std::vector<std::string> env = reg->environment;
    env.push_back(std::string(kStatusFileVariable) + "=" + statusFile);
    // As StartServiceW hands its arguments to ServiceMain, not to the program's command line.
    // Bytes that are not UTF-8 cannot travel: such a start is refused.
    std::string startArgs;
    try {
        startArgs = nlohmann::json(args).dump();
    } catch (const nlohmann::json::exception&) {
        return fail(kErrorInvalidParameter);
    }
    // The arguments "a" and "b" travel as ["a","b"], and an empty list as [].
    env.push_back(std::string(kStartArgumentsVariable) + "=" + startArgs);
    // argv and envp point into the strings of `reg` and `env`, so neither may change from here
    // until the fork. execve needs both arrays to end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : reg->command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullFd)
        return fail(kErrorGenFailure);
    auto pidPipe = makePipe();
    auto gatePipe = makePipe();
    auto errPipe = makePipe();
    if (!pidPipe || !gatePipe || !errPipe)
        return fail(kErrorGenFailure);
    Pipe& pidChannel = *pidPipe;
    Pipe& gate = *gatePipe;
    Pipe& execError = *errPipe;

    const pid_t child = ::fork();
    if (child < 0)
        return fail(kErrorGenFailure);
    if (child == 0) {
        ::setsid();
        // If this second fork fails, -1 is sent as the pid and the parent reports 31.
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
            runGrandchild(gate.read.get(), gate.write.get(), execError.write.get(), nullFd.get(),
                          root.c_str(), argv.data(), envp.data());
        (void)writeAll(pidChannel.write.get(), bytesOf(grandchild));
        ::_exit(grandchild > 0 ? 0 : 1);
    }
    // The parent drops the ends it does not use. If it kept the write ends, its reads on these two
    // pipes would never see end-of-file.
    pidChannel.write.reset();
    gate.read.reset();
    execError.write.reset();
    // Reaps the middle child, so no zombie is left. Waiting before reading cannot deadlock,
    // because a pid fits in the pipe's buffer and the child can write it and exit.
    int childStatus = 0;
    while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    if (!readAll(pidChannel.read.get(), &pid, sizeof pid) || pid <= 0)
        return fail(kErrorGenFailure);

    // Written while the grandchild waits at the gate. Its pid and start time stay the same across
    // execve, so they also match what the service later reports about itself.
    standin::StatusRecord pending;
    pending.status.currentState = kStateStartPending;
    pending.status.waitHint = 2000;
    pending.status.processId = static_cast<std::uint32_t>(pid);
    pending.startTime = standin::processStartTime(pid).value_or(0);
    // The gate is still shut here, so the process is killed before it has run any of the service's
    // program.
    if (!standin::writeStatus(statusFile, pending)) {
        ::kill(pid, SIGKILL);
        return fail(kErrorAccessDenied);
    }
    gate.write.reset(); // opens the gate

    // Blocks until the error pipe closes. A full int is the errno of execve: for a missing
    // program, 2 goes both into the Stopped status and to the caller.
    int execErrno = 0;
    if (readAll(execError.read.get(), &execErrno, sizeof execErrno)) {
        standin::StatusRecord stopped;
        stopped.status.currentState = kStateStopped;
        stopped.status.win32ExitCode = fromErrno(execErrno);
        standin::writeStatus(statusFile, stopped);
        return fail(fromErrno(execErrno));
    }
    return {};
}

// The status returned was read before the signal went out, so a successful Stop typically answers
// with Running rather than StopPending.
Result<ServiceStatus, Win32Error> Service::control(std::uint32_t code) const {
    standin::FileLock lock(standin::lockPath(m_impl->root, m_impl->name));
    if (!lock.locked())
        return fail(kErrorAccessDenied);
    const ServiceStatus status =
        standin::effectiveStatus(standin::statusPath(m_impl->root, m_impl->name));
    if (status.currentState == kStateStopped)
        return fail(kErrorServiceNotActive);
    if (status.currentState == kStateStartPending || status.currentState == kStateStopPending)
        return fail(kErrorServiceCannotAcceptCtrl);
    int sig = 0;
    // Stop needs its accept bit: controlsAccepted 0x1 lets it through, 0x4 alone gives 1052.
    // Interrogate needs no bit, and other codes, Shutdown included, are refused.
    if (code == kControlStop) {
        if ((status.controlsAccepted & kAcceptStop) == 0)
            return fail(kErrorInvalidServiceControl);
        sig = SIGTERM;
    } else if (code == kControlInterrogate) {
        sig = SIGUSR1;
    } else {
        return fail(kErrorInvalidServiceControl);
    }
    if (::kill(static_cast<pid_t>(status.processId), sig) != 0)
        return fail(kErrorServiceNotActive);
    return status;
}

// An empty command is refused with the same code as a bad name, because its first element is the
// path that start hands to execve.
Result<void, Win32Error> createService(const std::string& name, const Registration& registration) {
    if (!standin::validServiceName(name) || registration.command.empty())
        return fail(kErrorInvalidName);
    const char* root = std::getenv(kServiceRootVariable);
    if (root == nullptr || *root == '\0')
        return fail(kErrorFailedServiceControllerConnect);
    // Taken before the existence check, so that two creators cannot both find the name free.
    standin::FileLock lock(standin::lockPath(root, name));
    if (!lock.locked())
        return fail(kErrorAccessDenied);
    const std::string path = standin::registrationPath(root, name);
    if (::access(path.c_str(), F_OK) == 0)
        return fail(kErrorServiceExists);
    if (!standin::writeRegistration(path, registration))
        return fail(kErrorAccessDenied);
    return {};
}

// Signals no process: a running service goes on, but query and openService give 1060 once its
// registration is gone. The status file is removed second and its result ignored, as a service
// that was never started may have none.
Result<void, Win32Error> deleteService(const std::string& name) {
    if (!standin::validServiceName(name))
        return fail(kErrorInvalidName);
    const char* root = std::getenv(kServiceRootVariable);
    if (root == nullptr || *root == '\0')
        return fail(kErrorFailedServiceControllerConnect);
    standin::FileLock lock(standin::lockPath(root, name));
    const std::string path = standin::registrationPath(root, name);
    if (::unlink(path.c_str()) != 0)
        return fail(errno == ENOENT ? kErrorServiceDoesNotExist : kErrorAccessDenied);
    ::unlink(standin::statusPath(root, name).c_str());
    return {};
}

} // namespace velk::svc
