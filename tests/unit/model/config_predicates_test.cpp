/*
 * Checks the predicates that decide whether a configuration text is usable: host names, probe
 * hosts, probe URLs, IP literals and Base64. The tests pass tables of accepted and refused texts
 * straight to free functions, so they share no state and can run in any order. Inside a loop the
 * tested text is streamed into the message, because the failing line alone would not tell which
 * entry broke.
 */
#include "core/model/config_predicates.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(ConfigPredicates, HostNameNeedsLowerCaseLabelsAndALetterTopLevelLabel) {
    for (const char* ok : {"a.co", "cdn.velkvpn-cdn.com", "x-1.y2.example.org", "1.2.3.com"})
        EXPECT_TRUE(isValidHostName(ok)) << ok;
    // A label may hold 63 characters: 63 pass and 64 fail. Both ends are tried, since the last
    // label also has a rule of its own.
    const QString label63(63, QLatin1Char('a'));
    EXPECT_TRUE(isValidHostName(label63 + ".com"));
    EXPECT_FALSE(isValidHostName(label63 + "a.com"));
    EXPECT_TRUE(isValidHostName("a." + label63));
    EXPECT_FALSE(isValidHostName("a." + label63 + "a"));
    // 253 characters in all at most.
    QString longName;
    // Each round adds nine letters and a dot, so 25 rounds stop at exactly 250 with a trailing
    // dot, ready for the last label.
    while (longName.size() < 250)
        longName += "abcdefghi.";
    ASSERT_EQ(longName.size(), 250);
    EXPECT_TRUE(isValidHostName(longName + "com"));   // 253
    EXPECT_FALSE(isValidHostName(longName + "comm")); // 254
    // One letter is too short for the last label and a digit spoils it, which also keeps dotted
    // IPv4 addresses from passing as names.
    for (const char* no : {"", "com", "a_b.com", "-a.com", "a-.com", "a..com", ".a.com", "a.com.",
                           "a.c", "a.c0m", "A.com", "a.COM", "a b.com", "1.2.3.4"})
        EXPECT_FALSE(isValidHostName(no)) << no;
}

TEST(ConfigPredicates, PayloadProbeHostNeedsTwoTrimmedLdhLabels) {
    // Looser than isValidHostName: outer spaces, capitals, and a last label of one character or of
    // digits are accepted here.
    for (const char* ok : {"speed.velkvpn-cdn.com", " Speed.Example.COM ", "a.b", "1.2", "x-1.y"})
        EXPECT_TRUE(isValidPayloadProbeHost(ok)) << ok;
    for (const char* no : {"", "localhost", "a..b", ".a.b", "a.b.", "-a.b", "a-.b", "a_b.c",
                           "a.b/c", "a.b:443", "   "})
        EXPECT_FALSE(isValidPayloadProbeHost(no)) << no;
    EXPECT_FALSE(isValidPayloadProbeHost(QString(254, QLatin1Char('a')) + ".b"));
}

TEST(ConfigPredicates, HealthProbeUrlNeedsALiteralHostAndHttpsOnlyToTheAllowList) {
    // The list is consulted for https only; the plain http cases below pass with addresses that
    // are not in it.
    const QStringList allow{"1.1.1.1", "1.0.0.1"};
    const QList<std::pair<const char*, bool>> cases{
        {"https://1.1.1.1/generate_204", true},
        {"  https://1.0.0.1/generate_204  ", true},
        {"HTTPS://1.1.1.1:443/x?y#z", true},
        {"https://8.8.8.8/generate_204", false}, // outside the allow-list
        {"http://8.8.8.8/generate_204", true},   // plain HTTP needs no certificate
        {"http://[2606:4700::1111]/generate_204", true},
        {"https://[2606:4700::1111]/generate_204", false},
        {"http://probe.example.com/generate_204", false}, // names are not literals
        {"https://one.one.one.one/", false},
        {"http://16843009/", false}, // an integer is no dotted literal
        {"http://1.1.1/", false},
        {"http://01.1.1.1/", false},
        {"ftp://1.1.1.1/", false},
        {"1.1.1.1/generate_204", false},
        {"", false},
        {"http://[::1/", false},
        {"http://a b/", false},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(isValidHealthProbeUrl(url, allow), expected) << url;
    // An empty list leaves no https address acceptable.
    EXPECT_FALSE(isValidHealthProbeUrl("https://1.1.1.1/", {}));
}

TEST(ConfigPredicates, IpLiteralIsCanonicalIpv4OrBareIpv6) {
    // The address must stand alone: brackets, a zone suffix and leading zeros are refused.
    for (const char* ok : {"1.2.3.4", "::1", "2606:4700::1111", "::ffff:1.2.3.4"})
        EXPECT_TRUE(isIpLiteral(ok)) << ok;
    for (const char* no : {"1.2.3", "01.2.3.4", "[::1]", "fe80::1%eth0", "host.example", "", ":"})
        EXPECT_FALSE(isIpLiteral(no)) << no;
}

TEST(ConfigPredicates, StrictBase64RefusesMissingPaddingAndForeignCharacters) {
    // 24 characters are six groups of three bytes, less two for the padding: 16.
    EXPECT_EQ(strictBase64("VGhpc0lzTm90VGhlS2V5IQ==")->size(), 16);
    EXPECT_EQ(*strictBase64("YWJj"), "abc");
    EXPECT_EQ(*strictBase64("YQ=="), "a");
    EXPECT_EQ(*strictBase64(""), "");
    // Padding may only fill the last group of four, and the "-" and "_" of the URL-safe alphabet
    // are refused.
    for (const char* bad : {"YQ", "YQ=", "Y===", "====", "YW=j", "YW j", "YW-j", "YW_j"})
        EXPECT_FALSE(strictBase64(bad)) << bad;
}

} // namespace
} // namespace velk
