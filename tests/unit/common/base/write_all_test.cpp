// writeAll against real descriptors and handles: every byte, or how far it got and why.
#include "base/write_all.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>

#ifdef _WIN32
#include "base/unique_handle.h"
#else
#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velk {
namespace {

namespace fs = std::filesystem;

// A file name of its own in the temporary folder, removed afterwards.
class TempFile {
public:
    TempFile() {
        std::random_device rd;
        // Builds a name but creates no file; the tests create it themselves, in most cases with a
        // flag that fails if the name is already taken.
        m_path = fs::temp_directory_path() /
                 ("velk-write-all-" + std::to_string(rd()) + std::to_string(rd()));
    }
    ~TempFile() {
        std::error_code ec;
        // The error_code overload does not throw on a failed removal, which matters in a
        // destructor; a file that was not created is no error either.
        fs::remove(m_path, ec);
    }
    const fs::path& path() const { return m_path; }
    std::string read() const {
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    fs::path m_path;
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // 131 and 251 share no factor, so each run of 251 bytes holds 251 different values: 0, 131, 11
    // (262 - 251), and so on. The period fits no power-of-two block, so a chunk that is lost,
    // repeated or swapped shows up in the comparison.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
}

#ifndef _WIN32

TEST(WriteAll, WritesEveryByte) {
    TempFile file;
    // 3145735 bytes: large, and not a multiple of any usual block size, so the tail has to be
    // written too.
    const std::string bytes = pattern(3 * 1024 * 1024 + 7);
    {
        UniqueFd fd(::open(file.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        ASSERT_TRUE(writeAll(fd.get(), bytes).ok());
        // An empty write succeeds and must add nothing, which the comparison of the whole file
        // confirms.
        EXPECT_TRUE(writeAll(fd.get(), "").ok());
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(file.read() == bytes);
}

TEST(WriteAll, AFailureTellsHowFarItGotAndLeavesErrnoAsTheWriteSetIt) {
    // A full non-blocking pipe takes part of the bytes, then refuses the rest.
    auto pipe = makePipe();
    ASSERT_TRUE(pipe.ok());
    // Nobody reads from this pipe, so without O_NONBLOCK the write would wait forever once the
    // pipe is full.
    ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
    const long capacity = ::fcntl(pipe->write.get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // Four times the capacity cannot fit: with a capacity of 65536, 262144 bytes are offered,
    // 65536 are taken and the next write fails with EAGAIN.
    auto partial = writeAll(pipe->write.get(), pattern(static_cast<std::size_t>(capacity) * 4));
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(partial.error().written, static_cast<std::size_t>(capacity));
    EXPECT_EQ(partial.error().error, static_cast<std::uint32_t>(EAGAIN));
    EXPECT_EQ(errno, EAGAIN);

    // A descriptor open for reading only takes nothing.
    TempFile file;
    // Declared after file, so the descriptor is closed before the name is removed.
    UniqueFd readOnly(::open(file.path().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(readOnly.valid());
    auto refused = writeAll(readOnly.get(), "abc");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().written, 0u);
    EXPECT_EQ(refused.error().error, static_cast<std::uint32_t>(EBADF));
    EXPECT_EQ(errno, EBADF);
}

#else

TEST(WriteAll, WritesEveryByte) {
    TempFile file;
    const std::string bytes = pattern(3 * 1024 * 1024 + 7);
    {
        // Share mode 0 keeps everyone else out while the handle is open, so the file can be read
        // back only after this scope has closed it.
        UniqueHandle h(CreateFileW(file.path().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(h.valid());
        ASSERT_TRUE(writeAll(h.get(), bytes).ok());
        EXPECT_TRUE(writeAll(h.get(), "").ok());
    }
    EXPECT_TRUE(file.read() == bytes);
}

TEST(WriteAll, AFailureTellsHowFarItGotAndWhy) {
    TempFile file;
    // Without GENERIC_WRITE the first write is denied. The handle is declared after file and so
    // closes first; while it is open with share mode 0, the file could not be deleted.
    UniqueHandle h(CreateFileW(file.path().c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h.valid());
    auto refused = writeAll(h.get(), "abc");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().written, 0u);
    EXPECT_EQ(refused.error().error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
}

#endif

} // namespace
} // namespace velk
