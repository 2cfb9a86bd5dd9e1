#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::test_support {

// A scriptable stand-in for the backend on loopback, over plain HTTP or HTTPS: GET
// "/v1/config" (and any route a test adds) answers from scripted responses, with delays,
// hangs, status codes and bodies of any size, and every request is recorded. It runs on
// its own threads, so tests in real time (and the demo) can talk to it through the real
// network seam. Qt-free. Stopping is prompt: waits and hangs end at once and the
// connections close.
class FakeBackend {
public:
    using Millis = std::chrono::milliseconds;

    struct Response {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        Millis headDelay{0}; // before the head is sent
        // 0: the body goes out at once with Content-Length. Otherwise it is streamed
        // (chunked) in pieces of this size, each after chunkDelay.
        std::size_t chunkSize = 0;
        Millis chunkDelay{0};
        bool hangBeforeHead = false; // never answers
        bool hangInBody = false;     // sends the head and the first piece, then nothing

        static Response json(std::string body, int status = 200) {
            Response r;
            r.status = status;
            r.body = std::move(body);
            return r;
        }
    };

    struct Request {
        std::string method;
        std::string path;
        std::string query; // raw, without "?"
        std::string body;
        std::map<std::string, std::string> headers; // names lower-cased
        std::chrono::steady_clock::time_point at;
    };

    struct Options {
        // Loopback only: "127.0.0.1" (or another 127/8 address) or "::1".
        std::string host = "127.0.0.1";
        std::uint16_t port = 0; // 0: any free port
        // Both set: HTTPS with this certificate and key (PEM).
        std::string certificatePem;
        std::string privateKeyPem;
    };

    FakeBackend();
    explicit FakeBackend(Options options);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // Binds and starts serving; an error text on failure (bad host, bad PEM, port taken).
    std::optional<std::string> start();
    // Prompt and idempotent; also done by the destructor.
    void stop();
    std::uint16_t port() const { return m_port; }
    bool https() const;

    // Scripted responses for a route ("GET /v1/config"), each used once in order; the last
    // one repeats. Routes without a script answer 404.
    void script(const std::string& method, const std::string& path, std::vector<Response> replies);
    void scriptConfig(std::vector<Response> replies) {
        script("GET", "/v1/config", std::move(replies));
    }
    void serveConfig(Response reply) { scriptConfig({std::move(reply)}); }
    // A route answered by a function of the request (runs on a server thread); it takes
    // precedence over a script for the same route.
    using Handler = std::function<Response(const Request&)>;
    void route(const std::string& method, const std::string& path, Handler handler);

    // Bodies of "POST <path>" are read only up to `bytes`; then the server stops reading
    // (the client's sending stalls once the socket buffers are full) and never answers
    // until stop(). The request is recorded with what was read. Empty: read whole again.
    void stallBodyAfter(const std::string& path, std::optional<std::size_t> bytes);

    // Shaping of one route ("GET /speed/down"), shared by all its connections: the body
    // it sends (or, for a POST, reads) goes at no more than bytesPerSecond all together
    // (0: unshaped); every answer waits addedDelay before its head; and a lossFraction of
    // its requests, spread evenly (the 10th, 20th, ... of every ten at 0.1), is never
    // answered: such a request is held for lostHold, then its connection is closed.
    struct Shaping {
        std::size_t bytesPerSecond = 0;
        Millis addedDelay{0};
        double lossFraction = 0;
        Millis lostHold{3000};
    };
    void shape(const std::string& method, const std::string& path, Shaping shaping);
    // Requests of the route that were lost on purpose so far.
    std::size_t lostCount(const std::string& method, const std::string& path) const;

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_port = 0;
};

} // namespace velk::test_support
