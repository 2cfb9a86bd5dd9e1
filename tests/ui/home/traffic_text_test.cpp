/*
 * Pins the wording of the traffic figures. A table feeds each byte count through both the rate and
 * the amount formatter, and a second test checks the four strings of the card with and without a
 * sample.
 */
#include "ui/home/traffic_text.h"

#include <gtest/gtest.h>

namespace velk::ui {
namespace {

struct Case {
    std::int64_t value;
    const char* speed;
    const char* amount;
};

TEST(TrafficText, RatesAndAmountsChangeUnitAtTheBinaryBoundaries) {
    // The unit is picked from the raw value before rounding: 1'048'575 is one short of a megabyte,
    // so it stays in KB and rounds up to 1024. Rates stop at MB, so 5'905'580'032 reads 5632.0
    // MB/s, while the amount moves on to GB with two decimals, 5.50.
    const Case cases[] = {
        {0, "0 B/s", "0 B"},
        {1'023, "1023 B/s", "1023 B"},
        {1'024, "1 KB/s", "1 KB"},
        {1'535, "1 KB/s", "1 KB"},
        {1'536, "2 KB/s", "2 KB"}, // halves round up
        {1'048'575, "1024 KB/s", "1024 KB"},
        {1'048'576, "1.0 MB/s", "1.0 MB"},
        {1'572'864, "1.5 MB/s", "1.5 MB"},
        {1'073'741'823, "1024.0 MB/s", "1024.0 MB"},
        {1'073'741'824, "1024.0 MB/s", "1.00 GB"},
        {5'905'580'032, "5632.0 MB/s", "5.50 GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(formatSpeed(c.value), QString::fromUtf8(c.speed));
        EXPECT_EQ(formatBytes(c.value), QString::fromUtf8(c.amount));
    }
}

TEST(TrafficText, TheCardReadsPlaceholdersWithoutASampleAndTheFiguresInOrderWithOne) {
    EXPECT_EQ(trafficFigures(std::nullopt),
              (TrafficFigures{QStringLiteral("— KB/s"), QStringLiteral("— KB/s"),
                              QStringLiteral("— MB"), QStringLiteral("00:00:00")}));

    VpnStats sample;
    sample.uploadRate = 1'536;
    sample.downloadRate = 1'048'576;
    sample.totalBytes = 1'073'741'824;
    sample.duration = QStringLiteral("01:02:03");
    EXPECT_EQ(trafficFigures(sample),
              (TrafficFigures{QStringLiteral("2 KB/s"), QStringLiteral("1.0 MB/s"),
                              QStringLiteral("1.00 GB"), QStringLiteral("01:02:03")}));

    // A sample taken before the duration was known still shows a clock.
    sample.duration.clear();
    // Clearing leaves the other fields set, so this covers a present sample with an empty
    // duration.
    EXPECT_EQ(trafficFigures(sample).time, QStringLiteral("00:00:00"));
}

} // namespace
} // namespace velk::ui
