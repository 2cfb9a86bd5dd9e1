#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>
#include <array>
#include <optional>

// IPv4 addresses as written: one dotted-quad parser, and the named checks built on it.
namespace velk {

using Ipv4Octets = std::array<quint8, 4>;

// Whether a part may carry leading zeros ("010"). Refused by default, so an address has one
// spelling and compares as text; the readers of entry pools, "egress_ip" and DNS settings
// have always read such parts as decimal, and keep doing so.
enum class LeadingZeros { Refused, Allowed };

// Exactly four dot-separated parts of 1..3 ASCII digits, each 0..255: no sign, no space, no
// empty part, nothing around the address.
std::optional<Ipv4Octets> parseIpv4(QStringView text, LeadingZeros zeros = LeadingZeros::Refused);

// a.b.c.d as one big-endian 32-bit number.
constexpr quint32 ipv4Value(const Ipv4Octets& octets) noexcept {
    return (quint32{octets[0]} << 24) | (quint32{octets[1]} << 16) | (quint32{octets[2]} << 8) |
           quint32{octets[3]};
}

// An entry address a transport other than Reality may dial: trimmed, leading zeros read as
// decimal, outside 0/8, 10/8, 127/8, 224/3, 100.64/10, 169.254/16, 172.16/12 and 192.168/16.
bool isDialableEntryAddress(const QString& address);

// An address a document may name as public (CDN fronts, web-proxy connect addresses, live
// routes): canonical ("01", "+1", " 1" fail) and outside the dialable check's ranges and
// 192.0/16, 198.18/15, 198.51.100/24 and 203.0.113/24 as well.
bool isPublicIpv4(const QString& text);

// Any four parts of 1..3 digits up to 255; leading zeros and private ranges pass.
bool isDottedQuad(const QString& text);

} // namespace velk
