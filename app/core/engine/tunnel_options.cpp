/*
 * Decides whether what the user typed as a DNS server can be passed to the engine, and reduces it
 * to a bare host. Text checks for IPv4, IPv6 and host names are tried in turn, and singBoxDnsHost
 * yields nothing when none of them accepts the text.
 */
#include "core/engine/tunnel_options.h"

#include "core/model/address.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace velk {

namespace {

bool isHexDigit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

QString withoutBrackets(const QString& text) {
    if (text.size() >= 2 && text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        return text.mid(1, text.size() - 2);
    return text;
}

// Needs at least one dot and a last label made of letters, so "dns.example" passes while
// "localhost" does not. The lookahead limits the whole name to 253 characters.
bool isHostName(const QString& text) {
    static const QRegularExpression kHostRe(QStringLiteral(
        "^(?=.{1,253}$)(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)+[A-Za-z]{2,63}$"));
    return kHostRe.match(text).hasMatch();
}

} // namespace

bool isIpv4(const QString& text) {
    return parseIpv4(text, LeadingZeros::Allowed).has_value();
}

bool isIpv6(const QString& text) {
    const QString address = withoutBrackets(text);
    if (!address.contains(QLatin1Char(':')))
        return false;
    // The second search starts one character on, so overlapping pairs count too: ":::" is rejected
    // like "1::2::3".
    const qsizetype doubleColon = address.indexOf(QStringLiteral("::"));
    if (doubleColon >= 0 && address.indexOf(QStringLiteral("::"), doubleColon + 1) >= 0)
        return false;
    for (const QString& group : address.split(QLatin1Char(':'))) {
        // Empty groups pass, which is what lets "::1" through.
        if (group.size() > 4)
            return false;
        for (QChar c : group)
            if (!isHexDigit(c))
                return false;
    }
    return true;
}

bool isUsableDnsHost(const QString& text) {
    const QString host = text.trimmed();
    if (host.isEmpty())
        return false;
    return isIpv4(host) || isIpv6(host) || isHostName(host);
}

std::optional<QString> TunnelOptions::singBoxDnsHost() const {
    const QString dns = customDns.trimmed();
    QString host = dns;
    if (dns.startsWith(QLatin1String("https://")))
        host = QUrl(dns).host();
    if (!isUsableDnsHost(host))
        return std::nullopt;
    // The engine reads a bracketed IPv6 literal as a host name.
    if (isIpv6(host))
        return withoutBrackets(host);
    return host;
}

} // namespace velk
