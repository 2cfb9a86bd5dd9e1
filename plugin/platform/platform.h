// What the plugin needs from the operating system beyond service control; one
// implementation per platform (platform/win, platform/posix).
#pragma once

#include "svcctl/codes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_tunnel_windows::platform {

// The "ProgramData" variable when set, non-empty and shorter than 260 characters, else the
// machine's default ("C:\ProgramData", or "/var/lib" on Linux).
std::filesystem::path programData();

// Who this process runs as, as the service compares a staged file's owner: the user's SID
// string on Windows, the decimal effective uid on POSIX; empty when it cannot be told.
std::string currentUserId();

// The system's message for a Win32 code as UTF-8, kept as it is; empty when there is none.
std::string systemMessage(velk::svc::Win32Error code);

// Creates `folder` (one level), writes `path` + ".tmp" and moves it onto `path`, flushed.
bool writeFileReplacing(const std::filesystem::path& folder, const std::filesystem::path& path,
                        std::string_view bytes);

// The end of a file shared with its writer.
struct FileEnd {
    std::string bytes;      // at most the last `limit` bytes
    std::uint64_t size = 0; // the whole file's
};

// Nothing when the file cannot be opened.
std::optional<FileEnd> readFileEnd(const std::filesystem::path& path, std::uint64_t limit);

struct HttpTimeouts {
    int resolveMs = 500;
    int connectMs = 500;
    int sendMs = 800;
    int receiveMs = 800;
    // One deadline for the whole call, so a server trickling bytes cannot hold the plugin's
    // thread: the sum of the phases.
    int overallMs = 2600;
};

// The most of a response body read; the counters of a busy engine take a few hundred KiB.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// Decides, before anything is sent, whether the process listening on the port may be
// talked to; true when not given.
using ListenerCheck = std::function<bool()>;

// One plain-HTTP GET to 127.0.0.1:port with the user agent "VelkVPN/1.0", no proxy and a
// bearer header when `secret` is not empty. The body as far as it could be read within the
// deadline and kMaxBodyBytes, whatever the status; empty when `check` refuses the listener.
std::string loopbackGet(std::uint16_t port, const std::string& path, const std::string& secret,
                        const HttpTimeouts& timeouts, const ListenerCheck& check = {});

// Whether another socket already holds 127.0.0.1:port (a bind to it fails as in use).
bool loopbackPortTaken(std::uint16_t port);

// A loopback port nothing holds now (the system's pick); 0 when none could be had.
std::uint16_t freeLoopbackPort();

// Wine reports no owner (pid 0) for any listening socket, so the check below cannot be made
// there; only the Wine test build takes such listeners for the engine's.
#ifdef VELK_WINE_OWNERLESS_LISTENERS
inline constexpr bool kAcceptOwnerlessListeners = true;
#else
inline constexpr bool kAcceptOwnerlessListeners = false;
#endif

// Whether every socket that listens for 127.0.0.1:port belongs to a descendant of the process
// `ancestor` (the tunnel service, whose engine serves the control API); false when nothing
// listens or an owner cannot be told, unless `acceptOwnerless` and no listener has an owner.
bool listenerIsDescendantOf(std::uint16_t port, std::uint32_t ancestor,
                            bool acceptOwnerless = false);

// What listens for 127.0.0.1:port now, read from the socket table alone (no walk over the
// processes): the listening sockets' inodes on POSIX, their owners' process ids each followed
// by its creation time (0 when it cannot be read) on Windows. The same sockets of the same
// processes give the same list; a restarted engine listens on a new socket. Empty when
// nothing listens, nothing when the table cannot be read.
std::optional<std::vector<std::uint64_t>> listenerIdentity(std::uint16_t port);

} // namespace velk_tunnel_windows::platform
