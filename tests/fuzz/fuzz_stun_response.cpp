// The STUN Binding Response parser on arbitrary datagrams, with the properties the UDP path
// check relies on checked on every input.
#include "core/evidence/stun_codec.h"

#include <QRegularExpression>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// "a.b.c.d:port" with every part in range.
bool wellFormed(const QString& text) {
    static const QRegularExpression shape(
        QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3}):(\\d{1,5})$"));
    const auto m = shape.match(text);
    if (!m.hasMatch())
        return false;
    for (int i = 1; i <= 4; ++i)
        if (m.captured(i).toInt() > 255)
            return false;
    return m.captured(5).toInt() <= 65535;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));

    // The transaction id the datagram itself carries, so inputs get past the id check.
    stun::TransactionId own{};
    for (std::size_t i = 0; i < own.size() && 8 + i < size; ++i)
        own[i] = data[8 + i];
    const auto parsed = stun::parseBindingResponse(datagram, own);
    if (parsed) {
        check(size >= 20, "an answer needs a whole header");
        check(wellFormed(*parsed), "dotted IPv4 address and port");
        // Nothing past the declared message length is read.
        const std::size_t declared = 20 + ((std::size_t(data[2]) << 8) | data[3]);
        if (declared < size) {
            const QByteArray cut = datagram.left(qsizetype(declared));
            check(stun::parseBindingResponse(cut, own) == parsed, "bytes past the message ignored");
        }
    }

    // Any other transaction id refuses the datagram.
    stun::TransactionId other = own;
    other[0] ^= 0x5a;
    check(!stun::parseBindingResponse(datagram, other), "another transaction is refused");

    // A response built for the first bytes' address reads back as that address.
    if (size >= 6) {
        const std::uint32_t address = (std::uint32_t(data[0]) << 24) |
                                      (std::uint32_t(data[1]) << 16) |
                                      (std::uint32_t(data[2]) << 8) | data[3];
        const std::uint16_t port = std::uint16_t((data[4] << 8) | data[5]);
        const bool xorMapped = size % 2 == 0;
        const auto again =
            stun::parseBindingResponse(stun::bindingResponse(own, address, port, xorMapped), own);
        check(again.has_value(), "own response readable");
        check(*again == QStringLiteral("%1.%2.%3.%4:%5")
                            .arg(data[0])
                            .arg(data[1])
                            .arg(data[2])
                            .arg(data[3])
                            .arg(port),
              "own response round trip");
    }
    return 0;
}
