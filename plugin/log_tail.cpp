#include "log_tail.h"

#include "platform/platform.h"

#include <algorithm>

namespace velk_tunnel_windows {

std::string readLogTail(const std::filesystem::path& log) {
    std::string bytes;
    std::uint64_t size = 0;
    if (!platform::readFileEnd(log, kLogTailLimit, bytes, size))
        return {};
    const std::uint64_t n = std::min<std::uint64_t>(size, kLogTailLimit);
    if (n == kLogTailLimit) {
        const auto lf = bytes.find('\n');
        if (lf != std::string::npos && lf + 1 < bytes.size())
            bytes.erase(0, lf + 1);
    }
    return bytes;
}

} // namespace velk_tunnel_windows
