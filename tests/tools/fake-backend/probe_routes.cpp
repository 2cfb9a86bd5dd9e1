/*
 * Registers the probe endpoints on a FakeBackend, either as handlers that build a reply from each
 * request or as fixed scripts. The download and upload handlers capture their script by value, so
 * later changes to the caller's copy have no effect. Both download routes size their body through
 * requestedBytes, and serveProbeRoutes installs the whole set with default behaviour.
 */
#include "probe_routes.h"

#include <algorithm>
#include <cstdlib>

namespace velk::test_support::probe_routes {

std::size_t requestedBytes(const std::string& query) {
    constexpr std::size_t kDefault = 65'536;
    constexpr std::size_t kCap = 16u << 20;
    const std::string key = "bytes=";
    std::size_t at = 0;
    // Walks the query one "&"-separated part at a time and compares only at the start of a part,
    // so "xbytes=5" does not match. The first "bytes=" part decides the result.
    while (at < query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        if (query.compare(at, key.size(), key) == 0) {
            const std::string value = query.substr(at + key.size(), end - at - key.size());
            char* rest = nullptr;
            const unsigned long long n = std::strtoull(value.c_str(), &rest, 10);
            if (value.empty() || *rest != '\0')
                return kDefault;
            // A number too large for strtoull comes back as its maximum value, so it also ends at
            // the cap of 16,777,216.
            return std::min<std::size_t>(n, kCap);
        }
        at = end + 1;
    }
    return kDefault;
}

void serveDownload(FakeBackend& backend, DownloadScript script) {
    backend.route("GET", kSpeedDown, [script](const FakeBackend::Request& request) {
        FakeBackend::Response r;
        r.status = script.status;
        r.contentType = "application/octet-stream";
        r.headers = {{"Cache-Control", "no-store"}};
        std::size_t bytes = requestedBytes(request.query);
        // Truncation shortens the body before it is handed over, so the reply is a complete,
        // shorter one and not a broken transfer.
        if (script.truncateAt)
            bytes = std::min(bytes, *script.truncateAt);
        r.body.assign(bytes, 'x');
        if (script.stallAfter) {
            // The first piece is exactly the bytes to let through before the hang. A chunk size of
            // 0 would mean an unchunked body, hence the minimum of 1. A stall takes precedence
            // over a rate.
            r.chunkSize = std::max<std::size_t>(1, *script.stallAfter);
            r.hangInBody = true;
        } else if (script.bytesPerSecond > 0) {
            // Twenty pieces a second keep the rate even over short reads.
            r.chunkSize = std::max<std::size_t>(1, script.bytesPerSecond / 20);
            // At 1,000,000 bytes per second the pieces are 50,000 bytes, one every 50 ms.
            r.chunkDelay = FakeBackend::Millis(50);
        }
        return r;
    });
}

void serveUpload(FakeBackend& backend, UploadScript script) {
    backend.route("POST", kSpeedUp, [script](const FakeBackend::Request& request) {
        FakeBackend::Response r;
        r.status = script.status;
        r.body = "{}";
        if (!script.protocol.empty())
            r.headers.emplace_back("x-upload-protocol", script.protocol);
        const long long counted =
            script.reportedBytes.value_or(static_cast<long long>(request.body.size()));
        r.headers.emplace_back("x-upload-bytes", std::to_string(counted));
        return r;
    });
}

void stallUploadAfter(FakeBackend& backend, std::optional<std::size_t> bytes) {
    backend.stallBodyAfter(kSpeedUp, bytes);
}

void serveGenerate204(FakeBackend& backend, int status) {
    FakeBackend::Response r;
    r.status = status;
    r.contentType = "text/plain";
    backend.script("GET", kGenerate204, {r});
}

void serveZeroByteDownload(FakeBackend& backend) {
    backend.route("GET", kZeroByteDown, [](const FakeBackend::Request& request) {
        FakeBackend::Response r;
        r.contentType = "application/octet-stream";
        r.headers = {{"Cache-Control", "no-store"}};
        const bool asked = request.query.find("bytes=") != std::string::npos;
        // requestedBytes falls back to 65,536 without a "bytes=" part, so that case is caught here
        // to give an empty body.
        r.body.assign(asked ? requestedBytes(request.query) : 0, 'x');
        return r;
    });
}

void serveHeadRefused(FakeBackend& backend) {
    FakeBackend::Response get;
    get.status = 204;
    get.contentType = "text/plain";
    backend.script("GET", kHeadRefused, {get});
    FakeBackend::Response head;
    head.status = 405;
    head.contentType = "text/plain";
    head.headers = {{"Allow", "GET"}};
    backend.script("HEAD", kHeadRefused, {head});
}

void serveProbeRoutes(FakeBackend& backend) {
    serveGenerate204(backend);
    serveZeroByteDownload(backend);
    serveHeadRefused(backend);
    serveDownload(backend);
    serveUpload(backend);
}

} // namespace velk::test_support::probe_routes
