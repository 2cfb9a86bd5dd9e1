// Stages the engine configuration for the service's next start: written whole to a
// temporary file, then moved onto "staging/staging.json".
#pragma once

#include <filesystem>
#include <string_view>

namespace velk_tunnel_windows {

// The data folder: "ProgramData" (or the machine's default) joined with "Velk VPN".
std::filesystem::path dataFolder();
std::filesystem::path stagingFolder(const std::filesystem::path& data);
std::filesystem::path stagingFile(const std::filesystem::path& data);
std::filesystem::path engineLog(const std::filesystem::path& data);

// The bytes exactly as given; false when the temporary file cannot be written or moved (the
// data folder must exist: only the staging folder is created).
bool writeStagingConfig(const std::filesystem::path& data, std::string_view config);

} // namespace velk_tunnel_windows
