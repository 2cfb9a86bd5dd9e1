// The service's four command-line flags and the data folder.
#pragma once

#include "base/result.h"
#include "platform/files.h"

#include <optional>
#include <string>
#include <vector>

namespace velk::service {

struct ServiceOptions {
    Path singbox;
    Path config;
    Path staging;
    Path log;
};

struct UsageError {
    int exitCode = 2;
    std::string diagnostics; // for the error stream
};

// The data folder: $ProgramData/Velk VPN, or the relative "Velk VPN" when the variable is
// empty or unset.
Path dataFolder(const std::optional<std::string>& programData);

#ifdef _WIN32
inline constexpr const char* kEngineFileName = "sing-box.exe";
#else
inline constexpr const char* kEngineFileName = "sing-box";
#endif

// Parses "-name value" and "-name=value" from the arguments after the program name. An
// absent or empty flag takes its default.
Result<ServiceOptions, UsageError> parseFlags(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& programData,
                                              const Path& exeFolder);

std::string usageText(const std::string& program);

} // namespace velk::service
