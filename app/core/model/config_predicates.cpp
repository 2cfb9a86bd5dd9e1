/*
 * Checks the form of host names, IP literals, probe URLs and Base64 text without any network
 * lookup. The two host checks split the text at dots and share one label test, with different
 * strictness about case and the last label. The probe URL check lets QUrl judge the syntax, then
 * cuts the host out of the text itself and passes it to the literal address checks.
 */
#include "core/model/config_predicates.h"

#include "base/base64.h"

#include <QHostAddress>
#include <QUrl>
#include <optional>

namespace velk {

namespace {

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}
bool isLowerAlpha(QChar c) {
    return c >= QLatin1Char('a') && c <= QLatin1Char('z');
}
bool isAsciiAlpha(QChar c) {
    return isLowerAlpha(c) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// One label of letters, digits and inner hyphens; `lowerOnly` refuses upper-case letters.
bool isLdhLabel(QStringView label, bool lowerOnly, qsizetype maxLength) {
    // The empty case must be ruled out first, because front() and back() need at least one
    // character. It also refuses doubled dots, as in "a..com".
    if (label.isEmpty() || label.size() > maxLength)
        return false;
    if (label.front() == QLatin1Char('-') || label.back() == QLatin1Char('-'))
        return false;
    for (QChar c : label) {
        const bool letter = lowerOnly ? isLowerAlpha(c) : isAsciiAlpha(c);
        if (!letter && !isAsciiDigit(c) && c != QLatin1Char('-'))
            return false;
    }
    return true;
}

} // namespace

bool isValidHostName(const QString& text) {
    if (text.isEmpty() || text.size() > 253)
        return false;
    const QStringList labels = text.split(QLatin1Char('.'));
    if (labels.size() < 2)
        return false;
    for (qsizetype i = 0; i + 1 < labels.size(); ++i)
        if (!isLdhLabel(labels[i], true, 63))
            return false;
    const QString& top = labels.back();
    if (top.size() < 2 || top.size() > 63)
        return false;
    for (QChar c : top)
        if (!isLowerAlpha(c))
            return false;
    return true;
}

bool isValidPayloadProbeHost(const QString& text) {
    const QString host = text.trimmed();
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QStringList labels = host.split(QLatin1Char('.'));
    if (labels.size() < 2)
        return false;
    for (const QString& label : labels)
        if (!isLdhLabel(label, false, 253))
            return false;
    return true;
}

bool isIpLiteral(const QString& text) {
    if (parseIpv4(text))
        return true;
    // Zone ids and embedded spaces are not literals a URL or a connect can carry.
    if (!text.contains(QLatin1Char(':')) || text.contains(QLatin1Char('%')) ||
        text.contains(QLatin1Char(' ')))
        return false;
    QHostAddress address;
    // Only text with a colon gets this far, so the shortened IPv4 forms QHostAddress may accept
    // are never offered to it.
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool isValidHealthProbeUrl(const QString& text, const QStringList& httpsAllowList) {
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    // The host is judged as written: QUrl would turn "16843009" or "1.1.1" into an address.
    const qsizetype start = trimmed.indexOf(QLatin1String("://"));
    if (start < 0)
        return false;
    qsizetype end = trimmed.size();
    for (QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = trimmed.indexOf(stop, start + 3);
        if (at >= 0 && at < end)
            end = at;
    }
    QString authority = trimmed.mid(start + 3, end - start - 3);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority = authority.mid(at + 1);
    QString host;
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        // Brackets are dropped and a port after them is ignored: in "[::1]:80" the closing bracket
        // is at 4, so three characters from index 1 give "::1".
        host = authority.mid(1, close - 1);
        if (!host.contains(QLatin1Char(':')) || !isIpLiteral(host))
            return false;
    } else {
        host = authority.section(QLatin1Char(':'), 0, 0);
        if (!parseIpv4(host))
            return false;
    }
    // The list is matched as exact text, without brackets or port, so an IPv6 address spelled
    // differently from its entry is refused.
    if (scheme == QLatin1String("https"))
        return httpsAllowList.contains(host);
    return true;
}

std::optional<QByteArray> strictBase64(const QString& text) {
    // A character outside ASCII is outside the alphabet, and stays so in UTF-8.
    const auto decoded = base64::decode(text.toStdString());
    if (!decoded)
        return std::nullopt;
    return QByteArray::fromStdString(*decoded);
}

} // namespace velk
