/*
 * Checks two random sources: seeded ones must repeat for equal seeds and keep their draws within
 * bounds, and version 4 UUIDs drawn from a secure source must have their fixed shape and differ
 * between calls.
 */
#include "core/async/random.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <set>

namespace velk {
namespace {

TEST(Random, SeededSourcesRepeatAndStayInRange) {
    SeededRandom a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const auto x = a.nextU64();
        EXPECT_EQ(x, b.nextU64());
        differs = differs || x != c.nextU64();
    }
    EXPECT_TRUE(differs);

    std::set<std::uint64_t> seen;
    // In 2000 draws all seven values, 0 to 6, should turn up; the seed fixes the sequence, so the
    // outcome is the same at each run.
    for (int i = 0; i < 2000; ++i) {
        const auto v = a.nextBelow(7);
        ASSERT_LT(v, 7u);
        seen.insert(v);
        const double d = a.nextDouble();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(a.nextBelow(0), 0u);
}

TEST(Random, UuidV4HasVersionAndVariantInLowerCase) {
    SecureRandom secure;
    const QRegularExpression shape(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const QString first = uuidV4(secure);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(shape.match(uuidV4(secure)).hasMatch());
    EXPECT_TRUE(shape.match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(first, uuidV4(secure));
}

} // namespace
} // namespace velk
