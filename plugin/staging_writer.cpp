#include "staging_writer.h"

#include "platform/platform.h"

namespace velk_tunnel_windows {

std::filesystem::path dataFolder() {
    return platform::programData() / "Velk VPN";
}

std::filesystem::path stagingFolder(const std::filesystem::path& data) {
    return data / "staging";
}

std::filesystem::path stagingFile(const std::filesystem::path& data) {
    return stagingFolder(data) / "staging.json";
}

std::filesystem::path engineLog(const std::filesystem::path& data) {
    return data / "logs" / "box.log";
}

bool writeStagingConfig(const std::filesystem::path& data, std::string_view config) {
    return platform::writeFileReplacing(stagingFolder(data), stagingFile(data), config);
}

} // namespace velk_tunnel_windows
