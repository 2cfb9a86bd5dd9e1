// The block-report queue as restored at start.
#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"
#include "core/state/block_reports_state.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// Rebuilds the two containers of BlockReportsState, the pendingBlockReports list and the
// ipReportNet map, from stored string lists and compares the outcome. restoreIpReportNet turns
// address|key texts into map entries, ipReportNetToStored writes such texts from the map, and
// restore loads both containers from a preferences store. A restore replaces what was held instead
// of adding to it, so the first two tests put old values in beforehand.
TEST(BlockReportsState, RestoreSplitsNetworkStampsAtTheLastSeparator) {
    struct Case {
        const char* stored;
        std::optional<std::pair<QString, QString>> entry; // address, key
    };
    const Case cases[] = {
        {"198.51.100.7|wifi-home", std::pair<QString, QString>{"198.51.100.7", "wifi-home"}},
        {"198.51.100.8|-", std::pair<QString, QString>{"198.51.100.8", "-"}},
        {"198.51.100.9|", std::pair<QString, QString>{"198.51.100.9", ""}},
        {"a|b|c", std::pair<QString, QString>{"a|b", "c"}},
        {"|wifi", std::nullopt},
        {"no-separator", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        BlockReportsState state;
        state.ipReportNet.insert("old", "x");
        state.restoreIpReportNet({QString::fromUtf8(c.stored)});
        if (c.entry) {
            // ASSERT stops the test here, because firstKey() and first() need a non-empty map.
            ASSERT_EQ(state.ipReportNet.size(), 1);
            EXPECT_EQ(state.ipReportNet.firstKey(), c.entry->first);
            EXPECT_EQ(state.ipReportNet.first(), c.entry->second);
        } else {
            EXPECT_TRUE(state.ipReportNet.isEmpty());
        }
    }
}

TEST(BlockReportsState, RestoreReplacesTheQueueWithTheStoredOne) {
    MemoryPreferences preferences;
    BlockReportsState state;
    state.pendingBlockReports = {"front|old.example"};
    state.ipReportNet.insert("203.0.113.1", "x");

    state.restore(&preferences); // nothing stored: empty
    EXPECT_TRUE(state.pendingBlockReports.isEmpty());
    EXPECT_TRUE(state.ipReportNet.isEmpty());

    const QStringList queue{"ip|198.51.100.7", "transport|xhttp@hk-1|198.51.100.7",
                            "transportok|tuic@hk-1|5300"};
    preferences.setStringList(prefkeys::kPendingBlockReports, queue);
    // "|bad" is dropped alone; the entry beside it must survive.
    preferences.setStringList(prefkeys::kIpReportNet, {"198.51.100.7|wifi", "|bad"});
    state.restore(&preferences);
    EXPECT_EQ(state.pendingBlockReports, queue);
    EXPECT_EQ(state.ipReportNet, (QMap<QString, QString>{{"198.51.100.7", "wifi"}}));

    // A wrongly typed value restores as empty; without a store everything is empty.
    preferences.putRaw(prefkeys::kPendingBlockReports, 42);
    state.restore(&preferences);
    EXPECT_TRUE(state.pendingBlockReports.isEmpty());
    // The bad value replaced only the queue, so the stored stamps are still there. A null store
    // must not leave earlier ones in the map.
    state.restore(nullptr);
    EXPECT_TRUE(state.ipReportNet.isEmpty());
}

TEST(BlockReportsState, NetworkStampsRoundTripThroughTheirStoredForm) {
    BlockReportsState state;
    const QMap<QString, QString> stamps{
        {"198.51.100.7", "3f2a9c01d4e5b6a7"}, {"198.51.100.8", ""}, {"198.51.100.9", "-"}};
    state.ipReportNet = stamps;
    const QStringList stored = state.ipReportNetToStored();
    // QMap keeps its keys sorted, which gives the expected list a fixed order.
    EXPECT_EQ(stored,
              (QStringList{"198.51.100.7|3f2a9c01d4e5b6a7", "198.51.100.8|", "198.51.100.9|-"}));

    BlockReportsState restored;
    restored.restoreIpReportNet(stored);
    EXPECT_EQ(restored.ipReportNet, stamps);
}

} // namespace
} // namespace velk
