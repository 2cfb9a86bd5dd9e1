// Files of the service-control stand-in under its root folder:
//   <name>.service  registration (command line and environment), JSON
//   <name>.status   the running service's status, replaced atomically, JSON
//   <name>.lock     serialises start and control requests (flock)
#pragma once

#include "base/unique_fd.h"
#include "svcctl/client.h"
#include "svcctl/codes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velk::svc::standin {

struct StatusRecord {
    ServiceStatus status;
    std::uint64_t startTime = 0; // the pid's start time, so a reused pid never reads alive
};

bool validServiceName(const std::string& name);
std::string registrationPath(const std::string& root, const std::string& name);
std::string statusPath(const std::string& root, const std::string& name);
std::string lockPath(const std::string& root, const std::string& name);

std::optional<Registration> readRegistration(const std::string& path);
bool writeRegistration(const std::string& path, const Registration& registration);

std::optional<StatusRecord> readStatus(const std::string& path);
bool writeStatus(const std::string& path, const StatusRecord& record);

// Start time of a live, non-zombie process in clock ticks since boot; nullopt when gone.
std::optional<std::uint64_t> processStartTime(int pid);

// The status as a client sees it: a missing file reads Stopped (never started), a status
// whose process is gone reads Stopped (process aborted) unless the record, read again, has
// become Stopped meanwhile.
ServiceStatus effectiveStatus(const std::string& statusFile);

// An exclusive flock held for the object's lifetime.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    bool locked() const { return m_fd.valid(); }

private:
    UniqueFd m_fd; // closing it releases the flock
};

} // namespace velk::svc::standin
