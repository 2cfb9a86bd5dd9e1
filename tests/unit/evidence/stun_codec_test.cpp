// The STUN Binding codec against the RFC 5769 vectors and malformed datagrams.
#include "core/evidence/stun_codec.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

using stun::TransactionId;

// Takes ints so that values above 0x7f, such as 0xb7, can be written as plain hex. The cast below
// keeps only the low eight bits.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// These twelve bytes also stand at offsets 8 to 19 of both vectors below. The parser compares
// them, so a different id makes it refuse the same datagram.
const TransactionId kVectorId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                              0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.2: SOFTWARE, XOR-MAPPED-ADDRESS (192.0.2.1:32853), MESSAGE-INTEGRITY,
// FINGERPRINT.
const QByteArray kIpv4Response = bytes({
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
});

// RFC 5769 2.3: the same with an IPv6 XOR-MAPPED-ADDRESS.
const QByteArray kIpv6Response = bytes({
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,
});

// Builds the 20-byte header with big-endian fields, so header(0x0101, 12) starts 01 01 00 0c. The
// length counts only the bytes after the header, and the caller must append exactly that many.
QByteArray header(int type, int length, const TransactionId& id = kVectorId) {
    QByteArray out =
        bytes({type >> 8, type & 0xff, length >> 8, length & 0xff, 0x21, 0x12, 0xa4, 0x42});
    for (auto b : id)
        out.append(char(b));
    return out;
}

// Port and address are stored XORed with the magic cookie: 0xa147 ^ 0x2112 = 0x8055 = 32853, and
// e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1.
TEST(StunCodec, ReadsTheRfc5769Ipv4Response) {
    EXPECT_EQ(stun::parseBindingResponse(kIpv4Response, kVectorId),
              std::optional<QString>("192.0.2.1:32853"));
}

TEST(StunCodec, SkipsTheIpv6AddressOfTheRfc5769Response) {
    // IPv4-only on purpose: with no IPv4 address attribute the response gives nothing.
    EXPECT_EQ(stun::parseBindingResponse(kIpv6Response, kVectorId), std::nullopt);
    // An IPv4 MAPPED-ADDRESS after the IPv6 one is still found.
    QByteArray withV4 = kIpv6Response;
    // Four bytes of attribute header and eight of value: family 1, port 0x1f90 = 8080, then the
    // address in the clear. It lands after FINGERPRINT, so the walk must go on to the end of the
    // message.
    withV4 += bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1f, 0x90, 10, 1, 2, 3});
    // The declared length grows from 72 to 84 to take in the new attribute; otherwise it would lie
    // outside the message.
    withV4[3] = char(0x48 + 12);
    EXPECT_EQ(stun::parseBindingResponse(withV4, kVectorId),
              std::optional<QString>("10.1.2.3:8080"));
}

TEST(StunCodec, BindingRequestIsTwentyBytesWithCookieAndId) {
    const QByteArray request = stun::bindingRequest(kVectorId);
    EXPECT_EQ(request, header(0x0001, 0));
}

TEST(StunCodec, MappedAddressAloneGivesThePlainAddress) {
    QByteArray d = header(0x0101, 12);
    // Type 0x0001 carries no XOR, so 0xd431 reads directly as 54321.
    d += bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0xd4, 0x31, 203, 0, 113, 7});
    EXPECT_EQ(stun::parseBindingResponse(d, kVectorId),
              std::optional<QString>("203.0.113.7:54321"));
}

TEST(StunCodec, RoundTripsItsOwnResponses) {
    for (bool xorMapped : {true, false}) {
        const QByteArray d = stun::bindingResponse(kVectorId, 0xC6336401, 40000, xorMapped);
        EXPECT_EQ(stun::parseBindingResponse(d, kVectorId),
                  std::optional<QString>("198.51.100.1:40000"))
            << xorMapped;
    }
}

TEST(StunCodec, UnknownAndOddLengthAttributesAreSkippedByTheirPaddedLength) {
    QByteArray d = header(0x0101, 8 + 8 + 12);
    // Stepping by 3 instead of 4 would read the next attribute from the padding byte: type 0x007f
    // with length 0x0100, which runs past the end.
    d += bytes({0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00}); // 3 bytes + 1 padding
    d += bytes({0x7f, 0x01, 0x00, 0x04, 1, 2, 3, 4});          // unknown type
    d += bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 192, 0, 2, 9});
    EXPECT_EQ(stun::parseBindingResponse(d, kVectorId), std::optional<QString>("192.0.2.9:80"));
}

// Each datagram breaks one rule and leaves the rest intact where it can, so a row that fails
// points at the check concerned.
TEST(StunCodec, RefusesMalformedMessages) {
    TransactionId other = kVectorId;
    other[11] ^= 0xff;
    QByteArray wrongCookie = kIpv4Response;
    wrongCookie[4] = 0x22;
    QByteArray wrongType = kIpv4Response;
    wrongType[1] = 0x11; // an error response
    // Header, whole SOFTWARE attribute, address attribute header, then six of its eight value
    // bytes.
    QByteArray truncatedAttribute = kIpv4Response.left(20 + 16 + 4 + 6);
    // The header's length of 12 is right here. It is the attribute that claims 0x40 = 64 value
    // bytes while eight follow.
    QByteArray lengthPastEnd = header(0x0101, 12);
    lengthPastEnd +=
        bytes({0x00, 0x20, 0x00, 0x40, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43});
    // The declared message ends before the address attribute.
    QByteArray shortDeclared = kIpv4Response;
    // Sixteen bytes cover SOFTWARE alone. The address is still in the buffer, so the parser must
    // stop at the declared length and not at the end of the datagram.
    shortDeclared[3] = 16;
    // Four value bytes hold the family and port but no address, although every length agrees.
    QByteArray shortAddress = header(0x0101, 8);
    shortAddress += bytes({0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0xa1, 0x47});

    const struct {
        const char* what;
        QByteArray datagram;
        TransactionId id;
    } cases[] = {
        {"empty", QByteArray(), kVectorId},
        {"short header", kIpv4Response.left(19), kVectorId},
        {"header only", kIpv4Response.left(20), kVectorId},
        {"wrong cookie", wrongCookie, kVectorId},
        {"not a success response", wrongType, kVectorId},
        {"another transaction", kIpv4Response, other},
        {"truncated attribute", truncatedAttribute, kVectorId},
        {"attribute length past the end", lengthPastEnd, kVectorId},
        {"message length ends early", shortDeclared, kVectorId},
        {"address value too short", shortAddress, kVectorId},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stun::parseBindingResponse(c.datagram, c.id), std::nullopt) << c.what;
}

TEST(StunCodec, TransactionIdsComeFromTheGivenSourceAsHex) {
    SeededRandom a(7), b(7);
    // Equal seeds give equal ids. The second draw from a must differ because the first one moved
    // its state on.
    const TransactionId first = stun::txnId(a);
    EXPECT_EQ(first, stun::txnId(b));
    EXPECT_NE(first, stun::txnId(a));
    EXPECT_EQ(stun::hex(kVectorId), QStringLiteral("b7e7a701bc34d686fa87dfae"));
}

} // namespace
} // namespace velk
