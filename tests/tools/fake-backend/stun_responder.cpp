/*
 * Answers STUN Binding Requests over UDP on an IPv4 loopback address, reporting the sender's own
 * address or a scripted one. start() binds the socket and launches one thread, which receives,
 * applies the script's losses and delay, and replies until stop() joins it. The script and the
 * request counter are shared with callers under a mutex, while the stop flag is atomic.
 */
#include "stun_responder.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velk::test_support {

namespace {

constexpr std::uint32_t kCookie = 0x2112A442;

// Appends in network byte order, high byte first, whatever the host's order.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, std::uint16_t(v >> 16));
    put16(out, std::uint16_t(v & 0xffff));
}

} // namespace

struct StunResponder::Impl {
    std::string host;
    int fd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    Script script;
    int received = 0;

    // Builds a Binding success response of 32 bytes: a 20-byte header and one XOR-MAPPED-ADDRESS
    // attribute of 12. The malformed variants each spoil one part of it. The caller must have
    // checked that the request holds a full header, as the transaction ID is read from bytes 8 to
    // 19.
    std::string answer(const unsigned char* request, const sockaddr_in& from, const Script& s) {
        std::uint32_t address = ntohl(from.sin_addr.s_addr);
        std::uint16_t port = ntohs(from.sin_port);
        if (!s.mappedAddress.empty()) {
            in_addr a{};
            inet_pton(AF_INET, s.mappedAddress.c_str(), &a);
            address = ntohl(a.s_addr);
            port = s.mappedPort;
        }
        std::string out;
        put16(out, 0x0101);
        put16(out, 12);
        put32(out, s.malformed == Malformed::WrongCookie ? 0x2112A443 : kCookie);
        out.append(reinterpret_cast<const char*>(request + 8), 12);
        if (s.malformed == Malformed::WrongTransaction)
            out[8] = char(out[8] ^ 0xff);
        put16(out, 0x0020);
        put16(out, s.malformed == Malformed::AttributePastEnd ? 64 : 8);
        put16(out, 0x0001);
        put16(out, std::uint16_t(port ^ (kCookie >> 16)));
        put32(out, address ^ kCookie);
        if (s.malformed == Malformed::Truncated)
            out.resize(20 + 4 + 3);
        return out;
    }

    void serve() {
        unsigned char buffer[1500];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms timeout bounds how long an idle thread takes to notice the stop flag.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            // Binding Requests only: type 0x0001 and the magic cookie.
            if (n < 20 || buffer[0] != 0 || buffer[1] != 1 || buffer[4] != 0x21 ||
                buffer[5] != 0x12 || buffer[6] != 0xa4 || buffer[7] != 0x42)
                continue;
            Script s;
            int index = 0;
            {
                // Copying the script under the lock gives this request one consistent set of
                // settings and leaves the mutex free during the delay. Requests dropped below are
                // counted too.
                std::lock_guard lock(mutex);
                s = script;
                index = received++;
            }
            // The index starts at 0: with dropFirst 2, lossEvery 5 and lossPhase 0, requests 0, 1,
            // 5 and 10 get no answer.
            if (index < s.dropFirst || (s.lossEvery > 0 && index % s.lossEvery == s.lossPhase))
                continue;
            // The wait is on the only serving thread, so later requests queue in the socket
            // meanwhile.
            if (s.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
            const std::string out = answer(buffer, from, s);
            ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
};

StunResponder::StunResponder(std::string host, std::uint16_t port)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->host = std::move(host);
    m_impl->port = port;
}

StunResponder::~StunResponder() {
    stop();
}

std::optional<std::string> StunResponder::start() {
    Impl& d = *m_impl;
    in_addr address{};
    if (inet_pton(AF_INET, d.host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        return "not an IPv4 loopback address: " + d.host;
    d.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (d.fd < 0)
        return std::string("no socket: ") + std::strerror(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(d.port);
    socklen_t length = sizeof local;
    if (::bind(d.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(d.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const std::string error = std::strerror(errno);
        ::close(d.fd);
        d.fd = -1;
        return "cannot bind: " + error;
    }
    // With port 0 the system picks a free one, so the bound port is read back before the thread
    // starts and port() reports it.
    d.port = ntohs(local.sin_port);
    d.thread = std::thread([&d] { d.serve(); });
    return std::nullopt;
}

void StunResponder::stop() {
    Impl& d = *m_impl;
    d.stopping = true;
    // The thread is joined before the socket closes, so it never polls a closed or reused
    // descriptor. A second call finds nothing to join or close.
    if (d.thread.joinable())
        d.thread.join();
    if (d.fd >= 0)
        ::close(d.fd);
    d.fd = -1;
}

std::uint16_t StunResponder::port() const {
    return m_impl->port;
}

void StunResponder::setScript(Script script) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->script = std::move(script);
}

int StunResponder::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

} // namespace velk::test_support
