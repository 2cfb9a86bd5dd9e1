// The tail of the engine log, begun at a line start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velk_tunnel_windows {

inline constexpr std::size_t kLogTailLimit = 262144; // 256 KiB

// At most the last 256 KiB of `log`; when the file is that large or larger, the partial first
// line is dropped. Empty when the file cannot be opened.
std::string readLogTail(const std::filesystem::path& log);

} // namespace velk_tunnel_windows
