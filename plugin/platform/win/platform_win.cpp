// What the plugin needs from Windows, on the plain Win32 calls (GetEnvironmentVariableW,
// FormatMessageW, CreateFileW/MoveFileExW, GetProcessTimes, WinHTTP).
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "base/write_all.h"
#include "platform/platform.h"
#include "service_control.h"
#include "tunnel_layout/tunnel_layout.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <sddl.h> // needs windows.h first
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <map>
#include <optional>
#include <random>
#include <vector>
#include <winhttp.h>

namespace velk_tunnel_windows {

namespace {

using velk::UniqueHandle;

// WinHTTP handles close through their own call.
struct InternetHandleTraits {
    using Value = HINTERNET;
    static Value empty() noexcept { return nullptr; }
    static bool held(Value h) noexcept { return h != nullptr; }
    static bool close(Value h) noexcept { return WinHttpCloseHandle(h) != FALSE; }
};

using InternetHandle = velk::UniqueResource<InternetHandleTraits>;

std::uint64_t fileTime(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

} // namespace

std::int64_t processAgeSeconds(std::uint32_t pid) {
    if (pid == 0)
        return -1;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return -1;
    FILETIME creation{}, exitTime{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &creation, &exitTime, &kernel, &user))
        return -1;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t created = fileTime(creation);
    const std::uint64_t current = fileTime(now);
    if (created >= current)
        return -1;
    return static_cast<std::int64_t>((current - created) / 10'000'000);
}

namespace platform {

std::string currentUserId() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return {};
    const UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text))
        return {};
    std::string out = velk::narrow(text);
    LocalFree(text);
    return out;
}

std::filesystem::path programData() {
    wchar_t buffer[260];
    const DWORD n = GetEnvironmentVariableW(
        velk::widen(velk::tunnel_layout::kProgramDataVariable).c_str(), buffer, 260);
    // 0: missing or empty; 260 and more: too long for the buffer.
    if (n == 0 || n >= 260)
        return velk::tunnel_layout::kDefaultProgramData;
    return std::wstring(buffer, n);
}

std::string systemMessage(velk::svc::Win32Error code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n == 0 || text == nullptr)
        return {};
    std::string out = velk::narrow(std::wstring_view(text, n));
    LocalFree(text);
    return out;
}

namespace {

// A DACL for this user, SYSTEM and Administrators only, not inherited from the folder (which
// every user may write): the staged document carries the credentials.
std::wstring ownerOnlyDescriptor() {
    UniqueHandle token;
    {
        HANDLE h = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &h))
            return {};
        token.reset(h);
    }
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return {};
    // Owned by the user, not the token's default owner (Administrators when elevated): the
    // service promotes only a staged file owned by the user the start request names.
    std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;;FA;;;" + std::wstring(sid) +
                        L")(A;;FA;;;SY)(A;;FA;;;BA)";
    LocalFree(sid);
    return sddl;
}

class LocalDescriptor {
public:
    explicit LocalDescriptor(const std::wstring& sddl) {
        if (!sddl.empty())
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 &m_sd, nullptr);
    }
    ~LocalDescriptor() {
        if (m_sd != nullptr)
            LocalFree(m_sd);
    }
    LocalDescriptor(const LocalDescriptor&) = delete;
    LocalDescriptor& operator=(const LocalDescriptor&) = delete;
    PSECURITY_DESCRIPTOR get() const { return m_sd; }

private:
    PSECURITY_DESCRIPTOR m_sd = nullptr;
};

// The folder itself, not a reparse point planted at its name.
bool isPlainFolder(const std::filesystem::path& folder) {
    UniqueHandle h(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return h && GetFileInformationByHandle(h.get(), &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

} // namespace

bool writeFileReplacing(const std::filesystem::path& folder, const std::filesystem::path& path,
                        std::string_view bytes) {
    (void)CreateDirectoryW(folder.c_str(), nullptr);
    if (!isPlainFolder(folder))
        return false;
    const LocalDescriptor sd(ownerOnlyDescriptor());
    if (sd.get() == nullptr)
        return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    // A fresh name created exclusively: CREATE_NEW fails on anything already there, links
    // included, so nothing planted in the folder is ever opened.
    std::wstring temporary;
    UniqueHandle file;
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        wchar_t suffix[24];
        swprintf(suffix, 24, L".%08x%08x.tmp", random(), random());
        temporary = path.wstring() + suffix;
        file.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (!file)
        return false;
    const bool written = velk::writeAll(file.get(), bytes) && file.close();
    if (!written || !MoveFileExW(temporary.c_str(), path.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        file.reset();
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<FileEnd> readFileEnd(const std::filesystem::path& path, std::uint64_t limit) {
    // The service keeps appending while this reads, and may rotate: without delete sharing
    // this handle would block the rotation.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return std::nullopt;
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END))
        return std::nullopt;
    FileEnd out;
    out.size = static_cast<std::uint64_t>(end.QuadPart);
    const std::uint64_t n = out.size < limit ? out.size : limit;
    LARGE_INTEGER from{};
    from.QuadPart = static_cast<LONGLONG>(out.size - n);
    if (!SetFilePointerEx(file.get(), from, nullptr, FILE_BEGIN))
        return std::nullopt;
    out.bytes.assign(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < n) {
        DWORD read = 0;
        if (!ReadFile(file.get(), out.bytes.data() + got, static_cast<DWORD>(n - got), &read,
                      nullptr) ||
            read == 0)
            break;
        got += read;
    }
    out.bytes.resize(got);
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void setTimeoutOption(HINTERNET h, DWORD option, int ms) {
    DWORD value = static_cast<DWORD>(ms > 0 ? ms : 1);
    WinHttpSetOption(h, option, &value, sizeof value);
}

} // namespace

namespace {

// Winsock for the life of the object.
class WinsockSession {
public:
    WinsockSession() {
        WSADATA data{};
        m_ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        if (m_ok)
            WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

// A loopback TCP socket bound to `port` (0: the system's pick), as the engine's listener
// binds; INVALID_SOCKET when the bind fails. The caller closes it.
SOCKET boundLoopback(std::uint16_t port) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

} // namespace

bool loopbackPortTaken(std::uint16_t port) {
    const WinsockSession session;
    if (!session.ok())
        return false;
    const SOCKET s = boundLoopback(port);
    if (s == INVALID_SOCKET)
        return true;
    ::closesocket(s);
    return false;
}

std::uint16_t freeLoopbackPort() {
    const WinsockSession session;
    if (!session.ok())
        return 0;
    const SOCKET s = boundLoopback(0);
    if (s == INVALID_SOCKET)
        return 0;
    sockaddr_in addr{};
    int len = sizeof addr;
    const bool named = ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::closesocket(s);
    return named ? ntohs(addr.sin_port) : 0;
}

namespace {

// The owners of the listeners that take 127.0.0.1:port (bound to it or to any address), in
// the table's order; nothing when the table cannot be read.
std::optional<std::vector<DWORD>> listenerOwners(std::uint16_t port) {
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    DWORD r = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        r = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (r != NO_ERROR)
        return std::nullopt;
    std::vector<DWORD> owners;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        const auto rowPort =
            static_cast<std::uint16_t>(ntohs(static_cast<u_short>(row.dwLocalPort)));
        if (rowPort == port && (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == 0))
            owners.push_back(row.dwOwningPid);
    }
    return owners;
}

// A process's creation time; 0 when it cannot be opened (another user's, gone).
std::uint64_t creationTime(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME creation{}, exitTime{}, kernel{}, user{};
    if (!process || !GetProcessTimes(process.get(), &creation, &exitTime, &kernel, &user))
        return 0;
    return fileTime(creation);
}

} // namespace

std::optional<std::vector<std::uint64_t>> listenerIdentity(std::uint16_t port) {
    auto owners = listenerOwners(port);
    if (!owners)
        return std::nullopt;
    std::sort(owners->begin(), owners->end());
    // Windows hands a freed process id out again soon: its creation time tells the processes
    // apart.
    std::vector<std::uint64_t> out;
    for (const DWORD pid : *owners) {
        out.push_back(pid);
        out.push_back(pid == 0 ? 0 : creationTime(pid));
    }
    return out;
}

bool listenerIsDescendantOf(std::uint16_t port, std::uint32_t ancestor, bool acceptOwnerless) {
    if (ancestor == 0)
        return false;
    const std::vector<DWORD> owners = listenerOwners(port).value_or(std::vector<DWORD>{});
    if (owners.empty())
        return false;
    // Windows names an owner for every listening socket (kernel listeners are System, pid
    // 4); only a stack that cannot tell owners at all reports 0 (Wine 8). There the check
    // cannot be made: refused, unless the caller is the Wine test build. (Pid 0 has no parent
    // below any service, so the walk below refuses it too.)
    if (std::all_of(owners.begin(), owners.end(), [](DWORD pid) { return pid == 0; }))
        return acceptOwnerless;

    // The process tree as it is now: each owner's parent chain must reach the service.
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return false;
    std::map<DWORD, DWORD> parents;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        parents[entry.th32ProcessID] = entry.th32ParentProcessID;
    for (DWORD pid : owners) {
        bool below = false;
        for (int depth = 0; depth < 64 && !below; ++depth) {
            const auto it = parents.find(pid);
            if (it == parents.end() || it->second == 0 || it->second == pid)
                break;
            pid = it->second;
            below = pid == ancestor;
        }
        if (!below)
            return false;
    }
    return true;
}

std::string loopbackGet(std::uint16_t port, const std::string& path, const std::string& secret,
                        const HttpTimeouts& timeouts, const ListenerCheck& check) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts.overallMs);
    std::string body;
    // WinHTTP connects inside the send: the listener is checked just before it.
    if (check && !check())
        return body;
    InternetHandle session(WinHttpOpen(L"VelkVPN/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return body;
    WinHttpSetTimeouts(session.get(), timeouts.resolveMs, timeouts.connectMs, timeouts.sendMs,
                       timeouts.receiveMs);
    // Only the checked listener is talked to: a redirect would carry the request (and its
    // secret) to a target nobody checked.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
        return body;
    InternetHandle connection(WinHttpConnect(session.get(), L"127.0.0.1", port, 0));
    if (!connection)
        return body;
    const std::wstring widePath(path.begin(), path.end()); // the paths used here are ASCII
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", widePath.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request)
        return body;
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects,
                          sizeof noRedirects))
        return body;
    if (!secret.empty()) {
        std::wstring header = L"Authorization: Bearer ";
        for (const char c : secret)
            header.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        WinHttpAddRequestHeaders(request.get(), header.c_str(), static_cast<DWORD>(-1L),
                                 WINHTTP_ADDREQ_FLAG_ADD);
    }
    // The whole head must arrive within what is left of the deadline, however it trickles.
    setTimeoutOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, remainingMs(deadline));
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return body;
    while (body.size() < kMaxBodyBytes) {
        // Every wait for data is cut to what is left of the call's deadline.
        const int left = remainingMs(deadline);
        if (left <= 0)
            break;
        setTimeoutOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT,
                         std::min(left, timeouts.receiveMs));
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available) || available == 0)
            break;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(available, kMaxBodyBytes - body.size()));
        std::string chunk(want, '\0');
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), want, &read) || read == 0)
            break;
        body.append(chunk.data(), read);
    }
    return body;
}

} // namespace platform
} // namespace velk_tunnel_windows
