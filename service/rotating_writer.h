// The engine log: appends the engine's console output, keeps one older generation (".1")
// and never fails the engine: every write reports the whole length as written.
#pragma once

#include "base/result.h"
#include "platform/files.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace velk::service {

class rotatingWriter {
public:
    static constexpr std::int64_t kLimit = 4194304; // 4 MiB, 0x400000

    ~rotatingWriter();
    rotatingWriter(const rotatingWriter&) = delete;
    rotatingWriter& operator=(const rotatingWriter&) = delete;

    // Opens `path` for appending (creating it) and takes its size.
    Result<void> reopen();
    // Always reports the whole length; bytes that cannot be written are dropped. After a
    // failure every later write first tries to open the file again.
    std::size_t Write(std::string_view bytes);
    Result<void> Close();

    bool isOpen() const;
    std::int64_t size() const;

private:
    friend Result<std::unique_ptr<rotatingWriter>> newRotatingWriter(const Path& path);
    rotatingWriter(Path path, std::unique_ptr<LogFolder> folder);
    Result<void> reopenLocked();

    Path m_path;
    std::unique_ptr<LogFolder> m_folder;
    std::unique_ptr<LogFile> m_file; // none after a failure: later writes reopen first
    // The file was moved aside at a rotation but no new one could be opened: m_file is the
    // older generation, and later writes try the new one first.
    bool m_movedAside = false;
    bool m_closed = false; // after Close every write is dropped

    std::int64_t m_size = 0;
    // Held for the whole of Write and Close: a failed start closes the writer while the
    // reader may still be writing.
    mutable std::mutex m_mutex;
};

// Creates the folder of `path` with its missing parents, then opens the file.
Result<std::unique_ptr<rotatingWriter>> newRotatingWriter(const Path& path);

} // namespace velk::service
