// File operations of the privileged service on paths that unprivileged users can reach.
// None of them follows a symbolic link, junction or other reparse point.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::service {

using Path = std::filesystem::path;

std::string pathText(const Path& path); // UTF-8
Path pathFromText(std::string_view utf8);

// The largest staged document read. Real documents are a few kilobytes; any user can write
// the staged file, so a huge or sparse one must not exhaust the service.
inline constexpr std::int64_t kMaxStagedBytes = 4 * 1024 * 1024;

// The staged document, opened once and checked (a regular file, not a link, owned by `owner`
// when given: a SID string on Windows, a decimal uid on POSIX), read through that handle and
// later deleted only if the path still names the same file.
class StagedFile {
public:
    virtual ~StagedFile() = default;
    static Result<std::unique_ptr<StagedFile>>
    open(const Path& path, const std::optional<std::string>& owner = std::nullopt);
    // The whole file, refused when the handle reports more than kMaxStagedBytes or more
    // arrive (reading stops there).
    virtual Result<std::string> readAll() = 0;
    virtual void remove() = 0;
};

// Writes a file readable and writable by the service's account only (POSIX 0600; Windows a
// protected DACL for SYSTEM and Administrators): a stale file is removed first, the new
// one created exclusively.
Result<void> writeServiceOnlyFile(const Path& path, std::string_view bytes);

// Moves `from` onto `to`, replacing it (MoveFileExW with MOVEFILE_REPLACE_EXISTING).
Result<void> replaceFile(const Path& from, const Path& to);

// How far an append got before it failed, and why.
struct PartialWrite {
    std::size_t written = 0;
    std::string reason;
};

// One open log file, appended to.
class LogFile {
public:
    virtual ~LogFile() = default;
    virtual std::int64_t size() const = 0;
    // Appends all bytes: the count written, or how far it got.
    virtual Result<std::size_t, PartialWrite> write(std::string_view bytes) = 0;
    // Empties the file in place; later writes start at its beginning.
    virtual Result<void> truncate() = 0;
    virtual Result<void> close() = 0;
};

// The log folder, created by the service (0755 with missing parents), held open so that
// the files are opened, renamed and deleted inside the folder that was checked.
class LogFolder {
public:
    virtual ~LogFolder() = default;
    static Result<std::unique_ptr<LogFolder>> create(const Path& folder);
    // Opens for appending, creating it with 0644; refuses anything but a regular file.
    virtual Result<std::unique_ptr<LogFile>> openAppend(const Path& name) = 0;
    virtual void remove(const Path& name) = 0;
    // Whether `from` was moved onto `to`.
    virtual bool rename(const Path& from, const Path& to) = 0;
};

} // namespace velk::service
