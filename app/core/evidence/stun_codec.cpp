/*
 * Builds and reads the STUN Binding messages that the UDP path check exchanges with its servers.
 * The put helpers write each field big-endian, in the order type, attribute length, cookie and
 * transaction id. The parser accepts a datagram only when type, cookie and id all match, then
 * walks the attributes until one yields an IPv4 address. bindingResponse writes what the parser
 * reads, so the two layouts must change together.
 */
#include "core/evidence/stun_codec.h"

namespace velk::stun {

namespace {

// The caller must have checked that at + 1 lies inside the view. The unsigned casts keep a byte
// such as 0x80 from sign-extending into the high half.
std::uint16_t u16(QByteArrayView b, qsizetype at) {
    return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

void put16(QByteArray& out, std::uint16_t v) {
    out.append(char(v >> 8));
    out.append(char(v & 0xff));
}

void put32(QByteArray& out, std::uint32_t v) {
    put16(out, std::uint16_t(v >> 16));
    put16(out, std::uint16_t(v & 0xffff));
}

void putId(QByteArray& out, const TransactionId& id) {
    for (std::uint8_t byte : id)
        out.append(char(byte));
}

} // namespace

TransactionId txnId(RandomSource& secure) {
    TransactionId id{};
    secure.fill(id.data(), id.size());
    return id;
}

QString hex(const TransactionId& id) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(id.data()), qsizetype(id.size())).toHex());
}

QByteArray bindingRequest(const TransactionId& id) {
    QByteArray out;
    out.reserve(kHeaderSize);
    put16(out, kBindingRequest);
    put16(out, 0);
    put32(out, kMagicCookie);
    putId(out, id);
    return out;
}

std::optional<QString> parseBindingResponse(QByteArrayView d, const TransactionId& id) {
    if (d.size() < kHeaderSize)
        return std::nullopt;
    if (u16(d, 0) != kBindingSuccess)
        return std::nullopt;
    const std::uint32_t cookie = (std::uint32_t(u16(d, 4)) << 16) | u16(d, 6);
    if (cookie != kMagicCookie)
        return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i)
        if (std::uint8_t(d[qsizetype(8 + i)]) != id[i])
            return std::nullopt;

    // The smaller end wins: a 32-byte datagram that declares 100 attribute bytes is walked to 32,
    // not to 120.
    const qsizetype end = std::min<qsizetype>(kHeaderSize + u16(d, 2), d.size());
    qsizetype at = kHeaderSize;
    while (at + 4 <= end) {
        const std::uint16_t type = u16(d, at);
        const qsizetype length = u16(d, at + 2);
        const qsizetype value = at + 4;
        if (value + length > end)
            break;
        const bool xorMapped = type == kXorMappedAddress;
        if ((xorMapped || type == kMappedAddress) && length >= 8 &&
            std::uint8_t(d[value + 1]) == 0x01) {
            std::uint16_t port = u16(d, value + 2);
            std::uint8_t a[4];
            for (int i = 0; i < 4; ++i)
                a[i] = std::uint8_t(d[value + 4 + i]);
            if (xorMapped) {
                // The port is masked with the cookie's upper half, 0x2112, so 0x3326 on the wire
                // becomes 0x1234, port 4660.
                port ^= std::uint16_t(kMagicCookie >> 16);
                for (int i = 0; i < 4; ++i)
                    a[i] ^= std::uint8_t(kMagicCookie >> (24 - 8 * i));
            }
            return QStringLiteral("%1.%2.%3.%4:%5")
                .arg(a[0])
                .arg(a[1])
                .arg(a[2])
                .arg(a[3])
                .arg(port);
        }
        // The length field leaves out the padding: a length of 5 advances by 8.
        at = value + ((length + 3) & ~qsizetype(3));
    }
    return std::nullopt;
}

QByteArray bindingResponse(const TransactionId& id, std::uint32_t ipv4, std::uint16_t port,
                           bool xorMapped) {
    QByteArray out;
    put16(out, kBindingSuccess);
    // One attribute: a 4-byte header and an 8-byte value.
    put16(out, 12);
    put32(out, kMagicCookie);
    putId(out, id);
    put16(out, xorMapped ? kXorMappedAddress : kMappedAddress);
    put16(out, 8);
    put16(out, 0x0001);
    put16(out, xorMapped ? std::uint16_t(port ^ (kMagicCookie >> 16)) : port);
    put32(out, xorMapped ? ipv4 ^ kMagicCookie : ipv4);
    return out;
}

} // namespace velk::stun
