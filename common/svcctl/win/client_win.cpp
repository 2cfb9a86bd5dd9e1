// Client side on Windows: the SCM.
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "svcctl/client.h"

#include <windows.h>

#include <type_traits>

namespace velk::svc {

namespace {

// SERVICE_STATUS and SERVICE_STATUS_PROCESS share these fields; only the latter has a pid.
template <typename Status>
ServiceStatus fromStatus(const Status& s) {
    ServiceStatus r;
    r.currentState = s.dwCurrentState;
    r.controlsAccepted = s.dwControlsAccepted;
    r.win32ExitCode = s.dwWin32ExitCode;
    r.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
    r.checkPoint = s.dwCheckPoint;
    r.waitHint = s.dwWaitHint;
    // An ordinary if would still be compiled for SERVICE_STATUS, which has no dwProcessId. In that
    // case processId keeps its default.
    if constexpr (std::is_same_v<Status, SERVICE_STATUS_PROCESS>)
        r.processId = s.dwProcessId;
    return r;
}

} // namespace

struct ServiceManager::Impl {
    UniqueServiceHandle handle;
};

struct Service::Impl {
    UniqueServiceHandle handle;
};

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
// Defaulted here and not in the class, because unique_ptr can delete Impl only where its
// definition is known.
ServiceManager::~ServiceManager() = default;

Result<std::unique_ptr<ServiceManager>, Win32Error> ServiceManager::connect() {
    // Asks only for the right to connect; what may be done to a service is decided when that
    // service is opened.
    UniqueServiceHandle handle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!handle)
        return fail(GetLastError());
    return std::unique_ptr<ServiceManager>(
        new ServiceManager(std::make_unique<Impl>(Impl{std::move(handle)})));
}

Result<std::unique_ptr<Service>, Win32Error>
ServiceManager::openService(const std::string& name) const {
    // Windows grants all of these rights or fails the open, so a caller that only wants to query
    // should pass SERVICE_QUERY_STATUS to the overload. A control that needs another right, such
    // as pause, fails on a handle opened this way.
    return openService(name,
                       SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP | SERVICE_INTERROGATE);
}

Result<std::unique_ptr<Service>, Win32Error>
ServiceManager::openService(const std::string& name, std::uint32_t access) const {
    UniqueServiceHandle handle(OpenServiceW(m_impl->handle.get(), widen(name).c_str(), access));
    if (!handle)
        return fail(GetLastError());
    return std::unique_ptr<Service>(
        new Service(std::make_unique<Service::Impl>(Service::Impl{std::move(handle)})));
}

Service::Service(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
Service::~Service() = default;

Result<ServiceStatus, Win32Error> Service::query() const {
    SERVICE_STATUS_PROCESS s{};
    // Windows requires this output even though the fixed-size structure needs no second call with
    // a larger buffer.
    DWORD needed = 0;
    if (!QueryServiceStatusEx(m_impl->handle.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
        return fail(GetLastError());
    return fromStatus(s);
}

// Success means that Windows has launched the service, not that it is Running yet; query() tells
// that.
Result<void, Win32Error> Service::start(const std::vector<std::string>& args) const {
    std::vector<std::wstring> wide;
    for (const auto& a : args)
        wide.push_back(widen(a));
    // Filled only after wide is complete: a growing vector moves its strings, and a short string's
    // characters move with it, which would leave these pointers dangling.
    std::vector<LPCWSTR> argv;
    for (const auto& w : wide)
        argv.push_back(w.c_str());
    if (!StartServiceW(m_impl->handle.get(), static_cast<DWORD>(argv.size()),
                       argv.empty() ? nullptr : argv.data()))
        return fail(GetLastError());
    return {};
}

// The returned status carries no pid, and on failure only the error code goes back; query() gives
// the full picture.
Result<ServiceStatus, Win32Error> Service::control(std::uint32_t code) const {
    SERVICE_STATUS s{};
    if (!ControlService(m_impl->handle.get(), code, &s))
        return fail(GetLastError());
    return fromStatus(s);
}

} // namespace velk::svc
