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
    if (!m_file)
        return bytes.size();
    // The test comes first: one chunk larger than the limit still goes whole into a fresh
    // file.
    if (m_size + static_cast<std::int64_t>(bytes.size()) > kLimit) {
        (void)m_file->close();
        m_file.reset();
        const Path older = tunnel_layout::olderGeneration(m_path.filename());
        m_folder->remove(older);
        m_folder->rename(m_path.filename(), older);
        if (!reopenLocked())
            return bytes.size();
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
