/*
 * Reads a log's end through platform::readFileEnd and cuts a probably partial first line.
 */
#include "log_tail.h"

#include "platform/platform.h"

#include <algorithm>
#include <utility>

namespace velk_tunnel_windows {

std::string readLogTail(const std::filesystem::path& log) {
    auto end = platform::readFileEnd(log, kLogTailLimit);
    if (!end)
        return {};
    std::string& bytes = end->bytes;
    const std::uint64_t n = std::min<std::uint64_t>(end->size, kLogTailLimit);
    if (n == kLogTailLimit) {
        const auto lf = bytes.find('\n');
        // Text whose first line feed is its last byte is kept whole, since the cut would leave
        // nothing.
        if (lf != std::string::npos && lf + 1 < bytes.size())
            bytes.erase(0, lf + 1);
    }
    return std::move(bytes);
}

} // namespace velk_tunnel_windows
