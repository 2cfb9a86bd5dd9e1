// Client side on Windows: the SCM.
#include "base/utf16.h"
#include "svcctl/service_control.h"

#include <windows.h>

namespace velk::svc {

namespace {

ServiceStatus fromProcessStatus(const SERVICE_STATUS_PROCESS& s) {
    ServiceStatus r;
    r.currentState = s.dwCurrentState;
    r.controlsAccepted = s.dwControlsAccepted;
    r.win32ExitCode = s.dwWin32ExitCode;
    r.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
    r.checkPoint = s.dwCheckPoint;
    r.waitHint = s.dwWaitHint;
    r.processId = s.dwProcessId;
    return r;
}

} // namespace

// Closes its handle when destroyed, so it is held by unique_ptr and must not be copied: two copies
// would close one handle twice. The null test covers a failed open, where Impl is destroyed
// without a handle.
struct ServiceManager::Impl {
    SC_HANDLE handle = nullptr;
    ~Impl() {
        if (handle != nullptr)
            CloseServiceHandle(handle);
    }
};

struct Service::Impl {
    SC_HANDLE handle = nullptr;
    ~Impl() {
        if (handle != nullptr)
            CloseServiceHandle(handle);
    }
};

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
// Has to stand after Impl's definition, since unique_ptr cannot delete an incomplete type.
ServiceManager::~ServiceManager() = default;

std::unique_ptr<ServiceManager> ServiceManager::connect(Win32Error& error) {
    auto impl = std::make_unique<Impl>();
    impl->handle = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (impl->handle == nullptr) {
        // Read before the return destroys impl, so that no later call can change the last error.
        error = GetLastError();
        return nullptr;
    }
    // Also written on success, so a caller may reuse a variable that still holds an earlier code.
    error = kErrorSuccess;
    // The constructor is private, out of make_unique's reach.
    return std::unique_ptr<ServiceManager>(new ServiceManager(std::move(impl)));
}

std::unique_ptr<Service> ServiceManager::openService(const std::string& name,
                                                     Win32Error& error) const {
    // The open fails as a whole if one of these rights is refused; a caller that needs fewer
    // should name them through the overload.
    return openService(
        name, SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP | SERVICE_INTERROGATE, error);
}

std::unique_ptr<Service> ServiceManager::openService(const std::string& name, std::uint32_t access,
                                                     Win32Error& error) const {
    auto impl = std::make_unique<Service::Impl>();
    impl->handle = OpenServiceW(impl_->handle, widen(name).c_str(), access);
    if (impl->handle == nullptr) {
        error = GetLastError();
        return nullptr;
    }
    error = kErrorSuccess;
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Service::Service(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
Service::~Service() = default;

// On failure status is left untouched, unlike in control().
Win32Error Service::query(ServiceStatus& status) const {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(impl_->handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &needed))
        return GetLastError();
    status = fromProcessStatus(s);
    return kErrorSuccess;
}

// Passes no start arguments and does not wait for Running.
Win32Error Service::start() const {
    if (!StartServiceW(impl_->handle, 0, nullptr))
        return GetLastError();
    return kErrorSuccess;
}

Win32Error Service::control(std::uint32_t code, ServiceStatus& status) const {
    // Zeroed first, because Windows fills it only for some failures; otherwise the caller would
    // receive stray stack values.
    SERVICE_STATUS s{};
    const BOOL ok = ControlService(impl_->handle, code, &s);
    const Win32Error error = ok ? kErrorSuccess : GetLastError();
    // Copied on failure too: for 1062 Windows supplies the status that made it refuse, so the
    // caller sees Stopped without a second query. After an error such as access denied, the state
    // is 0, which is no real service state.
    status.currentState = s.dwCurrentState;
    status.controlsAccepted = s.dwControlsAccepted;
    status.win32ExitCode = s.dwWin32ExitCode;
    status.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
    status.checkPoint = s.dwCheckPoint;
    status.waitHint = s.dwWaitHint;
    // SERVICE_STATUS has no pid, so an older one in the caller's structure is cleared instead of
    // being left to look current.
    status.processId = 0;
    return error;
}

} // namespace velk::svc
