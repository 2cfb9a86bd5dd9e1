#pragma once

#include "core/async/random.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace velk::stun {

// STUN Binding messages (RFC 5389), just what the datagram path check needs.
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr int kHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;

// 12 bytes from the given (secure) source.
TransactionId txnId(RandomSource& secure);
// Lower-case hex, two digits per byte.
QString hex(const TransactionId& id);

// The 20-byte request without attributes.
QByteArray bindingRequest(const TransactionId& id);

// The IPv4 address the server saw, "a.b.c.d:port", from a Binding Success Response for
// this transaction; nothing for anything else. XOR-MAPPED-ADDRESS and MAPPED-ADDRESS are
// read, the first usable one wins; IPv6 and unknown attributes are skipped by their padded
// length. Never reads outside the datagram or the declared message length.
std::optional<QString> parseBindingResponse(QByteArrayView datagram, const TransactionId& id);

// A Binding Success Response carrying the address (for test servers and fuzz seeds).
// xorMapped: XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
QByteArray bindingResponse(const TransactionId& id, std::uint32_t ipv4, std::uint16_t port,
                           bool xorMapped = true);

} // namespace velk::stun
