#include "../temp_folder.h"
#include "platform/files.h"

#include <gtest/gtest.h>

namespace velk::service {
namespace {

using test::TempFolder;
using test::writeFile;

// A file of `size` bytes that costs no disk: a resize leaves a sparse file.
Result<std::string> readSized(const Path& path, std::uintmax_t size) {
    writeFile(path, "{}");
    std::filesystem::resize_file(path, size);
    auto file = StagedFile::open(path);
    if (!file)
        return fail(file.error());
    return (*file)->readAll();
}

#ifdef _WIN32
// The C runtime behind resize_file takes a 32-bit size there.
constexpr std::uintmax_t kHuge = std::uintmax_t{64} << 20;
#else
constexpr std::uintmax_t kHuge = std::uintmax_t{64} << 30;
#endif

TEST(FilesStagedRead, ReadsUpToTheCapAndRefusesMore) {
    TempFolder dir;
    const auto cap = static_cast<std::uintmax_t>(kMaxStagedBytes);
    const auto atCap = readSized(dir / "at-cap", cap);
    ASSERT_TRUE(atCap.ok()) << atCap.error();
    EXPECT_EQ(atCap.value().size(), cap);
    EXPECT_EQ(atCap.value().substr(0, 3), std::string("{}\0", 3));

    const std::string refused = ": file exceeds 4194304 bytes";
    for (const std::uintmax_t size : {cap + 1, kHuge}) {
        const Path path = dir / ("over-" + std::to_string(size));
        const auto over = readSized(path, size);
        ASSERT_FALSE(over.ok()) << size;
        EXPECT_EQ(over.error(), "read " + pathText(path) + refused);
    }
}

} // namespace
} // namespace velk::service
