#pragma once

#include "fake_backend.h"

#include <cstddef>
#include <optional>
#include <string>

namespace velk::test_support {

// The probe endpoints for fake-backend: generate-204 and the payload host's "/speed/down"
// and "/speed/up", with a scriptable rate, stall, truncation and upload answer.
namespace probe_routes {

inline const std::string kGenerate204 = "/generate_204";
inline const std::string kSpeedDown = "/speed/down";
inline const std::string kSpeedUp = "/speed/up";
// The public CDN's download: "?bytes=N" bytes, none when not asked for any.
inline const std::string kZeroByteDown = "/__down";
// Answers GET with 204 and refuses HEAD with 405.
inline const std::string kHeadRefused = "/head_refused";

struct DownloadScript {
    int status = 200;
    // Bytes per second; 0 sends the body at once.
    std::size_t bytesPerSecond = 0;
    // Sends this many bytes, then nothing more while the connection stays open.
    std::optional<std::size_t> stallAfter;
    // Ends the body after this many bytes whatever was asked for.
    std::optional<std::size_t> truncateAt;
};

struct UploadScript {
    int status = 200;
    std::string protocol = "2"; // "": no x-upload-protocol header
    // Reported instead of the bytes really received.
    std::optional<long long> reportedBytes;
};

// "?bytes=N" of the request (capped at 16 MiB), 65,536 when absent or unreadable.
std::size_t requestedBytes(const std::string& query);

void serveDownload(FakeBackend& backend, DownloadScript script = {});
void serveUpload(FakeBackend& backend, UploadScript script = {});
// "/speed/up" reads this many body bytes, then stops reading and never answers; empty: it
// reads whole bodies again.
void stallUploadAfter(FakeBackend& backend, std::optional<std::size_t> bytes);
void serveGenerate204(FakeBackend& backend, int status = 204);
void serveZeroByteDownload(FakeBackend& backend);
void serveHeadRefused(FakeBackend& backend);
// All of them with their defaults.
void serveProbeRoutes(FakeBackend& backend);

} // namespace probe_routes
} // namespace velk::test_support
