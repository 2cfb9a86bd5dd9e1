/*
 * Checks that a result holds either a value or an error and that the two stay apart, for plain,
 * string, move-only and void values.
 */
#include "base/result.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace velk {
namespace {

Result<int> parsePositive(int v) {
    // Zero is refused as well; the failure carries its text and becomes a Result<int> on return.
    if (v <= 0)
        return fail("not positive: " + std::to_string(v));
    return v;
}

TEST(Result, CarriesAValueOrAnError) {
    const auto good = parsePositive(3);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 3);
    EXPECT_EQ(good.valueOr(9), 3);

    const auto bad = parsePositive(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not positive: -1");
    EXPECT_EQ(bad.valueOr(9), 9);

    // Value and error of the same type stay apart.
    Result<std::string> sameType = fail("boom");
    EXPECT_FALSE(sameType.ok());
    EXPECT_EQ(sameType.error(), "boom");
    Result<std::string> sameValue = std::string("boom");
    EXPECT_TRUE(sameValue.ok());

    // Move-only values move out.
    Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
    // value() on an rvalue hands the pointer itself over; a copy would not compile for a
    // unique_ptr.
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 5);

    Result<void> done;
    EXPECT_TRUE(done);
    Result<void, int> failed = fail(1062);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), 1062);
}

} // namespace
} // namespace velk
