#pragma once

// A POSIX file descriptor with one owner; POSIX builds only.
#ifndef _WIN32

#include "base/result.h"
#include "base/unique_resource.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velk {

struct FdTraits {
    using Value = int;
    static constexpr int empty() noexcept { return -1; }
    static constexpr bool held(int fd) noexcept { return fd >= 0; }
    // Never retried: after EINTR the descriptor is gone on Linux.
    static bool close(int fd) noexcept { return ::close(fd) == 0; }
};

using UniqueFd = UniqueResource<FdTraits>;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe with both ends close-on-exec, or the errno of the failure.
inline Result<Pipe, int> makePipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

} // namespace velk

#endif
