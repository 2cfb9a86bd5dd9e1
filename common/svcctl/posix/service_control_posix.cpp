// The stand-in's client side: registration and status files under VELK_SERVICE_ROOT,
// Stop as SIGTERM, Interrogate as SIGUSR1.
#include "svcctl/posix/standin_files.h"
#include "svcctl/service_control.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::svc {

// Carries out service control with plain files, fork and signals, returning Win32 codes directly
// or through an `error` argument. A ServiceManager holds the root folder and hands out Service
// objects that hold root and name; the state itself lives on disk and is read again by each query,
// start and control. In start, the parent learns the pid through one pipe, writes StartPending,
// opens the gate by closing a second pipe, and waits on a third for an exec error. start, control,
// createService and deleteService use one lock file per service name.
struct ServiceManager::Impl {
    std::string root;
};

struct Service::Impl {
    std::string root;
    std::string name;
};

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
// Must stand after Impl's definition, because destroying the unique_ptr needs the complete type.
ServiceManager::~ServiceManager() = default;

// Returns null with 1063 in `error` unless the variable names an existing folder. On success
// `error` is overwritten with 0, so callers need not clear it first.
std::unique_ptr<ServiceManager> ServiceManager::connect(Win32Error& error) {
    const char* root = std::getenv(kServiceRootVariable);
    struct stat st {};
    if (root == nullptr || *root == '\0' || ::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = kErrorFailedServiceControllerConnect;
        return nullptr;
    }
    error = kErrorSuccess;
    return std::unique_ptr<ServiceManager>(new ServiceManager(std::make_unique<Impl>(Impl{root})));
}

// Fails with 123 for a bad name, before any path is built from it, and with 1060 when no
// registration file exists. Whether the service has ever run plays no part.
std::unique_ptr<Service> ServiceManager::openService(const std::string& name,
                                                     Win32Error& error) const {
    if (!standin::validServiceName(name)) {
        error = kErrorInvalidName;
        return nullptr;
    }
    if (::access(standin::registrationPath(impl_->root, name).c_str(), F_OK) != 0) {
        error = kErrorServiceDoesNotExist;
        return nullptr;
    }
    error = kErrorSuccess;
    return std::unique_ptr<Service>(
        new Service(std::make_unique<Service::Impl>(Service::Impl{impl_->root, name})));
}

Service::Service(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
Service::~Service() = default;

// `status` is written just on success. The registration is looked up each time, so an object
// opened before a deletion reports 1060 afterwards.
Win32Error Service::query(ServiceStatus& status) const {
    if (::access(standin::registrationPath(impl_->root, impl_->name).c_str(), F_OK) != 0)
        return kErrorServiceDoesNotExist;
    status = standin::effectiveStatus(
        standin::readStatus(standin::statusPath(impl_->root, impl_->name)));
    return kErrorSuccess;
}

namespace {

// Translates the errno that execve left in the grandchild; whatever has no case of its own becomes
// 31.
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

// Owns one descriptor, with -1 meaning none. reset may be called early and again by the
// destructor: the -1 it leaves keeps a number the system has since reused from being closed by
// mistake.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f)
        : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Both arguments must be empty, as the assignment does not close a descriptor they already hold.
// Close-on-exec keeps the ends out of executed programs, while forked children still get them.
bool makePipe(Fd& r, Fd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    r.fd = fds[0];
    w.fd = fds[1];
    return true;
}

// Loops because a pipe may deliver fewer bytes than asked. False means the value is incomplete,
// which start relies on to tell a closed pipe from a sent errno.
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

// Gives up silently on an error; the reader then gets too few bytes and its readAll returns false.
void writeAll(int fd, const void* buf, std::size_t size) {
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The service starts as a grandchild in its own session (detached, reparented to init),
// held at a gate until its StartPending status is on disk, so its own reports always win.
[[noreturn]] void runGrandchild(int gate, int gateWrite, int errorFd, int nullFd,
                                const char* workdir, char* const* argv, char* const* envp) {
    ::close(gateWrite); // else the gate could never read end-of-file
    // Waits for end-of-file rather than data, so the parent opens the gate by closing its write
    // end. A parent that dies opens it as well.
    char byte;
    while (::read(gate, &byte, 1) < 0 && errno == EINTR) {
    }
    // execve passes on the signal mask and ignored signals, so both are reset for the service to
    // receive Stop and Interrogate.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGUSR1, SIGINT, SIGPIPE, SIGHUP})
        ::signal(sig, SIG_DFL);
    // Numbers from 10 up stay clear of 0 to 2, which are replaced next. F_DUPFD_CLOEXEC makes a
    // successful execve close the error pipe, and that tells the parent no error is coming.
    const int err = ::fcntl(errorFd, F_DUPFD_CLOEXEC, 10);
    const int nul = ::fcntl(nullFd, F_DUPFD, 10);
    if (err < 0 || nul < 0)
        ::_exit(127);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    // Sorting the two lets three ranges close everything else from 3 up. With err 12 and nul 10
    // these are 3 to 9, 11 to 11, and 13 upwards.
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
    // Copied first, because write may set errno itself.
    const int code = errno;
    writeAll(err, &code, sizeof code);
    ::_exit(127);
}

} // namespace

// Success means that no exec error came back, not that the service is running: the status is
// StartPending until the service reports its own. The lock spans the whole start, from the status
// check to the exec result.
Win32Error Service::start() const {
    const std::string root = impl_->root;
    standin::FileLock lock(standin::lockPath(root, impl_->name));
    if (!lock.locked())
        return kErrorAccessDenied;
    const auto reg = standin::readRegistration(standin::registrationPath(root, impl_->name));
    if (!reg)
        return kErrorServiceDoesNotExist;
    const std::string statusFile = standin::statusPath(root, impl_->name);
    // Pending and paused states count as running too: anything but Stopped gives 1056.
    const ServiceStatus current = standin::effectiveStatus(standin::readStatus(statusFile));
    if (current.currentState != kStateStopped)
        return kErrorServiceAlreadyRunning;

    // Everything the children use is prepared before fork.
    std::vector<std::string> env = reg->environment;
    env.push_back(std::string(kStatusFileVariable) + "=" + statusFile);
    // These arrays borrow the strings' buffers, so `reg` and `env` must stay unchanged while they
    // are in use. The const_cast is there for execve's signature, which takes non-const pointers.
    std::vector<char*> argv;
    for (const auto& a : reg->command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Fd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    Fd pidR, pidW, gateR, gateW, errR, errW;
    // Stops at the first failure; the Fd destructors close whatever was opened by then.
    if (nullFd.fd < 0 || !makePipe(pidR, pidW) || !makePipe(gateR, gateW) || !makePipe(errR, errW))
        return kErrorGenFailure;

    const pid_t child = ::fork();
    if (child < 0)
        return kErrorGenFailure;
    if (child == 0) {
        ::setsid();
        // A failed fork sends -1 through the pid pipe, which the parent turns into 31.
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
            runGrandchild(gateR.fd, gateW.fd, errW.fd, nullFd.fd, root.c_str(), argv.data(),
                          envp.data());
        writeAll(pidW.fd, &grandchild, sizeof grandchild);
        ::_exit(grandchild > 0 ? 0 : 1);
    }
    // Without closing its own write ends the parent would wait forever on a pipe whose other
    // writers are gone.
    pidW.reset();
    gateR.reset();
    errW.reset();
    // The middle child exits right after sending the pid, so this wait is short, and the few bytes
    // sent stay in the pipe for the read below.
    int childStatus = 0;
    while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    if (!readAll(pidR.fd, &pid, sizeof pid) || pid <= 0)
        return kErrorGenFailure;

    // Must be on disk before the gate opens; written later, it could overwrite a status the
    // service had already reported. The start time falls back to 0 when it cannot be read.
    standin::StatusRecord pending;
    pending.status.currentState = kStateStartPending;
    pending.status.waitHint = 2000;
    pending.status.processId = static_cast<std::uint32_t>(pid);
    pending.startTime = standin::processStartTime(pid).value_or(0);
    // Without a status file the service could not be tracked, so the process is killed while still
    // at the gate.
    if (!standin::writeStatus(statusFile, pending)) {
        ::kill(pid, SIGKILL);
        return kErrorAccessDenied;
    }
    gateW.reset(); // opens the gate

    // A process that fails to exec cannot report for itself, so the parent replaces StartPending
    // with Stopped. A program without execute permission gives 5 as exit code and return value.
    int execError = 0;
    if (readAll(errR.fd, &execError, sizeof execError)) {
        standin::StatusRecord stopped;
        stopped.status.currentState = kStateStopped;
        stopped.status.win32ExitCode = fromErrno(execError);
        standin::writeStatus(statusFile, stopped);
        return fromErrno(execError);
    }
    return kErrorSuccess;
}

// Once the lock is held, `status` is filled even when the control is then refused, so a caller
// getting 1061 can see which pending state caused it. It shows the state before the signal.
Win32Error Service::control(std::uint32_t code, ServiceStatus& status) const {
    standin::FileLock lock(standin::lockPath(impl_->root, impl_->name));
    if (!lock.locked())
        return kErrorAccessDenied;
    status = standin::effectiveStatus(
        standin::readStatus(standin::statusPath(impl_->root, impl_->name)));
    if (status.currentState == kStateStopped)
        return kErrorServiceNotActive;
    if (status.currentState == kStateStartPending || status.currentState == kStateStopPending)
        return kErrorServiceCannotAcceptCtrl;
    int sig = 0;
    // Just Stop is checked against controlsAccepted; Interrogate is sent regardless, and codes
    // other than these two give 1052.
    if (code == kControlStop) {
        if ((status.controlsAccepted & kAcceptStop) == 0)
            return kErrorInvalidServiceControl;
        sig = SIGTERM;
    } else if (code == kControlInterrogate) {
        sig = SIGUSR1;
    } else {
        return kErrorInvalidServiceControl;
    }
    // A failed kill is reported as 1062, the same as a service found stopped above.
    if (::kill(static_cast<pid_t>(status.processId), sig) != 0)
        return kErrorServiceNotActive;
    return kErrorSuccess;
}

// Reads the root from the environment itself, so no ServiceManager is needed. An empty command
// gives 123, as start would have no program path to execute.
Win32Error createService(const std::string& name, const Registration& registration) {
    if (!standin::validServiceName(name) || registration.command.empty())
        return kErrorInvalidName;
    const char* root = std::getenv(kServiceRootVariable);
    if (root == nullptr || *root == '\0')
        return kErrorFailedServiceControllerConnect;
    standin::FileLock lock(standin::lockPath(root, name));
    if (!lock.locked())
        return kErrorAccessDenied;
    // Checked under the lock, so of two callers creating the same name the later one gets 1073
    // instead of replacing the registration.
    const std::string path = standin::registrationPath(root, name);
    if (::access(path.c_str(), F_OK) == 0)
        return kErrorServiceExists;
    return standin::writeRegistration(path, registration) ? kErrorSuccess : kErrorAccessDenied;
}

// The registration goes first, since it decides whether the service exists: a missing one gives
// 1060 and leaves the status file alone. No signal is sent to a process that is still running.
Win32Error deleteService(const std::string& name) {
    if (!standin::validServiceName(name))
        return kErrorInvalidName;
    const char* root = std::getenv(kServiceRootVariable);
    if (root == nullptr || *root == '\0')
        return kErrorFailedServiceControllerConnect;
    standin::FileLock lock(standin::lockPath(root, name));
    const std::string path = standin::registrationPath(root, name);
    if (::unlink(path.c_str()) != 0)
        return errno == ENOENT ? kErrorServiceDoesNotExist : kErrorAccessDenied;
    ::unlink(standin::statusPath(root, name).c_str());
    return kErrorSuccess;
}

} // namespace velk::svc
