#include "base/utf16.h"
#include "platform/files.h"

// clang-format off
#include <windows.h>
#include <sddl.h> // needs windows.h first
// clang-format on

namespace velk::service {

std::string pathText(const Path& path) {
    return velk::narrow(path.native());
}

Path pathFromText(std::string_view utf8) {
    return Path(velk::widen(utf8));
}

namespace {

std::string errorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
        text.pop_back();
    std::string s = pathText(Path(text));
    return s.empty() ? "error " + std::to_string(code) : s;
}

std::string reason(const char* op, const Path& path, DWORD code) {
    return std::string(op) + " " + pathText(path) + ": " + errorText(code);
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE)
        : m_h(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return m_h; }
    bool valid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    HANDLE release() {
        HANDLE h = m_h;
        m_h = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset() {
        if (valid())
            CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_h;
};

// A handle opened with FILE_FLAG_OPEN_REPARSE_POINT names the link itself: refuse it.
Result<BY_HANDLE_FILE_INFORMATION> checkRegular(HANDLE h, const Path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return fail(reason("stat", path, GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail("open " + pathText(path) + ": refusing a reparse point");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail("open " + pathText(path) + ": not a regular file");
    return info;
}

Result<void> writeAll(HANDLE h, std::string_view bytes, std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + written, chunk, &n, nullptr))
            return fail(errorText(GetLastError()));
        if (n == 0)
            return fail("short write");
        written += n;
    }
    return {};
}

class WinStagedFile final : public StagedFile {
public:
    WinStagedFile(Path path, HANDLE h)
        : m_path(std::move(path))
        , m_h(h) {}

    Result<std::string> readAll() override {
        std::string bytes;
        char buf[65536];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(m_h.get(), buf, sizeof buf, &n, nullptr))
                return fail(reason("read", m_path, GetLastError()));
            if (n == 0)
                return bytes;
            bytes.append(buf, n);
        }
    }

    // Through the checked handle, so a name swapped since then is never touched.
    void remove() override {
        FILE_DISPOSITION_INFO info{};
        info.DeleteFile = TRUE;
        SetFileInformationByHandle(m_h.get(), FileDispositionInfo, &info, sizeof info);
        m_h.reset();
    }

private:
    Path m_path;
    Handle m_h;
};

class WinLogFile final : public LogFile {
public:
    WinLogFile(HANDLE h, std::int64_t size)
        : m_h(h)
        , m_size(size) {}
    ~WinLogFile() override { (void)close(); }

    std::int64_t size() const override { return m_size; }

    Result<std::size_t, std::pair<std::size_t, std::string>>
    write(std::string_view bytes) override {
        std::size_t written = 0;
        auto r = writeAll(m_h.get(), bytes, written);
        m_size += static_cast<std::int64_t>(written);
        if (!r)
            return fail(std::pair<std::size_t, std::string>(written, r.error()));
        return written;
    }

    Result<void> close() override {
        HANDLE h = m_h.release();
        if (h != INVALID_HANDLE_VALUE && !CloseHandle(h))
            return fail(errorText(GetLastError()));
        return {};
    }

private:
    Handle m_h;
    std::int64_t m_size;
};

class WinLogFolder final : public LogFolder {
public:
    WinLogFolder(Path folder, HANDLE h)
        : m_folder(std::move(folder))
        , m_h(h) {}

    Result<std::unique_ptr<LogFile>> openAppend(const Path& name) override {
        const Path path = m_folder / name;
        Handle h(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
        if (!h.valid())
            return fail(reason("open", path, GetLastError()));
        auto info = checkRegular(h.get(), path);
        if (!info)
            return fail(info.error());
        const std::int64_t size =
            (static_cast<std::int64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
        return std::unique_ptr<LogFile>(std::make_unique<WinLogFile>(h.release(), size));
    }

    // DeleteFileW and MoveFileExW act on a reparse point itself, never on its target.
    void remove(const Path& name) override { DeleteFileW((m_folder / name).c_str()); }

    void rename(const Path& from, const Path& to) override {
        MoveFileExW((m_folder / from).c_str(), (m_folder / to).c_str(), 0);
    }

private:
    Path m_folder;
    Handle m_h; // held without delete sharing, so the checked folder cannot be swapped
};

} // namespace

Result<std::unique_ptr<StagedFile>> StagedFile::open(const Path& path) {
    Handle h(CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    if (!h.valid())
        return fail(reason("open", path, GetLastError()));
    auto info = checkRegular(h.get(), path);
    if (!info)
        return fail(info.error());
    return std::unique_ptr<StagedFile>(std::make_unique<WinStagedFile>(path, h.release()));
}

Result<void> writeServiceOnlyFile(const Path& path, std::string_view bytes) {
    if (!DeleteFileW(path.c_str())) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            return fail(reason("remove", path, e));
    }
    // Protected DACL: full access for LocalSystem and Administrators, nobody else.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr))
        return fail(reason("security descriptor for", path, GetLastError()));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const DWORD createError = GetLastError();
    LocalFree(sd);
    if (!h.valid())
        return fail(reason("open", path, createError));
    std::size_t written = 0;
    if (auto r = writeAll(h.get(), bytes, written); !r)
        return fail("write " + pathText(path) + ": " + r.error());
    if (!FlushFileBuffers(h.get()))
        return fail(reason("flush", path, GetLastError()));
    if (!CloseHandle(h.release()))
        return fail(reason("close", path, GetLastError()));
    return {};
}

Result<void> replaceFile(const Path& from, const Path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("rename " + pathText(from) + " " + pathText(to) + ": " +
                    errorText(GetLastError()));
    return {};
}

Result<std::unique_ptr<LogFolder>> LogFolder::create(const Path& folder) {
    Path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (partial == partial.root_name() || partial == partial.root_path() || part == L"." ||
            part == L"..")
            continue;
        if (!CreateDirectoryW(partial.c_str(), nullptr)) {
            const DWORD e = GetLastError();
            if (e != ERROR_ALREADY_EXISTS)
                return fail(reason("mkdir", partial, e));
        }
    }
    Handle h(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid())
        return fail(reason("open", folder, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info))
        return fail(reason("stat", folder, GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail("open " + pathText(folder) + ": refusing a reparse point");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail("open " + pathText(folder) + ": not a folder");
    return std::unique_ptr<LogFolder>(std::make_unique<WinLogFolder>(folder, h.release()));
}

} // namespace velk::service
