// The replacing write of exported files, on Linux and (cross-built) under Wine: folders named
// outside ASCII, a planted file or link under the target name, and failures that leave
// nothing behind.
#include "core/platform/replace_file/replace_file.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>

namespace velk {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entries(const fs::path& folder) {
    return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("velk-replace-file-" + std::to_string(std::random_device{}()));
        fs::create_directories(root);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

// A profile folder in the user's own script: on Windows the narrow (ANSI) form of this name
// does not exist, so only the wide path reaches it.
TEST_F(ReplaceFile, WritesIntoAFolderWithANonAsciiName) {
    const fs::path folder = root / fs::path(u8"Пользователь ログ ü");
    ASSERT_TRUE(fs::create_directories(folder));

    const std::string document = "=== engine ===\nINFO up \xe2\x9c\x93";
    auto written = replaceFile(folder, "velk-vpn-logs.txt", document);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, folder / "velk-vpn-logs.txt");
    EXPECT_EQ(readAll(folder / "velk-vpn-logs.txt"), document);
    EXPECT_EQ(entries(folder), 1u) << "no temporary file is left";

    // Again over the existing file: replaced whole, not appended to.
    ASSERT_TRUE(replaceFile(folder, "velk-vpn-logs.txt", "second"));
    EXPECT_EQ(readAll(folder / "velk-vpn-logs.txt"), "second");
    EXPECT_EQ(entries(folder), 1u);
}

TEST_F(ReplaceFile, AMissingFolderFailsAndCreatesNothing) {
    auto written = replaceFile(root / "missing", "velk-vpn-logs.txt", "x");
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_EQ(entries(root), 0u);
}

TEST_F(ReplaceFile, ATargetThatCannotBeReplacedLeavesNoTemporaryFile) {
    // A folder under the target name cannot be replaced by a file.
    fs::create_directories(root / "velk-vpn-logs.txt" / "inside");
    auto written = replaceFile(root, "velk-vpn-logs.txt", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(entries(root), 1u);
    EXPECT_TRUE(fs::is_directory(root / "velk-vpn-logs.txt" / "inside"));
}

#ifndef _WIN32
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// In a shared temporary folder another user may plant a link under the export's name.
TEST_F(ReplaceFile, APlantedLinkIsReplacedNotWrittenThrough) {
    writeText(root / "victim.txt", "keep");
    fs::create_symlink(root / "victim.txt", root / "velk-vpn-logs.txt");

    ASSERT_TRUE(replaceFile(root, "velk-vpn-logs.txt", "export"));
    EXPECT_FALSE(fs::is_symlink(root / "velk-vpn-logs.txt"));
    EXPECT_EQ(readAll(root / "velk-vpn-logs.txt"), "export");
    EXPECT_EQ(readAll(root / "victim.txt"), "keep");
    EXPECT_EQ(fs::status(root / "velk-vpn-logs.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif

} // namespace
} // namespace velk
