#include "platform/files.h"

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

class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

Result<void> writeAll(int fd, std::string_view bytes, std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(std::string(std::strerror(errno)));
        if (n == 0)
            return fail("short write");
        written += static_cast<std::size_t>(n);
    }
    return {};
}

class PosixStagedFile final : public StagedFile {
public:
    PosixStagedFile(Path path, int fd, struct stat st)
        : m_path(std::move(path))
        , m_fd(fd)
        , m_stat(st) {}

    Result<std::string> readAll() override {
        std::string bytes;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(reason("read", m_path, errno));
            if (n == 0)
                return bytes;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
    }

    void remove() override {
        // Only the file that was read: if the name now points elsewhere, leave it.
        struct stat now {};
        if (::lstat(m_path.c_str(), &now) != 0)
            return;
        if (now.st_dev == m_stat.st_dev && now.st_ino == m_stat.st_ino)
            ::unlink(m_path.c_str());
    }

private:
    Path m_path;
    Fd m_fd;
    struct stat m_stat;
};

class PosixLogFile final : public LogFile {
public:
    PosixLogFile(int fd, std::int64_t size)
        : m_fd(fd)
        , m_size(size) {}
    ~PosixLogFile() override { (void)close(); }

    std::int64_t size() const override { return m_size; }

    Result<std::size_t, std::pair<std::size_t, std::string>>
    write(std::string_view bytes) override {
        std::size_t written = 0;
        auto r = writeAll(m_fd.get(), bytes, written);
        m_size += static_cast<std::int64_t>(written);
        if (!r)
            return fail(std::pair<std::size_t, std::string>(written, r.error()));
        return written;
    }

    Result<void> close() override {
        const int fd = m_fd.release();
        if (fd >= 0 && ::close(fd) != 0)
            return fail(std::string(std::strerror(errno)));
        return {};
    }

private:
    Fd m_fd;
    std::int64_t m_size;
};

class PosixLogFolder final : public LogFolder {
public:
    PosixLogFolder(Path folder, int fd)
        : m_folder(std::move(folder))
        , m_fd(fd) {}

    Result<std::unique_ptr<LogFile>> openAppend(const Path& name) override {
        const int fd =
            ::openat(m_fd.get(), name.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0)
            return fail(openReason(m_folder / name, errno));
        Fd file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return fail(reason("stat", m_folder / name, errno));
        if (!S_ISREG(st.st_mode))
            return fail("open " + (m_folder / name).string() + ": not a regular file");
        return std::unique_ptr<LogFile>(std::make_unique<PosixLogFile>(file.release(), st.st_size));
    }

    void remove(const Path& name) override { ::unlinkat(m_fd.get(), name.c_str(), 0); }

    void rename(const Path& from, const Path& to) override {
        ::renameat(m_fd.get(), from.c_str(), m_fd.get(), to.c_str());
    }

private:
    Path m_folder;
    Fd m_fd;
};

} // namespace

Result<std::unique_ptr<StagedFile>> StagedFile::open(const Path& path) {
    // O_NONBLOCK: a FIFO planted in place of the file must not hang the service.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(openReason(path, errno));
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(reason("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail("open " + path.string() + ": not a regular file");
    return std::unique_ptr<StagedFile>(std::make_unique<PosixStagedFile>(path, file.release(), st));
}

Result<void> writeServiceOnlyFile(const Path& path, std::string_view bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(reason("remove", path, errno));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(openReason(path, errno));
    Fd file(fd);
    if (::fchmod(fd, 0600) != 0) // the umask cannot widen it, but be explicit
        return fail(reason("chmod", path, errno));
    std::size_t written = 0;
    if (auto r = writeAll(fd, bytes, written); !r)
        return fail("write " + path.string() + ": " + r.error());
    if (::fsync(fd) != 0)
        return fail(reason("sync", path, errno));
    if (::close(file.release()) != 0)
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
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(openReason(folder, errno));
    return std::unique_ptr<LogFolder>(std::make_unique<PosixLogFolder>(folder, fd));
}

} // namespace velk::service
