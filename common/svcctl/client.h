// Client side of service control: what sc.exe and the tunnel plugin need. Windows talks to
// the SCM; Linux to the stand-in (status and registration files under VELK_SERVICE_ROOT).
// Both fail with Win32 error codes, so callers never branch on the platform.
#pragma once

#include "base/result.h"
#include "svcctl/codes.h"

#include <memory>
#include <string>
#include <vector>

namespace velk::svc {

class Service;

// OpenSCManagerW. Owns its handle.
class ServiceManager {
public:
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;
    ~ServiceManager();

    // Connects to the service manager.
    static Result<std::unique_ptr<ServiceManager>, Win32Error> connect();

    // OpenServiceW: kErrorServiceDoesNotExist (1060) when not installed.
    Result<std::unique_ptr<Service>, Win32Error> openService(const std::string& name) const;
    // The same asking only for `access` (kServiceQueryStatus | ...). The stand-in has no
    // access checks and ignores it.
    Result<std::unique_ptr<Service>, Win32Error> openService(const std::string& name,
                                                             std::uint32_t access) const;

private:
    struct Impl;
    explicit ServiceManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// One opened service. Owns its handle.
class Service {
public:
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();

    // QueryServiceStatusEx.
    Result<ServiceStatus, Win32Error> query() const;
    // StartServiceW with `args` (the service's handler receives them): 1056 when already
    // running.
    Result<void, Win32Error> start(const std::vector<std::string>& args = {}) const;
    // ControlService: the status the control was sent with; 1062 when not running, 1061 while
    // a start or stop is pending, 1052 when the control is not accepted.
    Result<ServiceStatus, Win32Error> control(std::uint32_t code) const;

private:
    friend class ServiceManager;
    struct Impl;
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

#ifndef _WIN32
inline Result<std::unique_ptr<Service>, Win32Error>
ServiceManager::openService(const std::string& name, std::uint32_t /*access*/) const {
    return openService(name);
}

// Stand-in registration (sc create / sc delete). The environment replaces the starter's.
struct Registration {
    std::vector<std::string> command;     // program and arguments
    std::vector<std::string> environment; // "NAME=value"
};
Result<void, Win32Error> createService(const std::string& name, const Registration& registration);
Result<void, Win32Error> deleteService(const std::string& name);

// The variable through which a spawned service learns its status file; only the stand-in
// sets it.
inline constexpr const char* kStatusFileVariable = "VELK_SVC_STATUS_FILE";
// The start arguments as a JSON array of strings, set by the stand-in only.
inline constexpr const char* kStartArgumentsVariable = "VELK_SVC_START_ARGS";
inline constexpr const char* kServiceRootVariable = "VELK_SERVICE_ROOT";
#endif

} // namespace velk::svc
