// fake-sing-box: a stand-in for the tunnel engine in tests (Linux and Windows).
//   fake-sing-box run -c FILE   reads the document, prints log lines on its console, serves
//                               the control API on experimental.clash_api.external_controller
//   fake-sing-box sleep         a child that waits to be killed
//   fake-sing-box escape        starts a "sleep" that leaves the process group (and session)
//                               and prints its pid
// Test directives come from the document's "log"."fake_sing_box" object:
//   "lines": [text...]                      printed first, one per line
//   "dial_failures": [{"network","address","port","cause"}...]   engine-format dial errors
//   "flood_bytes": n                        n bytes of log lines as fast as possible
//   "exit_after_ms": n                      exit 0 after n ms (default: run until killed)
//   "spawn_child", "spawn_escaped_child": true
//   "traffic": {"download","upload","download_step","upload_step"}   counters of
//                               GET /connections, advanced by the steps after each answer
//                               (without it, the same object as JSON in the environment
//                               variable FAKE_SING_BOX_TRAFFIC, for documents a test does
//                               not write itself)
//   "control_api_body": "trickle" | "endless"   GET /connections announces 1.5 GiB, then sends
//                               a byte every 200 ms, or 64 KiB blocks as fast as taken, until
//                               the client hangs up (at most 60 s / 1.5 GiB)
// The path through the tunnel, from the environment the service runs it with (the staged
// document cannot carry these):
//   FAKE_SING_BOX_RELAYS   "tcp:127.0.0.1:9192=127.0.0.1:40001,udp:127.0.0.1:9194=..."
//                          loopback listeners opened while the engine runs, each relaying to
//                          its target, so that probes mapped to them pass "through the tunnel"
//   FAKE_SING_BOX_BLOCKED  "43.198.27.15,..." entry addresses that are black-holed
//   FAKE_SING_BOX_BLOCK_FIRST  a file: the first run writes the addresses it routes to there,
//                          and they stay black-holed for that run and every later one
// The relays carry only while the outbound the document routes to (a group's first member;
// the fake runs no URL tests) has a server that is not blocked. Otherwise every relayed
// connection is closed at once and each blocked server of the route gets an engine-format
// dial error, as a real engine prints when its outbound cannot be reached.
// On Windows the first log line tells whether the process was in a job when main() began:
//   "fake-sing-box: in job at entry: yes" (or "no").
// The control API listens on loopback only; any other address is refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) {
    closesocket(s);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
using Socket = int;
#ifndef SD_SEND
#define SD_SEND SHUT_WR
#endif
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s) {
    ::close(s);
}
#endif

using nlohmann::json;

namespace {

bool g_timestamps = false;
std::mutex g_outputMutex;

void emit(const std::string& level, const std::string& message) {
    std::string line;
    if (g_timestamps) {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
#ifdef _WIN32
        gmtime_s(&tm, &now);
#else
        gmtime_r(&now, &tm);
#endif
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
        line = stamp;
    }
    line += level + " " + message + "\n";
    std::lock_guard lock(g_outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void fatal(const std::string& message) {
    emit("FATAL", message);
    std::_Exit(1);
}

[[noreturn]] void sleepForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Starts this program with one argument; returns its pid. `detach` puts it in a new process
// group (and on POSIX a new session).
long spawnSelf(const char* mode, bool detach) {
#ifdef _WIN32
    std::wstring exe(32768, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), 32768));
    std::wstring cmd = L"\"" + exe + L"\" ";
    for (const char* p = mode; *p; ++p)
        cmd += static_cast<wchar_t>(*p);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const DWORD flags = detach ? CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
#else
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (detach)
            ::setsid();
        ::execl("/proc/self/exe", "fake-sing-box", mode, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
#endif
}

// "escape": the escaped process is a grandchild in its own session, so its parent (this
// process) exits and it is orphaned, as a daemonising engine helper would be.
int runEscape() {
#ifdef _WIN32
    const long pid = spawnSelf("sleep", true);
#else
    ::setsid();
    const long pid = spawnSelf("sleep", false);
#endif
    emit("INFO", "fake-sing-box: escaped child pid " + std::to_string(pid));
    return pid > 0 ? 0 : 1;
}

struct Traffic {
    std::mutex mutex;
    std::int64_t download = 0, upload = 0, downloadStep = 0, uploadStep = 0;
    std::string bodyMode; // "", "trickle" or "endless"
};

// A body that never completes, for the client's deadline and cap.
void sendEndlessBody(Socket client, bool trickle) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1610612736\r\n\r\n{\"downloadTotal\":7,\"pad\":\"";
    if (::send(client, head.data(), static_cast<int>(head.size()), 0) <= 0)
        return;
    const std::string block(trickle ? 1 : 65536, 'x');
    const int rounds = trickle ? 300 : 24576;
    for (int i = 0; i < rounds; ++i) {
#ifdef _WIN32
        if (::send(client, block.data(), static_cast<int>(block.size()), 0) <= 0)
#else
        if (::send(client, block.data(), block.size(), MSG_NOSIGNAL) <= 0)
#endif
            return;
        if (trickle)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::string response(int code, const char* reason, const std::string& body) {
    std::ostringstream out;
    out << "HTTP/1.1 " << code << " " << reason << "\r\nContent-Type: application/json\r\n"
        << "Content-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
        << body;
    return out.str();
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void serveOne(Socket client, const std::string& secret, Traffic& traffic) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        const auto n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream lines(request);
    std::string method, target, line, auth;
    lines >> method >> target;
    std::getline(lines, line);
    while (std::getline(lines, line) && line != "\r") {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        if (lower(line.substr(0, colon)) == "authorization") {
            auth = line.substr(colon + 1);
            while (!auth.empty() && (auth.front() == ' '))
                auth.erase(auth.begin());
            while (!auth.empty() && (auth.back() == '\r' || auth.back() == ' '))
                auth.pop_back();
        }
    }
    std::string reply;
    if (!secret.empty() && auth != "Bearer " + secret) {
        reply = response(401, "Unauthorized", R"({"message":"Unauthorized"})");
    } else if (method == "GET" &&
               (target == "/connections" || target.rfind("/connections?", 0) == 0) &&
               !traffic.bodyMode.empty()) {
        sendEndlessBody(client, traffic.bodyMode == "trickle");
        return;
    } else if (method == "GET" &&
               (target == "/connections" || target.rfind("/connections?", 0) == 0)) {
        std::lock_guard lock(traffic.mutex);
        const json body = {{"downloadTotal", traffic.download},
                           {"uploadTotal", traffic.upload},
                           {"connections", json::array()},
                           {"memory", 0}};
        traffic.download += traffic.downloadStep;
        traffic.upload += traffic.uploadStep;
        reply = response(200, "OK", body.dump());
    } else if (method == "GET" && target == "/version") {
        reply = response(200, "OK", R"({"version":"fake-sing-box","premium":false})");
    } else {
        reply = response(404, "Not Found", R"({"message":"Resource not found"})");
    }
    ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
}

void startControlApi(const std::string& controller, const std::string& secret, Traffic& traffic) {
    const auto colon = controller.rfind(':');
    if (colon == std::string::npos)
        fatal("clash api: bad external_controller " + controller);
    std::string host = controller.substr(0, colon);
    const int port = std::atoi(controller.c_str() + colon + 1);
    const bool v6 = host == "[::1]";
    if (host != "127.0.0.1" && !v6)
        fatal("clash api: refusing non-loopback address " + controller);
    Socket s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket)
        fatal("clash api: socket failed");
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 16) != 0)
        fatal("clash api: cannot listen on " + controller);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const int bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    emit("INFO", "clash-api: restful api listening at " + host + ":" + std::to_string(bound));
    std::thread([s, secret, &traffic] {
        for (;;) {
            Socket client = ::accept(s, nullptr, nullptr);
            if (client == kNoSocket)
                continue;
            serveOne(client, secret, traffic);
            closeSocket(client);
        }
    }).detach();
}

void flood(std::int64_t bytes) {
    std::string chunk;
    std::int64_t n = 0;
    while (chunk.size() < 64 * 1024) {
        chunk += "INFO [" + std::to_string(1000000 + n++) +
                 " 0ms] inbound/tun[tun-in]: inbound packet connection from 172.19.0.1:53\n";
    }
    std::lock_guard lock(g_outputMutex);
    while (bytes > 0) {
        const auto size = static_cast<std::size_t>(
            std::min<std::int64_t>(bytes, static_cast<std::int64_t>(chunk.size())));
        if (std::fwrite(chunk.data(), 1, size, stdout) != size)
            break;
        bytes -= static_cast<std::int64_t>(size);
    }
    std::fflush(stdout);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        if (!part.empty())
            out.push_back(part);
    return out;
}

struct Endpoint {
    std::string host;
    int port = 0;
};

// "127.0.0.1:9192" (IPv4 loopback only; relays never leave the machine).
bool parseLoopback(const std::string& text, Endpoint& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    out.host = text.substr(0, colon);
    out.port = std::atoi(text.c_str() + colon + 1);
    return out.host.rfind("127.", 0) == 0 && out.port > 0 && out.port < 65536;
}

sockaddr_in loopbackAddress(const Endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(e.port));
    ::inet_pton(AF_INET, e.host.c_str(), &a.sin_addr);
    return a;
}

// One outbound of the route: its tag, type and server.
struct RouteMember {
    std::string tag, type, server;
    int port = 0;
};

// The outbound that route.final names; for a group, its first member.
std::vector<RouteMember> routeMembers(const json& doc) {
    const json outbounds = doc.value("outbounds", json::array());
    auto byTag = [&](const std::string& tag) -> json {
        for (const auto& o : outbounds)
            if (o.is_object() && o.value("tag", std::string()) == tag)
                return o;
        return json();
    };
    std::string finalTag;
    if (const auto route = doc.find("route"); route != doc.end() && route->is_object())
        finalTag = route->value("final", std::string());
    json chosen = finalTag.empty() ? json() : byTag(finalTag);
    if (!chosen.is_object()) {
        for (const auto& o : outbounds)
            if (o.is_object() && o.contains("server")) {
                chosen = o;
                break;
            }
    }
    std::vector<RouteMember> out;
    if (!chosen.is_object())
        return out;
    const json members = chosen.value("outbounds", json::array());
    if (members.is_array() && !members.empty() && members.front().is_string())
        chosen = byTag(members.front().get<std::string>());
    if (chosen.is_object() && chosen.contains("server"))
        out.push_back({chosen.value("tag", std::string()), chosen.value("type", std::string()),
                       chosen.value("server", std::string()), chosen.value("server_port", 0)});
    return out;
}

class Relays {
public:
    Relays(std::vector<RouteMember> blockedRoute)
        : m_blocked(std::move(blockedRoute)) {}

    bool carrying() const { return m_blocked.empty(); }

    // What the engine prints when its outbound cannot be reached.
    void dialErrors() {
        for (const auto& m : m_blocked) {
            const bool udp = m.type == "hysteria2" || m.type == "tuic";
            // Appended piece by piece: gcc 12 at -O3 misreads a chain of string additions.
            std::string line = "[";
            line.append(std::to_string(m_nextId++))
                .append(" 0ms] outbound/")
                .append(m.type)
                .append("[")
                .append(m.tag)
                .append("]: dial ")
                .append(udp ? "udp " : "tcp ")
                .append(m.server)
                .append(":")
                .append(std::to_string(m.port))
                .append(": i/o timeout");
            emit("ERROR", line);
        }
    }

    void start(const std::string& spec) {
        for (const auto& entry : split(spec, ',')) {
            const auto eq = entry.find('=');
            Endpoint listen, target;
            const bool udp = entry.rfind("udp:", 0) == 0;
            if (eq == std::string::npos || (!udp && entry.rfind("tcp:", 0) != 0) ||
                !parseLoopback(entry.substr(4, eq - 4), listen) ||
                !parseLoopback(entry.substr(eq + 1), target))
                fatal("relay: bad entry " + entry);
            if (udp)
                startUdp(listen, target);
            else
                startTcp(listen, target);
        }
    }

private:
    static Socket bound(int type, const Endpoint& e) {
        Socket s = ::socket(AF_INET, type, 0);
        if (s == kNoSocket)
            fatal("relay: socket failed");
        int yes = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        const sockaddr_in a = loopbackAddress(e);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            fatal("relay: cannot bind " + e.host + ":" + std::to_string(e.port));
        return s;
    }

    static void pump(Socket from, Socket to) {
        char buf[16384];
        for (;;) {
            const auto n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0)
                break;
#ifdef _WIN32
            const int flags = 0;
#else
            const int flags = MSG_NOSIGNAL;
#endif
            if (::send(to, buf, static_cast<int>(n), flags) != n)
                break;
        }
        ::shutdown(to, SD_SEND);
    }

    void startTcp(const Endpoint& listen, const Endpoint& target) {
        Socket s = bound(SOCK_STREAM, listen);
        if (::listen(s, 16) != 0)
            fatal("relay: cannot listen");
        std::thread([this, s, target] {
            for (;;) {
                Socket client = ::accept(s, nullptr, nullptr);
                if (client == kNoSocket)
                    continue;
                if (!carrying()) {
                    dialErrors();
                    closeSocket(client);
                    continue;
                }
                std::thread([client, target] {
                    Socket up = ::socket(AF_INET, SOCK_STREAM, 0);
                    const sockaddr_in a = loopbackAddress(target);
                    if (up == kNoSocket ||
                        ::connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                        if (up != kNoSocket)
                            closeSocket(up);
                        closeSocket(client);
                        return;
                    }
                    std::thread back(pump, up, client);
                    pump(client, up);
                    back.join();
                    closeSocket(up);
                    closeSocket(client);
                }).detach();
            }
        }).detach();
    }

    // Datagrams from the last sender go to the target; the target's answers go back to it.
    void startUdp(const Endpoint& listen, const Endpoint& target) {
        Socket s = bound(SOCK_DGRAM, listen);
        Socket up = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in a = loopbackAddress(target);
        if (up == kNoSocket || ::connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            fatal("relay: udp upstream failed");
        auto peer = std::make_shared<std::pair<std::mutex, sockaddr_in>>();
        std::thread([this, s, up, peer] {
            char buf[2048];
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const auto n =
                    ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0)
                    continue;
                if (!carrying()) {
                    dialErrors();
                    continue;
                }
                {
                    std::lock_guard lock(peer->first);
                    peer->second = from;
                }
                ::send(up, buf, static_cast<int>(n), 0);
            }
        }).detach();
        std::thread([s, up, peer] {
            char buf[2048];
            for (;;) {
                const auto n = ::recv(up, buf, sizeof buf, 0);
                if (n <= 0)
                    continue;
                sockaddr_in to{};
                {
                    std::lock_guard lock(peer->first);
                    to = peer->second;
                }
                ::sendto(s, buf, static_cast<int>(n), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
            }
        }).detach();
    }

    std::vector<RouteMember> m_blocked;
    std::atomic<int> m_nextId{5000000};
};

// The route's members whose servers are black-holed, or nothing when it carries.
std::vector<RouteMember> blockedRoute(const json& doc) {
    const char* text = std::getenv("FAKE_SING_BOX_BLOCKED");
    std::vector<std::string> blocked = split(text != nullptr ? text : "", ',');
    const auto members = routeMembers(doc);
    // The first run black-holes the addresses it routes to, for every later run too.
    if (const char* first = std::getenv("FAKE_SING_BOX_BLOCK_FIRST"); first != nullptr) {
        std::ifstream in(first);
        if (in) {
            for (std::string line; std::getline(in, line);)
                blocked.push_back(line);
        } else {
            std::ofstream out(first);
            for (const auto& m : members) {
                out << m.server << "\n";
                blocked.push_back(m.server);
            }
        }
    }
    std::vector<RouteMember> out;
    for (const auto& m : members)
        if (std::find(blocked.begin(), blocked.end(), m.server) != blocked.end())
            out.push_back(m);
    return out;
}

#ifdef _WIN32
// Read as the first thing main() does: whether the service placed it in the job before it ran.
bool g_inJobAtEntry = false;
#endif

int runEngine(const std::string& configPath) {
#ifdef _WIN32
    emit("INFO", std::string("fake-sing-box: in job at entry: ") + (g_inJobAtEntry ? "yes" : "no"));
#endif
    std::ifstream in(configPath, std::ios::binary);
    if (!in)
        fatal("open " + configPath + ": cannot read");
    json doc = json::parse(in, nullptr, false);
    if (!doc.is_object())
        fatal("decode config at " + configPath + ": not a JSON object");
    const json log = doc.value("log", json::object());
    g_timestamps = log.is_object() && log.value("timestamp", false);
    const json script =
        log.is_object() ? log.value("fake_sing_box", json::object()) : json::object();

    Traffic traffic;
    json trafficScript = script.value("traffic", json());
    if (!trafficScript.is_object()) {
        const char* fromEnvironment = std::getenv("FAKE_SING_BOX_TRAFFIC");
        if (fromEnvironment != nullptr)
            trafficScript = json::parse(fromEnvironment, nullptr, false);
    }
    if (trafficScript.is_object()) {
        const json& t = trafficScript;
        traffic.download = t.value("download", std::int64_t{0});
        traffic.upload = t.value("upload", std::int64_t{0});
        traffic.downloadStep = t.value("download_step", std::int64_t{0});
        traffic.uploadStep = t.value("upload_step", std::int64_t{0});
    }
    traffic.bodyMode = script.value("control_api_body", std::string());
    emit("INFO", "sing-box started (fake)");
    if (const auto exp = doc.find("experimental"); exp != doc.end() && exp->is_object()) {
        const json api = exp->value("clash_api", json::object());
        if (api.is_object() && api.contains("external_controller"))
            startControlApi(api.value("external_controller", ""), api.value("secret", ""), traffic);
    }
    // Lives as long as the process: its threads use it until exit.
    static Relays relays(blockedRoute(doc));
    if (const char* spec = std::getenv("FAKE_SING_BOX_RELAYS"); spec != nullptr)
        relays.start(spec);
    if (!relays.carrying()) {
        // A black-holed outbound carries nothing: the counters stand still.
        relays.dialErrors();
        std::lock_guard lock(traffic.mutex);
        traffic.downloadStep = traffic.uploadStep = 0;
    }
    for (const auto& line : script.value("lines", json::array()))
        if (line.is_string())
            emit("INFO", line.get<std::string>());
    int id = 4000000;
    for (const auto& f : script.value("dial_failures", json::array())) {
        if (!f.is_object())
            continue;
        emit("ERROR", "[" + std::to_string(id++) + " 0ms] outbound/vless[proxy]: dial " +
                          f.value("network", std::string("tcp")) + " " +
                          f.value("address", std::string("0.0.0.0")) + ":" +
                          std::to_string(f.value("port", 0)) + ": " +
                          f.value("cause", std::string("i/o timeout")));
    }
    if (script.value("spawn_child", false))
        emit("INFO", "fake-sing-box: child pid " + std::to_string(spawnSelf("sleep", false)));
    if (script.value("spawn_escaped_child", false)) {
        const long helper = spawnSelf("escape", false);
#ifndef _WIN32
        if (helper > 0)
            ::waitpid(static_cast<pid_t>(helper), nullptr, 0);
#else
        (void)helper;
#endif
    }
    if (const auto bytes = script.value("flood_bytes", std::int64_t{0}); bytes > 0)
        flood(bytes);
    const std::int64_t exitAfter = script.value("exit_after_ms", std::int64_t{-1});
    if (exitAfter < 0)
        sleepForever();
    std::this_thread::sleep_for(std::chrono::milliseconds(exitAfter));
    emit("INFO", "sing-box exiting (fake)");
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    BOOL inJob = FALSE;
    g_inJobAtEntry = IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sleep")
        sleepForever();
    if (mode == "escape")
        return runEscape();
    if (mode == "run" && argc == 4 && std::string(argv[2]) == "-c")
        return runEngine(argv[3]);
    if (mode == "version") {
        std::puts("sing-box version 1.12.0 (fake)");
        return 0;
    }
    std::fputs("usage: fake-sing-box run -c FILE\n", stderr);
    return 1;
}
