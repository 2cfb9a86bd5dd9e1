// Client side of service control: what sc.exe and the tunnel plugin need. Windows talks to
// the SCM; Linux to the stand-in (status and registration files under VELK_SERVICE_ROOT).
// Both return Win32 error codes, so callers never branch on the platform.
#pragma once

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

    // Connects to the service manager; nullptr with `error` set on failure.
    static std::unique_ptr<ServiceManager> connect(Win32Error& error);

    // OpenServiceW: nullptr with kErrorServiceDoesNotExist (1060) when not installed.
    std::unique_ptr<Service> openService(const std::string& name, Win32Error& error) const;
    // The same asking only for `access` (kServiceQueryStatus | ...). The stand-in has no
    // access checks and ignores it.
    std::unique_ptr<Service> openService(const std::string& name, std::uint32_t access,
                                         Win32Error& error) const;

private:
    struct Impl;
    explicit ServiceManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One opened service. Owns its handle.
class Service {
public:
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();

    // QueryServiceStatusEx.
    Win32Error query(ServiceStatus& status) const;
    // StartServiceW: 1056 when already running.
    Win32Error start() const;
    // ControlService: 1062 when not running, 1061 while a start or stop is pending, 1052 when
    // the control is not accepted. `status` receives the status the control was sent with.
    Win32Error control(std::uint32_t code, ServiceStatus& status) const;

private:
    friend class ServiceManager;
    struct Impl;
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

#ifndef _WIN32
inline std::unique_ptr<Service> ServiceManager::openService(const std::string& name,
                                                            std::uint32_t /*access*/,
                                                            Win32Error& error) const {
    return openService(name, error);
}

// Stand-in registration (sc create / sc delete). The environment replaces the starter's.
struct Registration {
    std::vector<std::string> command;     // program and arguments
    std::vector<std::string> environment; // "NAME=value"
};
Win32Error createService(const std::string& name, const Registration& registration);
Win32Error deleteService(const std::string& name);

// The variable through which a spawned service learns its status file; only the stand-in
// sets it.
inline constexpr const char* kStatusFileVariable = "VELK_SVC_STATUS_FILE";
inline constexpr const char* kServiceRootVariable = "VELK_SERVICE_ROOT";
#endif

} // namespace velk::svc
