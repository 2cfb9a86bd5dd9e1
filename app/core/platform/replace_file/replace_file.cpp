/*
 * Replaces a file by writing a complete temporary file in the same folder and moving it over the
 * target. The Windows and POSIX versions take the same path: create exclusively under a fresh
 * name, write, flush, close, move. A failure before the move leaves the target as it was, and the
 * temporary file is deleted.
 */
#include "core/platform/replace_file/replace_file.h"

#include "base/write_all.h"

#include <atomic>
#include <random>
#include <system_error>

#ifdef _WIN32
#include "base/unique_handle.h"

#include <windows.h>
#else
#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velk {

namespace {

std::string systemText(int code) {
    return std::system_category().message(code) + " (" + std::to_string(code) + ")";
}

// A name no other writer picks: the process, a counter and a random part. The exclusive
// create below still refuses a collision, and then the next name is tried.
std::string temporaryName(std::string_view name) {
    // The salt is drawn once per process and the counter steps on each call, so "a.json" becomes
    // for example a.json.412-90817-0.tmp and then a.json.412-90817-1.tmp. The counter is atomic so
    // that threads do not share a number.
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    return std::string(name) + "." + std::to_string(pid) + "-" + std::to_string(salt) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
}

constexpr int kNameAttempts = 16;

} // namespace

#ifdef _WIN32

Result<std::filesystem::path, std::string>
replaceFile(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
    const std::filesystem::path target = folder / std::filesystem::path(std::string(name));
    std::filesystem::path temporary;
    UniqueHandle file;
    for (int i = 0; i < kNameAttempts && !file; ++i) {
        temporary = folder / std::filesystem::path(temporaryName(name));
        file.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        // Only a name collision leads to another try; any other error ends the call at once.
        if (!file && GetLastError() != ERROR_FILE_EXISTS)
            return fail(systemText(static_cast<int>(GetLastError())));
    }
    if (!file)
        return fail(std::string("no free temporary name"));

    // The handle is closed first, because it was opened without sharing and Windows refuses to
    // delete the file while it is open. The error comes in as an argument, so the clean-up cannot
    // overwrite it.
    const auto discard = [&](DWORD error) {
        file.reset();
        DeleteFileW(temporary.c_str());
        return fail(systemText(static_cast<int>(error)));
    };
    if (auto written = writeAll(file.get(), bytes); !written)
        return discard(written.error().error);
    if (!FlushFileBuffers(file.get()))
        return discard(GetLastError());
    if (!file.close())
        return discard(GetLastError());
    if (!MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return discard(GetLastError());
    return target;
}

#else

Result<std::filesystem::path, std::string>
replaceFile(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
    const std::filesystem::path target = folder / std::filesystem::path(std::string(name));
    std::filesystem::path temporary;
    UniqueFd file;
    for (int i = 0; i < kNameAttempts && !file; ++i) {
        temporary = folder / std::filesystem::path(temporaryName(name));
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR));
        if (!file && errno != EEXIST)
            return fail(systemText(errno));
    }
    if (!file)
        return fail(std::string("no free temporary name"));

    const auto discard = [&](int error) {
        file.reset();
        ::unlink(temporary.c_str());
        return fail(systemText(error));
    };
    // A failed write that carries no error code is reported as EIO, since the text for code 0
    // would read as success.
    if (auto written = writeAll(file.get(), bytes); !written)
        return discard(written.error().error != 0 ? int(written.error().error) : EIO);
    // The data has to reach the disk before the rename, or a crash could leave the target name on
    // an incomplete file.
    if (::fsync(file.get()) != 0)
        return discard(errno);
    if (!file.close())
        return discard(errno);
    // rename() is atomic only within one file system, which is why the temporary file sits in the
    // target's folder.
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return discard(errno);
    return target;
}

#endif

} // namespace velk
