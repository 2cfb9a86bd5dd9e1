#include "rotating_writer.h"

#include "tunnel_layout/tunnel_layout.h"

namespace velk::service {

rotatingWriter::rotatingWriter(Path path, std::unique_ptr<LogFolder> folder)
    : m_path(std::move(path))
    , m_folder(std::move(folder)) {}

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
    std::lock_guard guard(m_mutex);
    return reopenLocked();
}

Result<void> rotatingWriter::reopenLocked() {
    if (m_file) {
        (void)m_file->close();
        m_file.reset();
    }
    auto file = m_folder->openAppend(m_path.filename());
    if (!file)
        return fail(file.error());
    m_file = std::move(*file);
    m_size = m_file->size();
    return {};
}

std::size_t rotatingWriter::Write(std::string_view bytes) {
    std::lock_guard guard(m_mutex);
    // Whatever kept the file from opening (a reader without write sharing on Windows) may be
    // gone by now: the dead-entry evidence the client reads must not go silent for the run.
    if (m_closed || (!m_file && !reopenLocked()))
        return bytes.size();
    if (m_movedAside) {
        if (auto fresh = m_folder->openAppend(m_path.filename())) {
            (void)m_file->close();
            m_file = std::move(*fresh);
            m_size = m_file->size();
            m_movedAside = false;
        }
    }
    // The test comes first: one chunk larger than the limit still goes whole into a fresh
    // file.
    if (m_size + static_cast<std::int64_t>(bytes.size()) > kLimit) {
        // The old handle stays open until a new one is: a reader that opens the file in
        // between must then share writing with it (Windows), so it can block the rename but
        // never every later write.
        const Path name = m_path.filename();
        const Path older = tunnel_layout::olderGeneration(name);
        m_folder->remove(older);
        const bool moved = m_folder->rename(name, older);
        if (auto fresh = m_folder->openAppend(name)) {
            (void)m_file->close();
            m_file = std::move(*fresh);
            m_movedAside = false;
        } else {
            m_movedAside = moved;
        }
        m_size = m_file->size();
        // The rotation did not happen (any user can hold the older generation open, which
        // blocks its deletion on Windows). Truncating in place rather than dropping: the
        // plugin's log tail, which the client learns dead entries from, keeps showing the
        // newest output; only the older generation is lost. If even that fails, drop.
        if (m_size > 0 && m_size + static_cast<std::int64_t>(bytes.size()) > kLimit &&
            !m_file->truncate()) {
            (void)m_file->close();
            m_file.reset();
            return bytes.size();
        }
        m_size = m_file->size();
    }
    auto written = m_file->write(bytes);
    if (written) {
        m_size += static_cast<std::int64_t>(*written);
    } else {
        m_size += static_cast<std::int64_t>(written.error().written);
        (void)m_file->close();
        m_file.reset();
    }
    return bytes.size();
}

Result<void> rotatingWriter::Close() {
    std::lock_guard guard(m_mutex);
    m_movedAside = false;
    m_closed = true;
    if (!m_file)
        return {};
    auto r = m_file->close();
    m_file.reset();
    return r;
}

bool rotatingWriter::isOpen() const {
    std::lock_guard guard(m_mutex);
    return m_file != nullptr;
}

std::int64_t rotatingWriter::size() const {
    std::lock_guard guard(m_mutex);
    return m_size;
}

} // namespace velk::service
