// The plugin's Win32 platform layer on its own under Wine: the owner check of the control
// API's listener and the loopback GET, against listeners this test opens.
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace {

namespace platform = velk_tunnel_windows::platform;

// A loopback listener that answers every connection with one fixed response once the request
// head has arrived, and counts the connections.
class OneAnswerServer {
public:
    explicit OneAnswerServer(std::string response)
        : m_response(std::move(response)) {
        WSADATA data{};
        m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        if (m_socket == INVALID_SOCKET ||
            ::bind(m_socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_socket, 8) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~OneAnswerServer() {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_socket != INVALID_SOCKET)
            ::closesocket(m_socket);
        if (m_started)
            WSACleanup();
    }
    OneAnswerServer(const OneAnswerServer&) = delete;
    OneAnswerServer& operator=(const OneAnswerServer&) = delete;

    std::uint16_t port() const { return m_port; }
    int connections() const { return m_connections; }

private:
    void serve() {
        while (!m_done) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(m_socket, &set);
            timeval wait{0, 50000};
            if (::select(0, &set, nullptr, nullptr, &wait) <= 0)
                continue;
            const SOCKET client = ::accept(m_socket, nullptr, nullptr);
            if (client == INVALID_SOCKET)
                continue;
            ++m_connections;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            ::send(client, m_response.data(), static_cast<int>(m_response.size()), 0);
            ::shutdown(client, SD_SEND);
            ::closesocket(client);
        }
    }

    std::string m_response;
    bool m_started = false;
    SOCKET m_socket = INVALID_SOCKET;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The GET goes to the checked listener only: a redirect to another port is answered as it
// is, and the other port never sees the request or its secret.
TEST(WindowsPlatform, TheControlApiGetNeverFollowsARedirect) {
    OneAnswerServer target("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"
                           "target");
    ASSERT_NE(target.port(), 0);
    OneAnswerServer redirect(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target.port()) +
        "/connections\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
        "moved");
    ASSERT_NE(redirect.port(), 0);
    const std::string body =
        platform::loopbackGet(redirect.port(), "/connections", "secret", platform::HttpTimeouts{});
    EXPECT_EQ(body, "moved");
    EXPECT_EQ(redirect.connections(), 1);
    EXPECT_EQ(target.connections(), 0);
}

// A listener whose owner cannot be told (Wine reports pid 0 for every socket) is not taken
// for the engine's: the shipped plugin fails closed; only the Wine test build accepts it.
TEST(WindowsPlatform, AListenerWithoutAKnownOwnerIsRefused) {
    OneAnswerServer listener("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_NE(listener.port(), 0);
    const auto self = static_cast<std::uint32_t>(GetCurrentProcessId());
    EXPECT_FALSE(platform::listenerIsDescendantOf(listener.port(), self));
    EXPECT_FALSE(platform::listenerIsDescendantOf(listener.port(), self, false));
    if (underWine()) {
        EXPECT_TRUE(platform::listenerIsDescendantOf(listener.port(), self, true));
    }
    EXPECT_TRUE(platform::kAcceptOwnerlessListeners); // this is the Wine test build
}

} // namespace
