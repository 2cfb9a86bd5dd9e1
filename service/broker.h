// The service's control handler: one service start is one engine run.
#pragma once

#include "options.h"
#include "svcctl/dispatcher.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::service {

// The staging user a start request names ("<kStagingOwnerArgument>=<id>"), if any; refused
// when named twice.
Result<std::optional<std::string>> stagingOwner(const std::vector<std::string>& args);

class broker {
public:
    // The flags are passed in rather than read from process-wide values.
    explicit broker(ServiceOptions options)
        : m_options(std::move(options)) {}

    // Returns (service-specific flag, exit code); the flag is always false.
    std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                           svc::ControlRequests& requests,
                                           svc::StatusReports& reports);

private:
    ServiceOptions m_options;
};

} // namespace velk::service
