/*
 * Joins the shared path layout to the platform layer, which supplies the program data location and
 * the replacing write.
 */
#include "staging_writer.h"

#include "platform/platform.h"

namespace velk_tunnel_windows {

std::filesystem::path dataFolder() {
    return velk::tunnel_layout::dataFolder(platform::programData());
}

bool writeStagingConfig(const std::filesystem::path& data, std::string_view config) {
    return platform::writeFileReplacing(stagingFolder(data), stagingFile(data), config);
}

} // namespace velk_tunnel_windows
