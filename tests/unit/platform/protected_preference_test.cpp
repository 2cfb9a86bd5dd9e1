/*
 * Checks that a secret kept in the preferences is stored in protected form and comes back as clear
 * text. A write protects the value with the fixture's key folder and puts marked text into an
 * in-memory store; a read reverses this. A clear value found in the store is returned and replaced
 * by its protected form, and one that cannot be unprotected reads as missing.
 */
#include "core/platform/protected_preference.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace velk {
namespace {

// dir is declared before protection because members are built in order and protection takes its
// path. Each test gets a fresh fixture.
struct ProtectedPreference : ::testing::Test {
    QTemporaryDir dir;
    SecretProtection protection{std::filesystem::path(dir.path().toStdString())};
    MemoryPreferences prefs;
    const QString key = QStringLiteral("win_clash_secret");
};

TEST_F(ProtectedPreference, RoundTripStoresOnlyTheProtectedForm) {
    ASSERT_TRUE(writeProtectedPreference(prefs, protection, key, QStringLiteral("clash-sécret-1")));
    const QString stored = *prefs.getString(key);
    EXPECT_TRUE(stored.startsWith(QLatin1String("velk-protected:1:")));
    EXPECT_FALSE(stored.contains(QLatin1String("clash")));
    EXPECT_EQ(readProtectedPreference(prefs, protection, key), "clash-sécret-1");
    // Reading a value that is already protected leaves the stored text alone.
    EXPECT_EQ(*prefs.getString(key), stored);
}

TEST_F(ProtectedPreference, ClearValueIsReadAsItIsAndWrittenBackProtected) {
    prefs.setString(key, QStringLiteral("legacy-clear-secret"));
    EXPECT_EQ(readProtectedPreference(prefs, protection, key), "legacy-clear-secret");
    const QString stored = *prefs.getString(key);
    EXPECT_TRUE(SecretProtection::isProtected(stored.toStdString()));
    EXPECT_EQ(readProtectedPreference(prefs, protection, key), "legacy-clear-secret");
}

TEST_F(ProtectedPreference, TamperedOrForeignValueReadsAsMissing) {
    ASSERT_TRUE(writeProtectedPreference(prefs, protection, key, QStringLiteral("value-1234")));
    QString stored = *prefs.getString(key);
    // The third character from the end is never base64 padding, which takes at most the last two,
    // so the swap still leaves a valid letter.
    stored[stored.size() - 3] =
        stored[stored.size() - 3] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    prefs.setString(key, stored);
    EXPECT_FALSE(readProtectedPreference(prefs, protection, key));

    QTemporaryDir otherDir;
    SecretProtection other{std::filesystem::path(otherDir.path().toStdString())};
    // Well formed and correctly marked, but made with the key of another folder.
    ASSERT_TRUE(writeProtectedPreference(prefs, other, key, QStringLiteral("value-1234")));
    EXPECT_FALSE(readProtectedPreference(prefs, protection, key));
    EXPECT_FALSE(readProtectedPreference(prefs, protection, QStringLiteral("absent")));
}

TEST_F(ProtectedPreference, FailedWriteStoresNothingInTheClear) {
    prefs.setFailWrites(true);
    EXPECT_FALSE(writeProtectedPreference(prefs, protection, key, QStringLiteral("value-1234")));
    EXPECT_FALSE(prefs.contains(key));

    // A key folder that cannot be created: nothing is written at all.
    prefs.setFailWrites(false);
    // Folders cannot be created under /proc, not even by root.
    SecretProtection broken{std::filesystem::path("/proc/velk-no-such-folder")};
    EXPECT_FALSE(writeProtectedPreference(prefs, broken, key, QStringLiteral("value-1234")));
    EXPECT_FALSE(prefs.contains(key));
}

} // namespace
} // namespace velk
