// Stages the engine configuration for the service's next start: written whole to a
// temporary file, then moved onto "staging/staging.json".
#pragma once

#include "tunnel_layout/tunnel_layout.h"

#include <filesystem>
#include <string_view>

namespace velk_tunnel_windows {

// The data folder: "ProgramData" (or the machine's default) joined with "Velk VPN".
std::filesystem::path dataFolder();
using velk::tunnel_layout::engineLog;
using velk::tunnel_layout::stagingFile;
using velk::tunnel_layout::stagingFolder;

// The bytes exactly as given; false when the temporary file cannot be written or moved (the
// data folder must exist: only the staging folder is created).
bool writeStagingConfig(const std::filesystem::path& data, std::string_view config);

} // namespace velk_tunnel_windows
