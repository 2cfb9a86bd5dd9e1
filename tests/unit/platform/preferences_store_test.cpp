/*
 * Checks two stores of typed values under string keys, one held in memory and one backed by an ini
 * file. A shared round trip drives either one through the base interface, so both are held to the
 * same contract, and the file-backed test then opens the same path again to see what lasted.
 * Another test tells a real write from a skipped one by watching the file's inode. The remaining
 * tests provoke failures: the memory store is told to fail, while the file store meets a path it
 * cannot open or can no longer write.
 */
#include "core/platform/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velk {
namespace {

// Both stores must behave alike; the settings one must also survive a reopen.
void roundTrip(PreferencesStore& store) {
    // A missing key gives an empty result, which a caller can tell apart from a stored empty
    // string, 0 or false.
    EXPECT_FALSE(store.getString("missing"));
    EXPECT_FALSE(store.contains("missing"));

    ASSERT_TRUE(store.setString("s", "héllo, wörld = [x]"));
    ASSERT_TRUE(store.setString("empty", ""));
    // Far beyond the 32-bit limit of 2,147,483,647, so a store that narrowed to int on the way
    // would not give it back.
    ASSERT_TRUE(store.setInt("big", 1'767'225'600'123));
    ASSERT_TRUE(store.setInt("neg", -5));
    ASSERT_TRUE(store.setBool("t", true));
    ASSERT_TRUE(store.setBool("f", false));
    // A comma inside an item and an empty last item both get lost if a list is joined and split on
    // commas without quoting.
    ASSERT_TRUE(store.setStringList("list", {"a", "b,c", ""}));
    ASSERT_TRUE(store.setStringList("none", {}));

    EXPECT_EQ(store.getString("s"), "héllo, wörld = [x]");
    EXPECT_EQ(store.getString("empty"), "");
    EXPECT_EQ(store.getInt("big"), 1'767'225'600'123);
    EXPECT_EQ(store.getInt("neg"), -5);
    EXPECT_EQ(store.getBool("t"), true);
    // Compared with false rather than tested with EXPECT_FALSE, which an empty result would pass
    // as well.
    EXPECT_EQ(store.getBool("f"), false);
    EXPECT_EQ(store.getStringList("list"), (QStringList{"a", "b,c", ""}));
    EXPECT_EQ(store.getStringList("none"), QStringList{});

    // A value of another type reads as nothing.
    EXPECT_FALSE(store.getInt("s"));
    EXPECT_FALSE(store.getBool("big"));
    EXPECT_FALSE(store.getString("t"));
    EXPECT_FALSE(store.getStringList("s"));

    // The reopen test counts on this end state: "s" is gone and the other keys stay.
    ASSERT_TRUE(store.remove("s"));
    EXPECT_FALSE(store.contains("s"));
    EXPECT_FALSE(store.getString("s"));
}

TEST(PreferencesStore, MemoryStoreRoundTripsEveryType) {
    MemoryPreferences store;
    roundTrip(store);
}

TEST(PreferencesStore, SettingsStoreRoundTripsEveryTypeAcrossReopen) {
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.ini");
    {
        // The inner scope destroys the first store before the path is opened again.
        auto store = SettingsPreferences::openIni(path);
        ASSERT_TRUE(store) << store.error().toStdString();
        roundTrip(**store);
    }
    auto reopened = SettingsPreferences::openIni(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->getInt("big"), 1'767'225'600'123);
    // The type has to last along with the value: a bool that came back as plain text would read as
    // nothing.
    EXPECT_EQ((*reopened)->getBool("f"), false);
    EXPECT_EQ((*reopened)->getStringList("none"), QStringList{});
    EXPECT_EQ((*reopened)->getStringList("list"), (QStringList{"a", "b,c", ""}));
    EXPECT_FALSE((*reopened)->contains("s"));
}

// A value the file already holds is not written again; a changed value and a removal are.
TEST(PreferencesStore, SettingsStoreReplacesTheFileOnlyForAChange) {
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.ini");
    auto opened = SettingsPreferences::openIni(path);
    ASSERT_TRUE(opened);
    SettingsPreferences& store = **opened;
    // Each write replaces the file, so a new file is a write.
    const auto file = [&] {
        // Gives the inode, or 0 when the file cannot be examined.
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
    };
    ASSERT_TRUE(store.setString("t", "reality"));
    ASSERT_TRUE(store.setInt("at", 5));
    ASSERT_TRUE(store.setStringList("bad", {"tuic|9", "xhttp|7"}));
    const auto written = file();
    // With no file at all both readings would be 0, and the comparison below would pass without
    // proving anything.
    ASSERT_NE(written, 0u);

    EXPECT_TRUE(store.setString("t", "reality"));
    EXPECT_TRUE(store.setInt("at", 5));
    EXPECT_TRUE(store.setStringList("bad", {"tuic|9", "xhttp|7"}));
    // Removing an absent key counts as success, but not as a change.
    EXPECT_TRUE(store.remove("missing"));
    EXPECT_EQ(file(), written);

    struct Change {
        const char* name;
        std::function<bool()> write;
    };
    // The entries run in order and build on each other: "at" goes from 5 to 6, then from the
    // number 6 to the text "6".
    const Change changes[] = {
        {"another value",
         [&] {
             return store.setInt("at", 6);
         }},
        {"another type",
         [&] {
             return store.setString("at", "6");
         }},
        {"a removal",
         [&] {
             return store.remove("t");
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const auto before = file();
        EXPECT_TRUE(change.write());
        EXPECT_NE(file(), before);
    }
    // The first store is still open, so these values were saved by the writes themselves and not
    // by its destructor.
    auto reopened = SettingsPreferences::openIni(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->getString("at"), "6");
    EXPECT_FALSE((*reopened)->contains("t"));
    EXPECT_EQ((*reopened)->getStringList("bad"), (QStringList{"tuic|9", "xhttp|7"}));
}

TEST(PreferencesStore, MemoryStoreFailsOnOpenAndOnWriteWhenTold) {
    EXPECT_FALSE(MemoryPreferences::open(true));
    auto store = MemoryPreferences::open();
    ASSERT_TRUE(store);
    // Stored before failures are switched on, so the refused write and removal have a value to
    // leave intact.
    ASSERT_TRUE((*store)->setInt("k", 1));
    (*store)->setFailWrites(true);
    EXPECT_FALSE((*store)->setInt("k", 2));
    EXPECT_FALSE((*store)->remove("k"));
    EXPECT_EQ((*store)->getInt("k"), 1); // nothing changed

    (*store)->putRaw("raw", QVariant(3.5));
    // 3.5 went in past the typed setters; it must not be rounded into an integer.
    EXPECT_FALSE((*store)->getInt("raw"));
}

TEST(PreferencesStore, SettingsStoreReportsAFileItCannotUse) {
    QTemporaryDir dir;
    // A folder where the file should be: refused at open, and the reason names the path.
    ASSERT_TRUE(QDir(dir.path()).mkdir("prefs.ini"));
    auto refused = SettingsPreferences::openIni(dir.filePath("prefs.ini"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().contains(dir.filePath("prefs.ini")))
        << refused.error().toStdString();

    // Opened fine, then its folder is replaced by a plain file: the write says it failed (a
    // place that cannot be written even by root, unlike a file without write permission).
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    auto store = SettingsPreferences::openIni(dir.filePath("sub/prefs.ini"));
    ASSERT_TRUE(store) << store.error().toStdString();
    ASSERT_TRUE(QDir(dir.filePath("sub")).removeRecursively());
    // With a plain file named "sub", the path "sub/prefs.ini" has no folder, and none can be made
    // under that name.
    QFile blocker(dir.filePath("sub"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE((*store)->setString("k", "v"));
}

} // namespace
} // namespace velk
