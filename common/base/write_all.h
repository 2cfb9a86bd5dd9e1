#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace velk {

// Where writeAll stopped.
struct WriteFailure {
    std::size_t written = 0; // bytes that went out before the failure
    // errno, or GetLastError() on Windows; 0 when a write took nothing without an error.
    std::uint32_t error = 0;
};

#ifdef _WIN32

// Writes every byte, in chunks WriteFile can count.
inline Result<void, WriteFailure> writeAll(HANDLE handle, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(handle, bytes.data() + written, chunk, &n, nullptr))
            return fail(WriteFailure{written, GetLastError()});
        if (n == 0)
            return fail(WriteFailure{written, 0});
        written += n;
    }
    return {};
}

#else

// Writes every byte, retrying interrupted calls. Leaves errno as the failed call set it and
// allocates nothing, so a forked child may use it before exec.
inline Result<void, WriteFailure> writeAll(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(WriteFailure{written, static_cast<std::uint32_t>(errno)});
        if (n == 0)
            return fail(WriteFailure{written, 0});
        written += static_cast<std::size_t>(n);
    }
    return {};
}

#endif

} // namespace velk
