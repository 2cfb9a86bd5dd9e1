/*
 * Checks the protection of short secrets: text goes in, marked base64 text comes out, and the
 * reverse step gives the text back or fails. Each test builds a Protector, which outside Windows
 * owns a temporary folder for the key file, so tests do not share keys. The first tests cover the
 * round trip, the variation between calls and altered input on every platform. The rest, for
 * POSIX, cover the key file: its permissions, its reuse by a later instance, and what happens when
 * it is absent, different or of the wrong size.
 */
#include "base/base64.h"
#include "core/platform/secret/secret_protection.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#ifndef _WIN32
#include <cstdlib>
#include <sys/stat.h>
#endif

namespace velk {
namespace {

#ifdef _WIN32
struct Protector {
    SecretProtection protection;
};
#else
// A key folder of its own per test, removed afterwards.
struct Protector {
    // Must stay above protection, whose initializer reads root. The "config" folder below it does
    // not exist until something creates it.
    std::filesystem::path root = makeRoot();
    SecretProtection protection{root / "config"};
    ~Protector() {
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the test program.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    static std::filesystem::path makeRoot() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string and not
        // a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "velk-secret-XXXXXX");
        return ::mkdtemp(pattern.data());
    }
};
#endif

// Flips one bit of the protected payload while keeping the stored form well formed.
std::string tamper(const std::string& stored, std::size_t byteFromEnd) {
    const auto marker = SecretProtection::kProtectedMarker.size();
    auto raw = base64::decode(std::string_view(stored).substr(marker));
    EXPECT_TRUE(raw.ok());
    std::string bytes = *raw;
    // Counted from the end: 0 changes the last byte, 20 the byte with 20 others after it.
    bytes[bytes.size() - 1 - byteFromEnd] ^= 0x01;
    return std::string(SecretProtection::kProtectedMarker) + base64::encode(bytes);
}

TEST(SecretProtection, RoundTripsTextsOfEveryShape) {
    Protector p;
    // The explicit length of 10 keeps the bytes after the NUL; built from the literal alone, the
    // string would stop at "nul".
    const std::string texts[] = {
        "",
        "s3cr3t-device-credential",
        "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",
        std::string("nul\0inside", 10),
        std::string(100'000, 'x'),
    };
    for (const auto& clear : texts) {
        auto stored = p.protection.protect(clear);
        ASSERT_TRUE(stored.ok()) << stored.error();
        EXPECT_TRUE(SecretProtection::isProtected(*stored));
        // Searching for an empty string finds it at position 0, so the check would fail for the
        // empty text.
        if (!clear.empty()) {
            EXPECT_EQ(stored->find(clear), std::string::npos);
        }
        auto back = p.protection.unprotect(*stored);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, clear);
    }
}

TEST(SecretProtection, SameTextProtectsDifferentlyEachTime) {
    // One instance and so one key: the difference has to come from something fresh in each call.
    Protector p;
    auto a = p.protection.protect("same value");
    auto b = p.protection.protect("same value");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
}

TEST(SecretProtection, TamperedOrForeignValuesDoNotUnprotect) {
    Protector p;
    auto stored = p.protection.protect("bearer-secret-value");
    ASSERT_TRUE(stored.ok()) << stored.error();
    // Last byte (tag or blob end) and one byte inside the ciphertext.
    EXPECT_FALSE(p.protection.unprotect(tamper(*stored, 0)).ok());
    EXPECT_FALSE(p.protection.unprotect(tamper(*stored, 20)).ok());
    // The marker is right, but @ is not a base64 character. The next two cases have a marker with
    // nothing after it, and no marker at all.
    EXPECT_FALSE(
        p.protection.unprotect(std::string(SecretProtection::kProtectedMarker) + "@@@@").ok());
    EXPECT_FALSE(p.protection.unprotect(std::string(SecretProtection::kProtectedMarker)).ok());
    EXPECT_FALSE(p.protection.unprotect("bearer-secret-value").ok());
    EXPECT_FALSE(SecretProtection::isProtected("bearer-secret-value"));
}

#ifndef _WIN32
TEST(SecretProtection, KeyFileIsPrivateAndSharedByLaterInstances) {
    Protector p;
    auto stored = p.protection.protect("value");
    ASSERT_TRUE(stored.ok()) << stored.error();
    struct stat st {};
    ASSERT_EQ(::stat(p.protection.keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // The mask keeps the group and other bits, none of which may be set; the owner's bits are not
    // checked.
    ASSERT_EQ(::stat(p.protection.keyFile().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // A second instance on the same folder has to pick up the key the first one created.
    SecretProtection later(p.protection.keyFile().parent_path());
    auto back = later.unprotect(*stored);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, "value");
}

TEST(SecretProtection, ValueOfAnotherKeyOrWithoutKeyDoesNotUnprotect) {
    Protector a;
    Protector b;
    auto stored = a.protection.protect("value");
    ASSERT_TRUE(stored.ok()) << stored.error();
    // b has no key file yet: reading must not create one.
    EXPECT_FALSE(b.protection.unprotect(*stored).ok());
    EXPECT_FALSE(std::filesystem::exists(b.protection.keyFile()));
    // Now b has a key of its own, so the next failure comes from a wrong key and not from a
    // missing one.
    ASSERT_TRUE(b.protection.protect("other").ok());
    EXPECT_FALSE(b.protection.unprotect(*stored).ok());
}

TEST(SecretProtection, KeyFileOfWrongSizeFailsInsteadOfBeingReplaced) {
    Protector p;
    std::filesystem::create_directories(p.protection.keyFile().parent_path());
    {
        FILE* f = std::fopen(p.protection.keyFile().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("short", f);
        std::fclose(f);
    }
    EXPECT_FALSE(p.protection.protect("value").ok());
    // Still the 5 bytes of "short". A new key written here would make values protected with an
    // earlier one unreadable.
    EXPECT_EQ(std::filesystem::file_size(p.protection.keyFile()), 5u);
}
#endif

} // namespace
} // namespace velk
