#include "rotating_writer.h"
#include "temp_folder.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace velk::service {
namespace {

using test::readFile;
using test::TempFolder;
using test::writeFile;

class RotatingWriter : public testing::Test {
protected:
    TempFolder dir;
    Path log = dir / "logs/box.log";
    Path older = dir / "logs/box.log.1";

    std::unique_ptr<rotatingWriter> open() {
        auto w = newRotatingWriter(log);
        EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
        return w.ok() ? std::move(*w) : nullptr;
    }
};

TEST_F(RotatingWriter, CreatesTheFolderAndAppendsAcrossOpens) {
    {
        auto w = open();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->Write("one\n"), 4u);
        EXPECT_TRUE(w->Close().ok());
    }
    auto w = open();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 4);
    w->Write("two\n");
    EXPECT_TRUE(w->Close().ok());
    EXPECT_TRUE(w->Close().ok()); // a second close is a no-op
    EXPECT_EQ(readFile(log), "one\ntwo\n");
}

TEST_F(RotatingWriter, RotatesWhenTheChunkWouldCrossTheLimit) {
    writeFile(log, std::string(4194000, 'a'));
    writeFile(older, "earlier generation");
    auto w = open();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 4194000);
    const std::string chunk(1000, 'b');
    EXPECT_EQ(w->Write(chunk), 1000u);
    EXPECT_EQ(w->size(), 1000);
    ASSERT_TRUE(w->Close().ok());
    EXPECT_EQ(std::filesystem::file_size(older), 4194000u);
    EXPECT_EQ(readFile(log), chunk);
}

TEST_F(RotatingWriter, ExactlyAtTheLimitDoesNotRotate) {
    writeFile(log, std::string(rotatingWriter::kLimit - 10, 'a'));
    auto w = open();
    ASSERT_TRUE(w);
    w->Write(std::string(10, 'b'));
    ASSERT_TRUE(w->Close().ok());
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_EQ(std::filesystem::file_size(log), static_cast<std::uintmax_t>(rotatingWriter::kLimit));
}

TEST_F(RotatingWriter, AChunkLargerThanTheLimitGoesWholeIntoAFreshFile) {
    auto w = open(); // a fresh, empty file is rotated too
    ASSERT_TRUE(w);
    const std::string big(rotatingWriter::kLimit + 5, 'x');
    EXPECT_EQ(w->Write(big), big.size());
    ASSERT_TRUE(w->Close().ok());
    EXPECT_EQ(std::filesystem::file_size(log), big.size());
    EXPECT_TRUE(std::filesystem::exists(older));
    EXPECT_EQ(std::filesystem::file_size(older), 0u);
}

#ifndef _WIN32
TEST_F(RotatingWriter, AFailedReopenKeepsWritingThroughTheOldHandle) {
    auto w = open();
    ASSERT_TRUE(w);
    w->Write("kept\n");
    // A folder where the log was and a non-empty one at the older generation: the rotation
    // cannot move anything aside and the reopen fails. The handle it had stays: truncated in
    // place, it keeps the newest output rather than dropping the rest of the run.
    std::filesystem::rename(log, dir / "logs/moved");
    std::filesystem::create_directory(log);
    std::filesystem::create_directory(older);
    std::filesystem::create_directory(older / "x");
    EXPECT_EQ(w->Write(std::string(rotatingWriter::kLimit, 'y')),
              static_cast<std::size_t>(rotatingWriter::kLimit));
    EXPECT_TRUE(w->isOpen());
    EXPECT_EQ(w->Write("later\n"), 6u);
    EXPECT_TRUE(w->Close().ok());
    // Nothing is written after Close.
    EXPECT_EQ(w->Write("after close\n"), 12u);
    EXPECT_FALSE(w->isOpen());
    // The later line crossed the cap again: the file was truncated once more, never dropped.
    EXPECT_EQ(readFile(dir / "logs/moved"), "later\n");
}

TEST_F(RotatingWriter, NewFilesAreWorldReadableNotWritable) {
    auto w = open();
    ASSERT_TRUE(w);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u);
    ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST_F(RotatingWriter, RefusesLinkedFolderAndFiles) {
    const Path elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_symlink(elsewhere, dir / "logs");
    EXPECT_FALSE(newRotatingWriter(log).ok());

    std::filesystem::remove(dir / "logs");
    std::filesystem::create_directories(dir / "logs");
    writeFile(elsewhere / "target", "keep");
    std::filesystem::create_symlink(elsewhere / "target", log);
    EXPECT_FALSE(newRotatingWriter(log).ok());
    EXPECT_EQ(readFile(elsewhere / "target"), "keep");
}

TEST_F(RotatingWriter, RotationMovesALinkedOlderGenerationAsideNotItsTarget) {
    const Path target = dir / "target";
    writeFile(target, "keep");
    std::filesystem::create_directories(log.parent_path());
    std::filesystem::create_symlink(target, older);
    writeFile(log, std::string(rotatingWriter::kLimit, 'a'));
    auto w = open();
    ASSERT_TRUE(w);
    w->Write("next\n");
    ASSERT_TRUE(w->Close().ok());
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(older));
    EXPECT_EQ(readFile(log), "next\n");
}
#endif

// Something another user can do keeps the older generation from being replaced: on Windows
// a handle open on it without delete sharing, on POSIX (standing in) a non-empty folder there.
class RotationBlocker {
public:
    explicit RotationBlocker(const Path& older) {
#ifdef _WIN32
        writeFile(older, "held by another user");
        m_h = CreateFileW(older.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(m_h, INVALID_HANDLE_VALUE);
#else
        std::filesystem::create_directories(older / "x");
#endif
    }
    ~RotationBlocker() {
#ifdef _WIN32
        CloseHandle(m_h);
#endif
    }

private:
#ifdef _WIN32
    HANDLE m_h = INVALID_HANDLE_VALUE;
#endif
};

TEST_F(RotatingWriter, HoldsItsCapWhenRotationIsBlocked) {
    std::filesystem::create_directories(log.parent_path());
    RotationBlocker blocker(older);
    writeFile(log, std::string(rotatingWriter::kLimit - 100, 'a'));
    auto w = open();
    ASSERT_TRUE(w);
    // Truncated in place: the newest output stays readable, the cap is never passed.
    const std::string line(1000, 'b');
    EXPECT_EQ(w->Write(line), line.size());
    EXPECT_TRUE(w->isOpen());
    EXPECT_EQ(readFile(log), line);
    const std::string chunk(64 * 1024 - 7, 'c');
    for (int i = 0; i < 3 * rotatingWriter::kLimit / static_cast<int>(chunk.size()); ++i) {
        ASSERT_EQ(w->Write(chunk), chunk.size());
        ASSERT_TRUE(w->isOpen());
        ASSERT_LE(std::filesystem::file_size(log),
                  static_cast<std::uintmax_t>(rotatingWriter::kLimit))
            << "after chunk " << i;
        ASSERT_EQ(static_cast<std::uintmax_t>(w->size()), std::filesystem::file_size(log));
    }
    w->Write("last\n");
    ASSERT_TRUE(w->Close().ok());
    const std::string tail = readFile(log);
    EXPECT_EQ(tail.substr(tail.size() - 5), "last\n");
}

#ifdef _WIN32
// A user who opens box.log for reading without write or delete sharing, racing the rotation,
// blocks the rename and, if the writer had let go of its handle, its reopen too: every later
// write would be dropped. The writer keeps its handle until a new one is open.
TEST_F(RotatingWriter, AReaderRacingTheRotationNeverSilencesTheLog) {
    auto w = open();
    ASSERT_TRUE(w);
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread reader([&] {
        while (!done) {
            HANDLE h = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                ++opened;
                Sleep(1);
                CloseHandle(h);
            }
        }
    });
    const std::string chunk(rotatingWriter::kLimit / 4 + 1, 'r');
    for (int i = 0; i < 40; ++i) {
        w->Write(chunk);
        ASSERT_TRUE(w->isOpen()) << "after chunk " << i;
    }
    done = true;
    reader.join();
    EXPECT_EQ(w->Write("still here\n"), 11u);
    EXPECT_TRUE(w->isOpen());
    ASSERT_TRUE(w->Close().ok());
    const std::string tail = readFile(log);
    ASSERT_GE(tail.size(), 11u);
    EXPECT_EQ(tail.substr(tail.size() - 11), "still here\n");
    RecordProperty("reader opens", opened.load());
}
#endif

TEST_F(RotatingWriter, ConcurrentWriteAndCloseAreSerialised) {
    auto w = open();
    ASSERT_TRUE(w);
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            w->Write("line of engine output\n");
    });
    std::thread closer([&] {
        std::this_thread::yield();
        (void)w->Close();
    });
    writer.join();
    closer.join();
    EXPECT_FALSE(w->isOpen());
    const auto size = std::filesystem::file_size(log);
    EXPECT_EQ(size % 22, 0u); // whole lines only
}

} // namespace
} // namespace velk::service
