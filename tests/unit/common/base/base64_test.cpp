/*
 * Checks base64 in both directions: fixed pairs and a round trip over all byte values for what
 * must work, then malformed texts that decoding must refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace velk {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesItsOwnOutput) {
    // The last row pins the standard alphabet: ff fe fd splits into the six-bit values 63, 63, 59,
    // 61, which gives "//79", where the URL variant would give "__79".
    const std::pair<std::string, std::string> table[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [clear, coded] : table) {
        EXPECT_EQ(base64::encode(clear), coded);
        auto back = base64::decode(coded);
        ASSERT_TRUE(back.ok()) << coded;
        EXPECT_EQ(*back, clear);
    }
    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += static_cast<char>(b);
    // 256 bytes are 85 groups of three plus one, so this text also ends in "==".
    EXPECT_EQ(base64::decode(base64::encode(everyByte)).value(), everyByte);
}

TEST(Base64, DecodingRefusesAnythingButPaddedStandardBase64) {
    for (const char* bad : {"Zg", "Zg=", "Z===", "====", "=Zg=", "Zm=v", "Zm9v!A==", "Zm 9",
                            "Zm9v\n", "Zm-v", "Zm_v", "Zg==Zg=="})
        EXPECT_FALSE(base64::decode(bad).ok()) << bad;
    // A NUL is outside the alphabet too.
    EXPECT_FALSE(base64::decode(std::string("Zm9", 3) + '\0').ok());
    // Bits the padding leaves over do not matter.
    EXPECT_EQ(base64::decode("Zh==").value(), "f");
}

} // namespace
} // namespace velk
