// The plugin's view of service control, as a seam: the system implementation goes through
// the shared client (the SCM on Windows, the stand-in on Linux); tests use a fake.
#pragma once

#include "base/result.h"
#include "svcctl/codes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velk_tunnel_windows {

using velk::Result;
using velk::svc::ServiceStatus;
using velk::svc::Win32Error;

// One open service handle; closed with the object.
class ScService {
public:
    virtual ~ScService() = default;
    virtual Result<ServiceStatus, Win32Error> query() = 0;
    // StartServiceW with `args` for the service's handler.
    virtual Result<void, Win32Error> start(const std::vector<std::string>& args) = 0;
    // The control's result; callers here ignore it.
    virtual Result<void, Win32Error> control(std::uint32_t code) = 0;
};

// One open service-manager handle; closed with the object.
class ScManager {
public:
    virtual ~ScManager() = default;
    virtual Result<std::unique_ptr<ScService>, Win32Error> openService(const std::string& name,
                                                                       std::uint32_t access) = 0;
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual Result<std::unique_ptr<ScManager>, Win32Error> connect() = 0;
    // Age of a live process in whole seconds, or -1.
    virtual std::int64_t processAgeSeconds(std::uint32_t pid) = 0;
};

std::unique_ptr<ServiceControl> makeSystemServiceControl();

// Age of a live process in whole seconds, or -1 (platform layer).
std::int64_t processAgeSeconds(std::uint32_t pid);

} // namespace velk_tunnel_windows
