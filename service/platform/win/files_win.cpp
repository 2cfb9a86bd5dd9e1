#include "base/unique_handle.h"
#include "base/utf16.h"
#include "base/write_all.h"
#include "platform/files.h"

#include <algorithm>

// clang-format off
#include <windows.h>
#include <sddl.h> // needs windows.h first
#include <aclapi.h>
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

std::string tooLarge(const Path& path) {
    return "read " + pathText(path) + ": file exceeds " + std::to_string(kMaxStagedBytes) +
           " bytes";
}

// The text of a failed write: the system's reason, or "short write" when a write took
// nothing without one.
std::string writeReason(const WriteFailure& failure) {
    if (failure.error == 0)
        return "short write";
    return errorText(failure.error);
}

// A folder opened as itself (never through a reparse point) and held without delete sharing,
// so it cannot be renamed or replaced by a link while the handle is open.
Result<UniqueHandle> openCheckedFolder(const Path& folder) {
    UniqueHandle h(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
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
    return h;
}

// The file's owner, read through the open handle, must be the SID the start request named.
Result<void> checkOwner(HANDLE h, const Path& path, const std::string& owner) {
    PSID expected = nullptr;
    if (!ConvertStringSidToSidW(velk::widen(owner).c_str(), &expected))
        return fail("open " + pathText(path) + ": staging owner " + owner + " is no SID");
    PSID actual = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &actual, nullptr,
                                    nullptr, nullptr, &sd);
    const bool same = r == ERROR_SUCCESS && actual != nullptr && EqualSid(actual, expected);
    std::string shown = "unknown";
    wchar_t* text = nullptr;
    if (r == ERROR_SUCCESS && actual != nullptr && ConvertSidToStringSidW(actual, &text)) {
        shown = velk::narrow(text);
        LocalFree(text);
    }
    if (sd != nullptr)
        LocalFree(sd);
    LocalFree(expected);
    if (r != ERROR_SUCCESS)
        return fail(reason("owner of", path, r));
    if (!same)
        return fail("open " + pathText(path) + ": owned by " + shown +
                    ", not by the staging user " + owner);
    return {};
}

class WinStagedFile final : public StagedFile {
public:
    WinStagedFile(Path path, UniqueHandle data, UniqueHandle folder, UniqueHandle h)
        : m_path(std::move(path))
        , m_data(std::move(data))
        , m_folder(std::move(folder))
        , m_h(std::move(h)) {}

    Result<std::string> readAll() override {
        // The size on the handle first; the read is bounded anyway, as a file can grow.
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(m_h.get(), &size))
            return fail(reason("stat", m_path, GetLastError()));
        if (size.QuadPart > kMaxStagedBytes)
            return fail(tooLarge(m_path));
        std::string bytes;
        char buf[65536];
        const auto limit = static_cast<std::size_t>(kMaxStagedBytes) + 1;
        while (bytes.size() < limit) {
            const auto want = static_cast<DWORD>(std::min(sizeof buf, limit - bytes.size()));
            DWORD n = 0;
            if (!ReadFile(m_h.get(), buf, want, &n, nullptr))
                return fail(reason("read", m_path, GetLastError()));
            if (n == 0)
                return bytes;
            bytes.append(buf, n);
        }
        return fail(tooLarge(m_path));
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
    UniqueHandle m_data;   // the data folder and the staging folder, held while the file is
    UniqueHandle m_folder; // read so that neither can be swapped for a link meanwhile
    UniqueHandle m_h;
};

class WinLogFile final : public LogFile {
public:
    WinLogFile(UniqueHandle h, std::int64_t size)
        : m_h(std::move(h))
        , m_size(size) {}
    ~WinLogFile() override { (void)close(); }

    std::int64_t size() const override { return m_size; }

    Result<std::size_t, PartialWrite> write(std::string_view bytes) override {
        auto r = writeAll(m_h.get(), bytes);
        if (!r) {
            m_size += static_cast<std::int64_t>(r.error().written);
            return fail(PartialWrite{r.error().written, writeReason(r.error())});
        }
        m_size += static_cast<std::int64_t>(bytes.size());
        return bytes.size();
    }

    // Writes go through the file pointer (the service is the only writer), so truncation is
    // an end-of-file at 0 and the pointer moved there.
    Result<void> truncate() override {
        if (!SetFilePointerEx(m_h.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
            !SetEndOfFile(m_h.get()))
            return fail(errorText(GetLastError()));
        m_size = 0;
        return {};
    }

    Result<void> close() override {
        if (!m_h.close())
            return fail(errorText(GetLastError()));
        return {};
    }

private:
    UniqueHandle m_h;
    std::int64_t m_size;
};

class WinLogFolder final : public LogFolder {
public:
    WinLogFolder(Path folder, UniqueHandle h)
        : m_folder(std::move(folder))
        , m_h(std::move(h)) {}

    Result<std::unique_ptr<LogFile>> openAppend(const Path& name) override {
        const Path path = m_folder / name;
        // Write access (not append-only) so that a rotation that cannot rename can truncate.
        UniqueHandle h(CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid())
            return fail(reason("open", path, GetLastError()));
        auto info = checkRegular(h.get(), path);
        if (!info)
            return fail(info.error());
        if (!SetFilePointerEx(h.get(), LARGE_INTEGER{}, nullptr, FILE_END))
            return fail(reason("seek", path, GetLastError()));
        const std::int64_t size =
            (static_cast<std::int64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
        return std::unique_ptr<LogFile>(std::make_unique<WinLogFile>(std::move(h), size));
    }

    // DeleteFileW and MoveFileExW act on a reparse point itself, never on its target.
    void remove(const Path& name) override { DeleteFileW((m_folder / name).c_str()); }

    bool rename(const Path& from, const Path& to) override {
        return MoveFileExW((m_folder / from).c_str(), (m_folder / to).c_str(), 0) != 0;
    }

private:
    Path m_folder;
    UniqueHandle m_h; // held without delete sharing, so the checked folder cannot be swapped
};

} // namespace

Result<std::unique_ptr<StagedFile>> StagedFile::open(const Path& path,
                                                     const std::optional<std::string>& owner) {
    // The staging folder and its parent, the data folder, each checked and held first; the
    // file is then opened by its full path below those held folders.
    const Path folder = path.parent_path().empty() ? Path(L".") : path.parent_path();
    const Path data = folder.parent_path().empty() || folder.parent_path() == folder.root_path()
                          ? Path()
                          : folder.parent_path();
    UniqueHandle dataHandle;
    if (!data.empty()) {
        auto opened = openCheckedFolder(data);
        if (!opened)
            return fail(opened.error());
        dataHandle = std::move(*opened);
    }
    auto folderHandle = openCheckedFolder(folder);
    if (!folderHandle)
        return fail(folderHandle.error());
    UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ | DELETE | READ_CONTROL, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid())
        return fail(reason("open", path, GetLastError()));
    auto info = checkRegular(h.get(), path);
    if (!info)
        return fail(info.error());
    // A hard link would let a user stage a file they cannot read (and have it deleted).
    if (info->nNumberOfLinks != 1)
        return fail("open " + pathText(path) + ": refusing a file with " +
                    std::to_string(info->nNumberOfLinks) + " links");
    if (owner) {
        if (auto r = checkOwner(h.get(), path, *owner); !r)
            return fail(r.error());
    }
    return std::unique_ptr<StagedFile>(std::make_unique<WinStagedFile>(
        path, std::move(dataHandle), std::move(*folderHandle), std::move(h)));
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
    UniqueHandle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const DWORD createError = GetLastError();
    LocalFree(sd);
    if (!h.valid())
        return fail(reason("open", path, createError));
    if (auto r = writeAll(h.get(), bytes); !r)
        return fail("write " + pathText(path) + ": " + writeReason(r.error()));
    if (!FlushFileBuffers(h.get()))
        return fail(reason("flush", path, GetLastError()));
    if (!h.close())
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
    auto h = openCheckedFolder(folder);
    if (!h)
        return fail(h.error());
    return std::unique_ptr<LogFolder>(std::make_unique<WinLogFolder>(folder, std::move(*h)));
}

} // namespace velk::service
