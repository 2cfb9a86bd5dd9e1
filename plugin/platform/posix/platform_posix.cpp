// Linux: files through POSIX calls, the control API over a plain socket, process age from
// /proc (through the stand-in's reader), and no system message table.
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "platform/platform.h"
#include "service_control.h"
#include "svcctl/posix/standin_files.h"
#include "tunnel_layout/tunnel_layout.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velk_tunnel_windows {

// Subtracts the process's start, counted in clock ticks since boot, from the time since boot; -1
// stands for every case where the age cannot be told.
std::int64_t processAgeSeconds(std::uint32_t pid) {
    if (pid == 0)
        return -1;
    const auto start = velk::svc::standin::processStartTime(static_cast<int>(pid));
    if (!start)
        return -1;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    // CLOCK_BOOTTIME goes on counting while the machine sleeps, as the start times in /proc do;
    // CLOCK_MONOTONIC would make processes look too young after a suspend.
    if (ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return -1;
    // Both in nanoseconds since boot.
    const std::int64_t created = static_cast<std::int64_t>(*start) * 1'000'000'000 / ticks;
    const std::int64_t current =
        static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (created >= current)
        return -1;
    // With 100 ticks a second, a start of 12345 ticks is 123.45 s; at 130 s since boot the age is
    // 6.55 s, returned as 6.
    return (current - created) / 1'000'000'000;
}

namespace platform {

using velk::UniqueFd;

std::filesystem::path programData() {
    const char* value = std::getenv(velk::tunnel_layout::kProgramDataVariable);
    if (value == nullptr || *value == '\0' || std::strlen(value) >= 260)
        return velk::tunnel_layout::kDefaultProgramData;
    return value;
}

std::string currentUserId() {
    return std::to_string(::geteuid());
}

std::string systemMessage(velk::svc::Win32Error) {
    return {};
}

// Writes a new file beside the target and renames it over the name, so whoever opens `path` gets
// the old content or the complete new one. After the folder is opened, each step goes through its
// descriptor and uses only the file name of `path`, so `path` must lie directly in `folder`.
bool writeFileReplacing(const std::filesystem::path& folder, const std::filesystem::path& path,
                        std::string_view bytes) {
    (void)::mkdir(folder.c_str(), 0755);
    // Other users may write the staging folder: it is used only when it is no link, the
    // temporary file gets a fresh name and is created exclusively, never through a link,
    // and readable by this user alone (the document carries the credentials).
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The mkdir may have failed just because the folder exists; a missing folder, a plain file or
    // a link at that name is caught here.
    if (!dir)
        return false;
    const std::string name = path.filename().string();
    std::string temporary;
    UniqueFd file;
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        // The dot, 16 hex digits, ".tmp" and the ending zero take 22 of the 24 bytes.
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
        temporary = name + suffix;
        file.reset(::openat(dir.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name that already exists leads to another try; any other error would most likely
        // repeat, so it ends the call.
        if (!file && errno != EEXIST)
            return false;
    }
    if (!file)
        return false;
    // Write-through: the data is on disk before the name points at it.
    const bool written = ::fchmod(file.get(), 0600) == 0 && velk::writeAll(file.get(), bytes) &&
                         ::fsync(file.get()) == 0 && file.close();
    // A rename within one folder replaces the target in one step. When it or the writing fails,
    // the temporary file is removed and the old target stays as it was.
    if (!written || ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    (void)::fsync(dir.get());
    // The file already carries its final name, so a failed sync of the folder, which only makes
    // the rename last through a power loss, still counts as success.
    return true;
}

std::optional<FileEnd> readFileEnd(const std::filesystem::path& path, std::uint64_t limit) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    // The size is taken once: what the writer appends during the read is left out.
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0)
        return std::nullopt;
    FileEnd out;
    out.size = static_cast<std::uint64_t>(end);
    // A file of 1000 bytes with a limit of 300 gives n = 300, read from offset 700; one of 200
    // bytes is read whole from 0.
    const std::uint64_t n = out.size < limit ? out.size : limit;
    out.bytes.assign(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(file.get(), out.bytes.data() + got, n - got,
                                  static_cast<off_t>(out.size - n + got));
        if (r < 0 && errno == EINTR)
            continue;
        // An error, or a file truncated in the meantime, ends the loop and keeps what was read.
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    // Drops the zero bytes that were only filled in, so they cannot pass for file content.
    out.bytes.resize(got);
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// The time left of a phase: its own limit, cut by the call's deadline.
int remainingMs(Clock::time_point deadline, int phaseMs) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // With 300 ms to the deadline, a phase of 800 ms gets 300; with 2000 ms left it gets its full
    // 800.
    return static_cast<int>(std::min<long long>(left, phaseMs));
}

// Waits for `events` on `fd` for at most `ms`.
bool waitFor(int fd, short events, int ms) {
    // A spent deadline is a time-out without a last look; a negative value passed to poll would
    // wait without end.
    if (ms <= 0)
        return false;
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        // A hang-up or an error also counts as ready, so the caller's next call on the socket
        // reports what happened.
        return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// Sends all of `data` or fails. `timeoutMs` limits each single wait for room in the socket; their
// sum is limited by the deadline.
bool sendAll(int fd, const std::string& data, Clock::time_point deadline, int timeoutMs) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!waitFor(fd, POLLOUT, remainingMs(deadline, timeoutMs)))
            return false;
        // With MSG_NOSIGNAL a peer that has closed gives an error; without it the process would
        // get SIGPIPE, which ends it by default.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what arrives within the phase's time and the call's deadline; 0 at the end, -1 on
// failure or time-out.
ssize_t receiveSome(int fd, char* buf, std::size_t size, Clock::time_point deadline,
                    int timeoutMs) {
    for (;;) {
        if (!waitFor(fd, POLLIN, remainingMs(deadline, timeoutMs)))
            return -1;
        const ssize_t n = ::recv(fd, buf, size, 0);
        // The socket does not block, so a wake-up with nothing to read gives EAGAIN; the wait
        // starts again with the time that is left.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return n;
    }
}

// Changes ASCII letters only, whatever the locale; header names may come in any case and are
// searched for in this form.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The body of a chunked message as far as it is complete.
std::string dechunk(const std::string& raw) {
    std::string body;
    std::size_t pos = 0;
    for (;;) {
        // Each turn takes one size line and the data after it. In "5\r\nhello\r\n0\r\n\r\n" the
        // size is 5, the data starts at 3 and the next size line at 10, where the 0 ends the body.
        const auto eol = raw.find("\r\n", pos);
        if (eol == std::string::npos)
            return body;
        std::size_t size = 0;
        bool digits = false;
        for (std::size_t i = pos; i < eol; ++i) {
            const char c = raw[i];
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else
                break; // chunk extensions
            // Tested before each digit is added, so the size never exceeds 2^44 + 15 and the sums
            // below cannot overflow 64 bits.
            if (size > (std::size_t{1} << 40))
                return body;
            size = size * 16 + static_cast<std::size_t>(v);
            digits = true;
        }
        // A size line without a digit is malformed and ends the decoding just as the last chunk
        // does; the body so far is kept.
        if (!digits || size == 0)
            return body;
        const std::size_t start = eol + 2;
        const std::size_t available = raw.size() > start ? raw.size() - start : 0;
        // What arrived of an unfinished chunk is still added; the next test then stops, as no
        // further size line can follow.
        body.append(raw, start, size < available ? size : available);
        if (available < size + 2)
            return body;
        pos = start + size + 2;
    }
}

// "0100007F:23E7" (address in the kernel's byte order, port in hex) of a /proc/net/tcp line.
struct ProcSocket {
    // Kept as text, 8 digits for IPv4 and 32 for IPv6, and compared as a whole.
    std::string address; // hex as printed
    unsigned port = 0;
    unsigned state = 0;
    unsigned long inode = 0;
};

// Nothing when the table cannot be read.
std::optional<std::vector<ProcSocket>> procSockets(const char* table) {
    std::ifstream in(table);
    if (!in)
        return std::nullopt;
    std::vector<ProcSocket> out;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth field. A line that is too short or does not parse is skipped
        // without failing the table.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        ProcSocket socket;
        socket.address = local.substr(0, colon);
        // Port and state are printed in hex, so "23E7" gives 9191; the inode is decimal.
        socket.port = static_cast<unsigned>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        socket.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
        socket.inode = inode;
        out.push_back(socket);
    }
    return out;
}

// Listening sockets that a connection to 127.0.0.1:port can reach: bound to 127.0.0.1 or
// to any address (IPv4, or IPv6 that also takes mapped IPv4). Nothing when the IPv4 table
// cannot be read (a system without IPv6 has no IPv6 table).
std::optional<std::set<unsigned long>> procListeners(std::uint16_t port) {
    constexpr unsigned kListen = 0x0A;
    const auto v4 = procSockets("/proc/net/tcp");
    if (!v4)
        return std::nullopt;
    std::set<unsigned long> inodes;
    for (const auto& s : *v4)
        if (s.state == kListen && s.port == port &&
            (s.address == "0100007F" || s.address == "00000000"))
            inodes.insert(s.inode);
    for (const auto& s : procSockets("/proc/net/tcp6").value_or(std::vector<ProcSocket>{}))
        if (s.state == kListen && s.port == port &&
            (s.address == std::string(32, '0') || s.address == "0000000000000000FFFF00000100007F"))
            inodes.insert(s.inode);
    return inodes;
}

// The same sockets as procListeners, from the kernel's socket diagnostics: it goes through
// the listening sockets alone, where printing /proc/net/tcp goes through every bucket of the
// connection table each time. Nothing when the IPv4 dump fails.
std::optional<std::set<unsigned long>> diagListeners(std::uint16_t port) {
    // One netlink socket serves both dumps in turn, so the IPv4 replies must be read to their end
    // before the IPv6 request goes out; otherwise the second dump would read leftovers of the
    // first.
    UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl)
        return std::nullopt;
    // Each recv gives up after half a second, so a missing answer fails the dump and does not
    // block the caller.
    const timeval limit{0, 500'000};
    (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto reachable = [](std::uint8_t family, const std::uint32_t(&src)[4]) {
        // The words of `src` are in network order; IPv4 uses only the first.
        if (family == AF_INET)
            return src[0] == htonl(INADDR_LOOPBACK) || src[0] == 0;
        const bool any = src[0] == 0 && src[1] == 0 && src[2] == 0 && src[3] == 0;
        const bool mapped = src[0] == 0 && src[1] == 0 && src[2] == htonl(0xffff) &&
                            src[3] == htonl(INADDR_LOOPBACK);
        return any || mapped;
    };
    // One dump of the family's TCP listeners on the port; false when it fails.
    const auto dump = [&](std::uint8_t family, std::set<unsigned long>& inodes) {
        // Header and request must lie together, as they go out as one message; the braces zero
        // every field not set below.
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.body.sdiag_family = family;
        request.body.sdiag_protocol = IPPROTO_TCP;
        // A mask with one bit per TCP state; only listening sockets are asked for.
        request.body.idiag_states = 1u << TCP_LISTEN;
        request.body.id.idiag_sport = htons(port);
        request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) != static_cast<ssize_t>(sizeof request))
            return false;
        // Aligned because the received bytes are read in place as nlmsghdr.
        alignas(nlmsghdr) char buf[8192];
        // A dump may take several datagrams and is complete only at NLMSG_DONE. A time-out or
        // error before that fails it, even when some inodes were already collected.
        for (;;) {
            const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            auto left = static_cast<unsigned int>(n);
            // NLMSG_NEXT lowers `left` by each message's aligned length, and NLMSG_OK ends the
            // walk when no whole message remains.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE)
                    return true;
                if (h->nlmsg_type == NLMSG_ERROR)
                    return false;
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // The request names no address, so listeners bound to another interface's address
                // are sorted out here.
                if (m->idiag_state == TCP_LISTEN && ntohs(m->id.idiag_sport) == port &&
                    reachable(family, m->id.idiag_src))
                    inodes.insert(m->idiag_inode);
            }
        }
    };
    std::set<unsigned long> inodes;
    if (!dump(AF_INET, inodes))
        return std::nullopt;
    // Collected apart, so an IPv6 dump that fails halfway adds nothing and the IPv4 result stands
    // alone.
    std::set<unsigned long> v6;
    if (dump(AF_INET6, v6))
        inodes.insert(v6.begin(), v6.end());
    return inodes;
}

// An empty set is an answer, that nothing listens, and is returned as it is; the slower tables are
// read only when the diagnostics fail.
std::optional<std::set<unsigned long>> loopbackListeners(std::uint16_t port) {
    if (auto inodes = diagListeners(port))
        return inodes;
    return procListeners(port);
}

// The parent of a live process, 0 when gone.
int parentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in brackets and may itself contain blanks and brackets, so the
    // fields are counted from the last ")": "42 (a) b) S 7" gives the parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// Climbs the parent chain until it meets `ancestor`, pid 1 or a process that is gone. The 64 steps
// bound the walk should the chain change underneath it. The climb starts at the parent, so the
// ancestor is not its own descendant.
bool descends(int pid, int ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        pid = parentOf(pid);
        if (pid == ancestor)
            return true;
    }
    return false;
}

// The socket inodes that `pid` holds open.
std::set<unsigned long> socketInodes(int pid) {
    std::set<unsigned long> out;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // A process that has ended or may not be inspected sets `ec` and throws nothing; the set is
    // then empty or partial.
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        char target[64];
        const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        // readlink writes no ending zero, which sscanf needs; one byte of `target` was held back
        // for it.
        target[n] = '\0';
        unsigned long inode = 0;
        // Only sockets match: "socket:[12345]" gives 12345, while files and pipes are passed over.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            out.insert(inode);
    }
    return out;
}

} // namespace

namespace {

// A loopback TCP socket bound to `port` (0: the system's pick), as the engine's listener
// binds (Go sets SO_REUSEADDR); invalid when the bind fails.
UniqueFd boundLoopback(std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s)
        return s;
    // Without this option, old connections in TIME_WAIT would make a port that was just released
    // look taken.
    const int yes = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        s.reset();
    return s;
}

} // namespace

bool loopbackPortTaken(std::uint16_t port) {
    // The probe socket is closed again at once, so the port is not kept. A failure to create the
    // socket also counts as taken.
    return !boundLoopback(port);
}

std::uint16_t freeLoopbackPort() {
    // The port is held only until this function returns, so another process may bind it before the
    // caller does.
    const UniqueFd s = boundLoopback(0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!s || ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Starts from all the listening inodes and strikes off those that a descendant of `ancestor` holds
// open. Whatever remains belongs to another process or could not be attributed, and either refuses
// the port.
bool listenerIsDescendantOf(std::uint16_t port, std::uint32_t ancestor, bool /*acceptOwnerless*/) {
    if (ancestor == 0)
        return false;
    std::set<unsigned long> unowned = loopbackListeners(port).value_or(std::set<unsigned long>{});
    // An empty set must be refused here, or the final test would take it for full ownership. Inode
    // 0 identifies no open socket, so it could not be attributed.
    if (unowned.empty() || unowned.count(0) != 0)
        return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only the entries of /proc with purely numeric names are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int pid = std::atoi(name.c_str());
        // The parent chain is tested first, so descriptors are listed only for processes whose
        // sockets count.
        if (!descends(pid, static_cast<int>(ancestor)))
            continue;
        for (const unsigned long inode : socketInodes(pid))
            unowned.erase(inode);
    }
    return unowned.empty();
}

std::optional<std::vector<std::uint64_t>> listenerIdentity(std::uint16_t port) {
    const auto inodes = loopbackListeners(port);
    if (!inodes)
        return std::nullopt;
    // A set iterates in ascending order, so the same sockets give equal lists that can be compared
    // directly.
    return std::vector<std::uint64_t>(inodes->begin(), inodes->end());
}

// Connects, asks `check`, sends the request and reads the answer; every wait is limited by its
// phase and by one common deadline. A failure before the head is complete gives an empty string, a
// later one the body received so far.
std::string loopbackGet(std::uint16_t port, const std::string& path, const std::string& secret,
                        const HttpTimeouts& timeouts, const ListenerCheck& check) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts.overallMs);
    // The address is numeric: there is nothing to resolve.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock)
        return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect that does not block usually reports EINPROGRESS. The socket turns ready on success
    // and on refusal alike, so SO_ERROR must then tell which it was.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS ||
            !waitFor(sock.get(), POLLOUT, remainingMs(deadline, timeouts.connectMs)))
            return {};
        int soError = 0;
        socklen_t len = sizeof soError;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0)
            return {};
    }
    // Connected, so the listener exists: it is checked before a byte is sent.
    if (check && !check())
        return {};

    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUser-Agent: VelkVPN/1.0\r\n";
    if (!secret.empty())
        request += "Authorization: Bearer " + secret + "\r\n";
    // Asks the server to close afterwards, so a body with neither length nor chunks ends with the
    // connection.
    request += "Connection: close\r\n\r\n";
    if (!sendAll(sock.get(), request, deadline, timeouts.sendMs))
        return {};

    // Head first, then the body by length, by chunks or to the end of the connection.
    std::string raw;
    char buf[8192];
    std::size_t headEnd = std::string::npos;
    // All of `raw` is searched again after each read, as the blank line may be split between two
    // reads.
    while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = receiveSome(sock.get(), buf, sizeof buf, deadline, timeouts.receiveMs);
        // A head still without its end after more than 64 KiB is given up, so a server cannot make
        // it grow until the deadline.
        if (n <= 0 || raw.size() > 65536)
            return {};
        raw.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = lower(raw.substr(0, headEnd));
    // The last read may have brought bytes beyond the blank line; they are the start of the body.
    std::string body = raw.substr(headEnd + 4);
    const bool chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    std::size_t contentLength = std::string::npos;
    // Chunking overrides a stated length. The leading line break makes the name match only at the
    // start of a header line, and it is counted in the 17 characters skipped next.
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos && !chunked) {
        std::size_t pos = at + 17;
        while (pos < head.size() && head[pos] == ' ')
            ++pos;
        std::size_t v = 0;
        bool digits = false;
        // Digits are taken only while the value is below 2^40, which keeps it from overflowing.
        while (pos < head.size() && head[pos] >= '0' && head[pos] <= '9' &&
               v < (std::size_t{1} << 40)) {
            v = v * 10 + static_cast<std::size_t>(head[pos++] - '0');
            digits = true;
        }
        // Without digits the length stays unknown, and the body is read as if no length had been
        // given.
        if (digits)
            contentLength = v;
    }
    for (;;) {
        // Checked before the first read, since the whole body may have come with the head; bytes
        // beyond the stated length are cut off.
        if (contentLength != std::string::npos && body.size() >= contentLength) {
            body.resize(contentLength);
            break;
        }
        if (chunked && body.find("\r\n0\r\n") != std::string::npos)
            break;
        if (chunked && body.rfind("0\r\n", 0) == 0)
            break;
        if (body.size() >= kMaxBodyBytes)
            break;
        // Never asks for more than the limit leaves: with 1,048,000 bytes held, only 576 are
        // wanted.
        const std::size_t want = std::min(sizeof buf, kMaxBodyBytes - body.size());
        const ssize_t n = receiveSome(sock.get(), buf, want, deadline, timeouts.receiveMs);
        // The end of the connection, an error and a time-out all end the reading and keep what
        // arrived.
        if (n <= 0)
            break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    if (body.size() > kMaxBodyBytes)
        body.resize(kMaxBodyBytes);
    // The limit was applied to the raw bytes, chunk size lines included; a chunked body cut there
    // is decoded as far as it goes.
    return chunked ? dechunk(body) : body;
}

} // namespace platform
} // namespace velk_tunnel_windows
