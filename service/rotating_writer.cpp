#include "rotating_writer.h"

namespace velk::service {

rotatingWriter::rotatingWriter(Path p, std::unique_ptr<LogFolder> dir)
    : path(std::move(p))
    , folder(std::move(dir)) {}

rotatingWriter::~rotatingWriter() {
    (void)Close();
}

Result<std::unique_ptr<rotatingWriter>> newRotatingWriter(const Path& path) {
    auto folder = LogFolder::create(path.parent_path().empty() ? Path(".") : path.parent_path());
    if (!folder)
        return fail(folder.error());
    std::unique_ptr<rotatingWriter> writer(new rotatingWriter(path, std::move(*folder)));
    if (auto r = writer->reopen(); !r)
        return fail(r.error());
    return writer;
}

Result<void> rotatingWriter::reopen() {
    std::lock_guard guard(lock);
    return reopenLocked();
}

Result<void> rotatingWriter::reopenLocked() {
    if (f) {
        (void)f->close();
        f.reset();
    }
    auto file = folder->openAppend(path.filename());
    if (!file)
        return fail(file.error());
    f = std::move(*file);
    n = f->size();
    return {};
}

std::size_t rotatingWriter::Write(std::string_view bytes) {
    std::lock_guard guard(lock);
    if (!f)
        return bytes.size();
    // The test comes first: one chunk larger than the limit still goes whole into a fresh
    // file.
    if (n + static_cast<std::int64_t>(bytes.size()) > kLimit) {
        (void)f->close();
        f.reset();
        Path older = path.filename();
        older += ".1";
        folder->remove(older);
        folder->rename(path.filename(), older);
        if (!reopenLocked())
            return bytes.size();
    }
    auto written = f->write(bytes);
    if (written) {
        n += static_cast<std::int64_t>(*written);
    } else {
        n += static_cast<std::int64_t>(written.error().first);
        (void)f->close();
        f.reset();
    }
    return bytes.size();
}

Result<void> rotatingWriter::Close() {
    std::lock_guard guard(lock);
    if (!f)
        return {};
    auto r = f->close();
    f.reset();
    return r;
}

bool rotatingWriter::isOpen() const {
    std::lock_guard guard(lock);
    return f != nullptr;
}

std::int64_t rotatingWriter::size() const {
    std::lock_guard guard(lock);
    return n;
}

} // namespace velk::service
