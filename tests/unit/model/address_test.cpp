/*
 * Checks how IPv4 text is read, which number an address becomes, and which addresses count as
 * dialable or public. One table of spellings goes through the parser in both leading-zero modes,
 * and 5,000 generated addresses are written out and read back. A second table puts rows on both
 * sides of range borders, so that a shifted edge makes a row fail. Leading zeros are where the
 * functions part: the default parse and the public check refuse them, while the lenient parse, the
 * entry check and the dotted-quad check read them.
 */
#include "core/model/address.h"

#include <QString>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>

namespace velk {
namespace {

// One spelling and its result in each mode, nullopt meaning refused. The label becomes part of the
// test's name, so GoogleTest needs it to be unique and made of letters and digits. PrintTo is
// found by argument-dependent lookup and so has to stay in this type's namespace.
struct ParseCase {
    const char* label;
    QString text;
    std::optional<Ipv4Octets> strict;  // LeadingZeros::Refused, the default
    std::optional<Ipv4Octets> lenient; // LeadingZeros::Allowed
};

// The text quoted, a newline escaped: it also ends up in the CTest name.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << '"';
    // Goes through the UTF-8 bytes. Non-ASCII characters pass unchanged, since no byte of theirs
    // can equal a newline, a quote or a backslash.
    for (const char byte : c.text.toStdString()) {
        if (byte == '\n')
            *out << "\\n";
        else if (byte == '"' || byte == '\\')
            *out << '\\' << byte;
        else
            *out << byte;
    }
    *out << '"';
}

constexpr Ipv4Octets octets(quint8 a, quint8 b, quint8 c, quint8 d) {
    return {a, b, c, d};
}

class Ipv4Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Ipv4Parse, ReadsOnlyFourDecimalParts) {
    const ParseCase& c = GetParam();
    // The call without a mode and the one with Refused must agree, which pins the default:
    // changing it would fail the rows with leading zeros.
    EXPECT_EQ(parseIpv4(c.text), c.strict);
    EXPECT_EQ(parseIpv4(c.text, LeadingZeros::Refused), c.strict);
    EXPECT_EQ(parseIpv4(c.text, LeadingZeros::Allowed), c.lenient);
}

// The result of a refused text, in either column.
const std::optional<Ipv4Octets> kNone;

INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv4Parse,
    ::testing::Values(
        ParseCase{"Ordinary", "1.2.3.4", octets(1, 2, 3, 4), octets(1, 2, 3, 4)},
        ParseCase{"AllZero", "0.0.0.0", octets(0, 0, 0, 0), octets(0, 0, 0, 0)},
        ParseCase{"AllOnes", "255.255.255.255", octets(255, 255, 255, 255),
                  octets(255, 255, 255, 255)},
        ParseCase{"ThreeDigits", "100.200.250.199", octets(100, 200, 250, 199),
                  octets(100, 200, 250, 199)},
        ParseCase{"FirstPartAbove255", "256.1.1.1", kNone, kNone},
        ParseCase{"LastPartAbove255", "1.1.1.256", kNone, kNone},
        ParseCase{"PartOf999", "1.999.1.1", kNone, kNone},
        ParseCase{"LeadingZero", "01.2.3.4", kNone, octets(1, 2, 3, 4)},
        ParseCase{"ZeroPaddedEveryPart", "010.001.002.003", kNone, octets(10, 1, 2, 3)},
        ParseCase{"DoubleZero", "1.2.3.00", kNone, octets(1, 2, 3, 0)},
        ParseCase{"FourDigitPart", "0001.2.3.4", kNone, kNone},
        ParseCase{"FourDigitLastPart", "1.2.3.0004", kNone, kNone},
        ParseCase{"FiveDigitPart", "01234.1.1.1", kNone, kNone},
        ParseCase{"EmptyText", "", kNone, kNone},
        ParseCase{"EmptyInnerPart", "1..3.4", kNone, kNone},
        ParseCase{"EmptyFirstPart", ".1.2.3", kNone, kNone},
        ParseCase{"EmptyLastPart", "1.2.3.", kNone, kNone},
        ParseCase{"OnlyDots", "...", kNone, kNone}, ParseCase{"ThreeParts", "1.2.3", kNone, kNone},
        ParseCase{"FiveParts", "1.2.3.4.5", kNone, kNone},
        ParseCase{"PlusSign", "+1.2.3.4", kNone, kNone},
        ParseCase{"MinusSign", "1.2.3.-4", kNone, kNone},
        ParseCase{"LeadingSpace", " 1.2.3.4", kNone, kNone},
        ParseCase{"TrailingSpace", "1.2.3.4 ", kNone, kNone},
        ParseCase{"SpaceInsideAPart", "1.2. 3.4", kNone, kNone},
        ParseCase{"TrailingNewline", "1.2.3.4\n", kNone, kNone},
        ParseCase{"Letters", "a.b.c.d", kNone, kNone},
        ParseCase{"HexPart", "0x1.2.3.4", kNone, kNone},
        ParseCase{"SingleInteger", "16843009", kNone, kNone},
        ParseCase{"Ipv6", "::1", kNone, kNone}, ParseCase{"WithPort", "1.2.3.4:80", kNone, kNone},
        ParseCase{"ArabicIndicDigit", QString::fromUtf8("١.2.3.4"), kNone, kNone},
        ParseCase{"FullWidthDigit", QString::fromUtf8("１.2.3.4"), kNone, kNone},
        ParseCase{"IdeographicFullStop", QString::fromUtf8("1。2。3。4"), kNone, kNone}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.label); });

TEST(Ipv4Address, EveryAddressRoundTripsAndOnlyPaddedSpellingsNeedLeadingZeros) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(20250114);
    std::uniform_int_distribution<int> octet(0, 255);
    for (int round = 0; round < 5000; ++round) {
        const Ipv4Octets o =
            octets(static_cast<quint8>(octet(rng)), static_cast<quint8>(octet(rng)),
                   static_cast<quint8>(octet(rng)), static_cast<quint8>(octet(rng)));
        const QString canonical =
            QStringLiteral("%1.%2.%3.%4").arg(o[0]).arg(o[1]).arg(o[2]).arg(o[3]);
        ASSERT_EQ(parseIpv4(canonical), o) << canonical.toStdString();
        ASSERT_EQ(parseIpv4(canonical, LeadingZeros::Allowed), o) << canonical.toStdString();

        // Pads to three digits: 7 becomes "007" and 250 stays as it is.
        const auto padded3 = [](quint8 v) {
            return QStringLiteral("%1").arg(v, 3, 10, QChar('0'));
        };
        const QString padded =
            padded3(o[0]) + '.' + padded3(o[1]) + '.' + padded3(o[2]) + '.' + padded3(o[3]);
        ASSERT_EQ(parseIpv4(padded, LeadingZeros::Allowed), o) << padded.toStdString();
        const bool allThreeDigits = o[0] >= 100 && o[1] >= 100 && o[2] >= 100 && o[3] >= 100;
        ASSERT_EQ(parseIpv4(padded).has_value(), allThreeDigits) << padded.toStdString();

        // The first octet is the most significant. Each is widened to quint32 before the shift,
        // because 255 << 24 does not fit a signed 32-bit int.
        ASSERT_EQ(ipv4Value(o), (quint32{o[0]} << 24) + (quint32{o[1]} << 16) +
                                    (quint32{o[2]} << 8) + quint32{o[3]});
    }
    // 1 x 16,777,216 + 2 x 65,536 + 3 x 256 + 4.
    EXPECT_EQ(ipv4Value(octets(1, 2, 3, 4)), 16909060u);
    EXPECT_EQ(ipv4Value(octets(255, 255, 255, 255)), 4294967295u);
}

// The two range checks differ on purpose: an entry address is judged after trimming and may
// carry leading zeros, and only public addresses exclude 192.0/16, 198.18/15 and the
// documentation nets.
TEST(Ipv4Address, DialableEntryAndPublicChecksRefuseTheirRanges) {
    // No row is public without being dialable. Borders are tested from both sides: 100.64/10 has
    // second octets 64 to 127, so 100.63 and 100.128 pass; 172.16/12 has 16 to 31, so 172.15 and
    // 172.32 pass. 198.18/15 covers 198.18 and 198.19, which stay dialable but are not public.
    struct Case {
        const char* text;
        bool dialable;
        bool isPublic;
    } const cases[] = {
        {"1.1.1.1", true, true},
        {" 45.1.2.3 ", true, false}, // only the entry check trims
        {" 1.1.1.1", true, false},
        {"1.1.1.1 ", true, false},
        {"01.1.1.1", true, false}, // only the entry check reads leading zeros
        {"1.1.1.00", true, false},
        {"010.1.1.1", false, false}, // read as 10.1.1.1
        {"0.0.0.0", false, false},
        {"0.1.2.3", false, false},
        {"10.0.0.1", false, false},
        {"127.0.0.1", false, false},
        {"100.63.0.1", true, true},
        {"100.63.255.255", true, true},
        {"100.64.0.1", false, false}, // shared address space (CGNAT)
        {"100.127.0.1", false, false},
        {"100.127.255.255", false, false},
        {"100.128.0.1", true, true},
        {"169.253.0.1", true, true},
        {"169.254.0.1", false, false},
        {"169.254.1.1", false, false},
        {"172.15.0.1", true, true},
        {"172.15.255.255", true, true},
        {"172.16.0.0", false, false},
        {"172.16.0.1", false, false},
        {"172.20.1.1", false, false},
        {"172.31.0.1", false, false},
        {"172.31.255.255", false, false},
        {"172.32.0.0", true, true},
        {"172.32.0.1", true, true},
        {"192.0.0.1", true, false},
        {"192.0.3.4", true, false},
        {"192.1.0.1", true, true},
        {"192.167.1.1", true, true},
        {"192.168.0.1", false, false},
        {"192.168.1.1", false, false},
        {"198.17.0.1", true, true},
        {"198.18.0.1", true, false},
        {"198.19.255.255", true, false},
        {"198.20.0.1", true, true},
        {"198.51.99.1", true, true},
        {"198.51.100.1", true, false},
        {"198.51.101.1", true, true},
        {"203.0.113.5", true, false},
        {"203.0.114.5", true, true},
        {"203.1.113.5", true, true},
        {"223.255.255.255", true, true},
        {"224.0.0.1", false, false}, // multicast
        {"239.255.255.255", false, false},
        {"240.0.0.1", false, false},
        {"255.255.255.255", false, false},
        {"256.1.1.1", false, false},
        {"1.1.1", false, false},
        {"1.1.1.1.1", false, false},
        {"1.1.1.-1", false, false},
        {"+1.1.1.1", false, false},
        {"a.b.c.d", false, false},
        {"node.example", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isDialableEntryAddress(c.text), c.dialable) << '"' << c.text << '"';
        EXPECT_EQ(isPublicIpv4(c.text), c.isPublic) << '"' << c.text << '"';
    }
}

TEST(Ipv4Address, DottedQuadAcceptsLeadingZerosAndPrivateRanges) {
    for (const char* ok : {"1.2.3.4", "010.0.0.1", "192.168.0.1", "0.0.0.0", "255.255.255.255"})
        EXPECT_TRUE(isDottedQuad(ok)) << ok;
    for (const char* no : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "0001.2.3.4", "+1.2.3.4",
                           " 1.2.3.4", "a.2.3.4", ""})
        EXPECT_FALSE(isDottedQuad(no)) << no;
}

} // namespace
} // namespace velk
