#include "base/unique_fd.h"
#include "base/write_all.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::service {

std::string pathText(const Path& path) {
    return path.string();
}
Path pathFromText(std::string_view utf8) {
    return Path(std::string(utf8));
}

namespace {

std::string reason(const char* op, const Path& path, int err) {
    return std::string(op) + " " + path.string() + ": " + std::strerror(err);
}

// O_NOFOLLOW reports a link on the last component as ELOOP.
std::string openReason(const Path& path, int err) {
    if (err == ELOOP)
        return "open " + path.string() + ": refusing a symbolic link";
    return reason("open", path, err);
}

std::string tooLarge(const Path& path) {
    return "read " + path.string() + ": file exceeds " + std::to_string(kMaxStagedBytes) + " bytes";
}

// The text of a failed write: the system's reason, or "short write" when a write took
// nothing without one.
std::string writeReason(const WriteFailure& failure) {
    if (failure.error == 0)
        return "short write";
    return std::strerror(static_cast<int>(failure.error));
}

class PosixStagedFile final : public StagedFile {
public:
    PosixStagedFile(Path path, UniqueFd folder, UniqueFd fd, struct stat st)
        : m_path(std::move(path))
        , m_folder(std::move(folder))
        , m_fd(std::move(fd))
        , m_stat(st) {}

    Result<std::string> readAll() override {
        // The size on the descriptor first; the read is bounded anyway, as a file can grow.
        struct stat st {};
        if (::fstat(m_fd.get(), &st) != 0)
            return fail(reason("stat", m_path, errno));
        if (st.st_size > kMaxStagedBytes)
            return fail(tooLarge(m_path));
        std::string bytes;
        char buf[65536];
        const auto limit = static_cast<std::size_t>(kMaxStagedBytes) + 1;
        while (bytes.size() < limit) {
            const ssize_t n = ::read(m_fd.get(), buf, std::min(sizeof buf, limit - bytes.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(reason("read", m_path, errno));
            if (n == 0)
                return bytes;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        return fail(tooLarge(m_path));
    }

    void remove() override {
        // Only the file that was read, in the folder that was checked: if the name now
        // points elsewhere, leave it.
        const Path name = m_path.filename();
        struct stat now {};
        if (::fstatat(m_folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (now.st_dev == m_stat.st_dev && now.st_ino == m_stat.st_ino)
            ::unlinkat(m_folder.get(), name.c_str(), 0);
    }

private:
    Path m_path;
    UniqueFd m_folder;
    UniqueFd m_fd;
    struct stat m_stat;
};

// A folder opened without following a link at `name` (relative to `parent` when given).
Result<UniqueFd> openFolder(int parent, const Path& name, const Path& shown) {
    UniqueFd fd(
        parent >= 0
            ? ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
            : ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // O_DIRECTORY reports a link as "not a directory": name it for what it is.
        const int err = errno;
        struct stat st {};
        if (err == ENOTDIR &&
            ::fstatat(parent >= 0 ? parent : AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            S_ISLNK(st.st_mode))
            return fail(openReason(shown, ELOOP));
        return fail(openReason(shown, err));
    }
    return fd;
}

// The staged file's folder and that folder's parent (the data folder), neither followed
// through a link: the file is then opened relative to the checked folder.
Result<UniqueFd> openStagingFolder(const Path& file) {
    const Path folder = file.parent_path().empty() ? Path(".") : file.parent_path();
    const Path name = folder.filename();
    if (name.empty() || name == "." || name == "..")
        return openFolder(-1, folder, folder);
    const Path data = folder.parent_path().empty() ? Path(".") : folder.parent_path();
    auto parent = openFolder(-1, data, data);
    if (!parent)
        return fail(parent.error());
    return openFolder(parent->get(), name, folder);
}

// A decimal uid, as the plugin writes it.
std::optional<uid_t> parseUid(const std::string& text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long value = std::stoull(text);
    if (value > static_cast<unsigned long long>(static_cast<uid_t>(-1)) - 1)
        return std::nullopt;
    return static_cast<uid_t>(value);
}

class PosixLogFile final : public LogFile {
public:
    PosixLogFile(UniqueFd fd, std::int64_t size)
        : m_fd(std::move(fd))
        , m_size(size) {}
    ~PosixLogFile() override { (void)close(); }

    std::int64_t size() const override { return m_size; }

    Result<std::size_t, PartialWrite> write(std::string_view bytes) override {
        auto r = writeAll(m_fd.get(), bytes);
        if (!r) {
            m_size += static_cast<std::int64_t>(r.error().written);
            return fail(PartialWrite{r.error().written, writeReason(r.error())});
        }
        m_size += static_cast<std::int64_t>(bytes.size());
        return bytes.size();
    }

    Result<void> truncate() override {
        // O_APPEND writes follow the new end.
        if (::ftruncate(m_fd.get(), 0) != 0)
            return fail(std::string(std::strerror(errno)));
        m_size = 0;
        return {};
    }

    Result<void> close() override {
        if (!m_fd.close())
            return fail(std::string(std::strerror(errno)));
        return {};
    }

private:
    UniqueFd m_fd;
    std::int64_t m_size;
};

class PosixLogFolder final : public LogFolder {
public:
    PosixLogFolder(Path folder, UniqueFd fd)
        : m_folder(std::move(folder))
        , m_fd(std::move(fd)) {}

    Result<std::unique_ptr<LogFile>> openAppend(const Path& name) override {
        UniqueFd file(::openat(m_fd.get(), name.c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                               0644));
        if (!file)
            return fail(openReason(m_folder / name, errno));
        struct stat st {};
        if (::fstat(file.get(), &st) != 0)
            return fail(reason("stat", m_folder / name, errno));
        if (!S_ISREG(st.st_mode))
            return fail("open " + (m_folder / name).string() + ": not a regular file");
        return std::unique_ptr<LogFile>(
            std::make_unique<PosixLogFile>(std::move(file), st.st_size));
    }

    void remove(const Path& name) override { ::unlinkat(m_fd.get(), name.c_str(), 0); }

    bool rename(const Path& from, const Path& to) override {
        return ::renameat(m_fd.get(), from.c_str(), m_fd.get(), to.c_str()) == 0;
    }

private:
    Path m_folder;
    UniqueFd m_fd;
};

} // namespace

Result<std::unique_ptr<StagedFile>> StagedFile::open(const Path& path,
                                                     const std::optional<std::string>& owner) {
    auto folder = openStagingFolder(path);
    if (!folder)
        return fail(folder.error());
    // O_NONBLOCK: a FIFO planted in place of the file must not hang the service.
    UniqueFd file(::openat(folder->get(), path.filename().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return fail(openReason(path, errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(reason("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail("open " + path.string() + ": not a regular file");
    // A hard link would let a user stage a file they cannot read (and have it deleted).
    if (st.st_nlink != 1)
        return fail("open " + path.string() + ": refusing a file with " +
                    std::to_string(st.st_nlink) + " links");
    if (owner) {
        const auto uid = parseUid(*owner);
        if (!uid)
            return fail("open " + path.string() + ": staging owner " + *owner + " is no uid");
        if (st.st_uid != *uid)
            return fail("open " + path.string() + ": owned by uid " + std::to_string(st.st_uid) +
                        ", not by the staging user " + *owner);
    }
    return std::unique_ptr<StagedFile>(
        std::make_unique<PosixStagedFile>(path, std::move(*folder), std::move(file), st));
}

Result<void> writeServiceOnlyFile(const Path& path, std::string_view bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(reason("remove", path, errno));
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return fail(openReason(path, errno));
    if (::fchmod(file.get(), 0600) != 0) // the umask cannot widen it, but be explicit
        return fail(reason("chmod", path, errno));
    if (auto r = writeAll(file.get(), bytes); !r)
        return fail("write " + path.string() + ": " + writeReason(r.error()));
    if (::fsync(file.get()) != 0)
        return fail(reason("sync", path, errno));
    if (!file.close())
        return fail(reason("close", path, errno));
    return {};
}

Result<void> replaceFile(const Path& from, const Path& to) {
    // rename() replaces a link at `to` itself and never follows it.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail("rename " + from.string() + " " + to.string() + ": " + std::strerror(errno));
    return {};
}

Result<std::unique_ptr<LogFolder>> LogFolder::create(const Path& folder) {
    // Missing parents first (0755), then the folder itself, which must be a real folder.
    Path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part.empty() || part == "/" || part == "." || part == "..")
            continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(reason("mkdir", partial, errno));
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return fail(openReason(folder, errno));
    return std::unique_ptr<LogFolder>(std::make_unique<PosixLogFolder>(folder, std::move(fd)));
}

} // namespace velk::service
