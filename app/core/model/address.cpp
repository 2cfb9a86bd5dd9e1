/*
 * Parses dotted-quad IPv4 text and classifies the result by range. The named checks hand their
 * text to one parser and then test the octets against the two range tables, so they differ only in
 * trimming, in whether leading zeros pass and in which tables apply. The public check is the
 * strictest, as it uses both tables.
 */
#include "core/model/address.h"

namespace velk {

namespace {

// The ranges no entry address and no public address may fall in, by the first two octets.
bool inReservedRange(const Ipv4Octets& o) {
    const int a = o[0];
    const int b = o[1];
    // The last test takes in 224 to 255 at once, so multicast, the reserved block and broadcast
    // need no cases of their own.
    if (a == 0 || a == 10 || a == 127 || a >= 224)
        return true;
    if (a == 100 && b >= 64 && b <= 127)
        return true;
    if (a == 169 && b == 254)
        return true;
    if (a == 172 && b >= 16 && b <= 31)
        return true;
    return a == 192 && b == 168;
}

// What only the public check refuses: 192.0/16 whole, benchmarking and documentation nets.
bool inNonPublicRange(const Ipv4Octets& o) {
    const int a = o[0];
    const int b = o[1];
    const int c = o[2];
    if (a == 192 && b == 0)
        return true;
    if (a == 198 && (b == 18 || b == 19))
        return true;
    if (a == 198 && b == 51 && c == 100)
        return true;
    return a == 203 && b == 0 && c == 113;
}

} // namespace

std::optional<Ipv4Octets> parseIpv4(QStringView text, LeadingZeros zeros) {
    Ipv4Octets octets{};
    qsizetype at = 0;
    for (size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != QLatin1Char('.'))
                return std::nullopt;
            ++at;
        }
        const qsizetype start = at;
        int value = 0;
        while (at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9')) {
            // Refusing a fourth digit before it is added keeps the value at 999 or less, so it
            // cannot overflow. "0001" therefore fails even where leading zeros are allowed.
            if (at - start == 3)
                return std::nullopt;
            value = value * 10 + (text[at].unicode() - u'0');
            ++at;
        }
        const qsizetype length = at - start;
        if (length == 0 || value > 255)
            return std::nullopt;
        if (zeros == LeadingZeros::Refused && length > 1 && text[start] == QLatin1Char('0'))
            return std::nullopt;
        octets[i] = static_cast<quint8>(value);
    }
    // Text left after the fourth part refuses the whole address: "1.2.3.4.5" stops at index 7 of
    // 9.
    if (at != text.size())
        return std::nullopt;
    return octets;
}

bool isDialableEntryAddress(const QString& address) {
    const auto octets = parseIpv4(address.trimmed(), LeadingZeros::Allowed);
    return octets && !inReservedRange(*octets);
}

bool isPublicIpv4(const QString& text) {
    const auto octets = parseIpv4(text);
    return octets && !inReservedRange(*octets) && !inNonPublicRange(*octets);
}

bool isDottedQuad(const QString& text) {
    return parseIpv4(text, LeadingZeros::Allowed).has_value();
}

} // namespace velk
