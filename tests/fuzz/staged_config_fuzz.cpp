// validateConfig on arbitrary bytes: never crashes, and what it accepts is a fixed point
// (its output validates again to the same bytes) that clampLogLevel accepts too.
#include "staged_config.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto first = velk::service::validateConfig(bytes);
    if (!first.ok())
        return 0;
    const auto second = velk::service::validateConfig(first.value());
    if (!second.ok() || second.value() != first.value())
        std::abort();
    if (!velk::service::clampLogLevel(first.value()).ok())
        std::abort();
    return 0;
}
