// The stored text forms of the persisted penalties: round trips, and damaged texts that
// must read as nothing rather than as a wrong penalty.
#include "core/state/bench_state.h"
#include "core/state/stored_text.h"
#include "core/state/transport_memory.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

constexpr Millis kAt = 1'767'225'600'000;

TEST(StoredForms, TimeFieldIsAPlainDecimalInteger) {
    struct Case {
        const char* text;
        std::optional<Millis> value;
    };
    const Case cases[] = {
        {"1767225600000", kAt},
        {"-5", -5},
        {"+7", 7},
        {"0", 0},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"12a", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"9223372036854775808", std::nullopt}, // one past the largest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseStoredMillis(QString::fromUtf8(c.text)), c.value);
    }
}

TEST(StoredForms, BenchEntryRoundTripsAndRefusesDamage) {
    const StoredBenchEntry entry{"198.51.100.7",
                                 {.net = "3f2a9c01d4e5b6a7", .until = kAt, .why = "node-failover"}};
    EXPECT_EQ(entry.toText(), "198.51.100.7|1767225600000|node-failover|3f2a9c01d4e5b6a7");
    EXPECT_EQ(StoredBenchEntry::fromText(entry.toText()), entry);

    for (const char* damaged : {
             "", "198.51.100.7",
             "198.51.100.7|1767225600000|engine",            // three fields
             "198.51.100.7|1767225600000|engine|3f2a|extra", // five fields
             "198.51.100.7||engine|3f2a",                    // no time
             "198.51.100.7|soon|engine|3f2a",                // not a number
             "198.51.100.7|1767225600000.5|engine|3f2a",     // not an integer
         }) {
        SCOPED_TRACE(damaged);
        EXPECT_EQ(StoredBenchEntry::fromText(QString::fromUtf8(damaged)), std::nullopt);
    }
}

TEST(StoredForms, TransportDeadlineRoundTripsAndRefusesDamage) {
    const StoredTransportDeadline deadline{"tuic", kAt};
    EXPECT_EQ(deadline.toText(), "tuic|1767225600000");
    EXPECT_EQ(StoredTransportDeadline::fromText(deadline.toText()), deadline);

    for (const char* damaged : {
             "",
             "tuic",                 // no separator
             "|1767225600000",       // no name before it
             "tuic|",                // no time
             "tuic|later",           // not a number
             "tuic|1|1767225600000", // the time stands after the first separator
         }) {
        SCOPED_TRACE(damaged);
        EXPECT_EQ(StoredTransportDeadline::fromText(QString::fromUtf8(damaged)), std::nullopt);
    }
}

} // namespace
} // namespace velk
