// Windows: the Win32 calls the plugin is specified with (GetEnvironmentVariableW,
// FormatMessageW, CreateFileW/MoveFileExW, GetProcessTimes, WinHTTP).
#include "base/utf16.h"
#include "platform/platform.h"
#include "service_control.h"

#include <windows.h>

#include <algorithm>
#include <winhttp.h>

namespace velk_tunnel_windows {

namespace {

class Handle {
public:
    explicit Handle(HANDLE h = nullptr)
        : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }
    bool reset() {
        if (m_h == nullptr)
            return true;
        const BOOL ok = CloseHandle(m_h);
        m_h = nullptr;
        return ok != FALSE;
    }

private:
    HANDLE m_h;
};

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET h = nullptr)
        : m_h(h) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (m_h != nullptr)
            WinHttpCloseHandle(m_h);
    }
    HINTERNET get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }

private:
    HINTERNET m_h;
};

std::uint64_t fileTime(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

} // namespace

std::int64_t processAgeSeconds(std::uint32_t pid) {
    if (pid == 0)
        return -1;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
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

std::filesystem::path programData() {
    wchar_t buffer[260];
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", buffer, 260);
    // 0: missing or empty; 260 and more: too long for the buffer.
    if (n == 0 || n >= 260)
        return L"C:\\ProgramData";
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

bool writeFileReplacing(const std::filesystem::path& folder, const std::filesystem::path& path,
                        std::string_view bytes) {
    (void)CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring temporary = path.wstring() + L".tmp";
    {
        Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
            return false;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) ||
                written == 0)
                return false;
            done += written;
        }
        if (!file.reset())
            return false;
    }
    return MoveFileExW(temporary.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool readFileEnd(const std::filesystem::path& path, std::uint64_t limit, std::string& bytes,
                 std::uint64_t& size) {
    // The service keeps appending while this reads.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END))
        return false;
    size = static_cast<std::uint64_t>(end.QuadPart);
    const std::uint64_t n = size < limit ? size : limit;
    LARGE_INTEGER from{};
    from.QuadPart = static_cast<LONGLONG>(size - n);
    if (!SetFilePointerEx(file.get(), from, nullptr, FILE_BEGIN))
        return false;
    bytes.assign(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < n) {
        DWORD read = 0;
        if (!ReadFile(file.get(), bytes.data() + got, static_cast<DWORD>(n - got), &read,
                      nullptr) ||
            read == 0)
            break;
        got += read;
    }
    bytes.resize(got);
    return true;
}

std::string loopbackGet(std::uint16_t port, const std::string& path, const std::string& secret,
                        const HttpTimeouts& timeouts) {
    std::string body;
    InternetHandle session(WinHttpOpen(L"VelkVPN/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return body;
    WinHttpSetTimeouts(session.get(), timeouts.resolveMs, timeouts.connectMs, timeouts.sendMs,
                       timeouts.receiveMs);
    InternetHandle connection(WinHttpConnect(session.get(), L"127.0.0.1", port, 0));
    if (!connection)
        return body;
    const std::wstring widePath(path.begin(), path.end()); // the paths used here are ASCII
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", widePath.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request)
        return body;
    if (!secret.empty()) {
        std::wstring header = L"Authorization: Bearer ";
        for (const char c : secret)
            header.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        WinHttpAddRequestHeaders(request.get(), header.c_str(), static_cast<DWORD>(-1L),
                                 WINHTTP_ADDREQ_FLAG_ADD);
    }
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return body;
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available) || available == 0)
            break;
        std::string chunk(available, '\0');
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), available, &read) || read == 0)
            break;
        body.append(chunk.data(), read);
    }
    return body;
}

} // namespace platform
} // namespace velk_tunnel_windows
