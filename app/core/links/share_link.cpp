/*
 * Parses vless share links and rewrites chosen parts of them. parseShareLink and
 * shareLinkForCdnEndpoint go through splitUri, which cuts a link into raw components and checks
 * the authority; the other link functions search the text directly and leave the rest of it as it
 * was. parseShareLink reports a failure as an error carrying the link, while the rewriting
 * functions hand back the link they were given. resolveEntryPool stands apart and picks a node's
 * address list through a lookup supplied by the caller.
 */
#include "core/links/share_link.h"

#include "core/model/address.h"
#include "core/model/config_predicates.h"

#include <QHostAddress>
#include <QList>
#include <optional>
#include <utility>

namespace velk {

namespace {

// Eight characters long; the checks for "@" at index 9 or later rely on that. Matching it is
// case-sensitive, whereas splitUri accepts the scheme in any case.
const QString kVlessPrefix = QStringLiteral("vless://");

// A URI split into its generic components (RFC 3986), each as written.
struct UriParts {
    QString scheme; // lower-cased
    QString rawScheme;
    bool hasAuthority = false;
    QString rawUserInfo;
    QString host; // reg-name percent-decoded and lower-cased; IPv6 without brackets
    bool hostIsIpv6 = false;
    // Kept beside the number so that a rewritten link can repeat the port exactly as written.
    QString rawPort;
    int port = 0; // 0 when absent or empty
    QString rawPath;
    bool hasQuery = false;
    QString rawQuery;
    // Tells a bare trailing "#" from no fragment at all, so shareLinkForCdnEndpoint can put it
    // back.
    bool hasFragment = false;
    QString rawFragment;
};

// Covers ASCII letters only, unlike QChar::isLetter, which accepts other scripts.
bool isAlpha(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}
bool isHex(QChar c) {
    return isDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}
bool isUnreserved(QChar c) {
    return isAlpha(c) || isDigit(c) || c == QLatin1Char('-') || c == QLatin1Char('.') ||
           c == QLatin1Char('_') || c == QLatin1Char('~');
}
bool isSubDelim(QChar c) {
    return QStringView(u"!$&'()*+,;=").contains(c);
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a complete %XX.
bool isWellFormed(QStringView text, QStringView extra) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('%')) {
            // Both hex digits must lie inside the text, so "%4" at the end is refused.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && !extra.contains(c)) {
            return false;
        }
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding over UTF-8; an incomplete "%" escape stays as it is.
QString percentDecode(const QString& raw, bool plusAsSpace) {
    // Decoding works on bytes because one character may span several escapes: "%D0%96" is a single
    // Cyrillic letter. The bytes become text again only at the end.
    const QByteArray in = raw.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            out.append(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            // Only a literal plus turns into a space; "%2B" is handled by the branch above and
            // stays a plus.
            out.append(' ');
        } else {
            out.append(c);
        }
    }
    return QString::fromUtf8(out);
}

// Escapes each UTF-8 byte outside the unreserved set. A space becomes "%20" rather than "+", so it
// decodes the same with either setting of plusAsSpace.
QString percentEncode(const QString& text) {
    static const char* const kHex = "0123456789ABCDEF";
    QString out;
    for (const char byte : text.toUtf8()) {
        // A plain char may be negative, which would make the index into kHex negative as well.
        const auto b = static_cast<unsigned char>(byte);
        const QChar c(static_cast<char16_t>(b));
        if (b < 0x80 && isUnreserved(c)) {
            out.append(c);
        } else {
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(kHex[b >> 4]));
            out.append(QLatin1Char(kHex[b & 0xF]));
        }
    }
    return out;
}

using QueryParams = QList<std::pair<QString, QString>>;

// "a=1&b=2" decoded ("+" is a space); empty pieces are skipped, a piece without "=" has an
// empty value.
QueryParams parseQuery(const QString& rawQuery) {
    QueryParams params;
    // Splitting comes before decoding, so an escaped "%26" inside a value does not start a new
    // parameter. Order and duplicates are kept.
    for (const QString& piece : rawQuery.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Only the first "=" separates, so "pbk=ab==" keeps the value "ab==".
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? piece : piece.left(eq);
        const QString value = eq < 0 ? QString() : piece.mid(eq + 1);
        params.append({percentDecode(name, true), percentDecode(value, true)});
    }
    return params;
}

// The first of several duplicates wins. An empty value that is present differs from nullopt, so a
// caller's value_or default applies only when the name is missing.
std::optional<QString> firstParam(const QueryParams& params, QLatin1String name) {
    for (const auto& [key, value] : params)
        if (key == name)
            return value;
    return std::nullopt;
}

// Cuts from the outside in: scheme, fragment, query, then path, user info, host and port. Each cut
// relies on the earlier ones having removed text that could hold its separator.
Result<UriParts, QString> splitUri(const QString& text) {
    UriParts u;
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // Refuses both a missing and a leading colon, and this test must come first because text[0] is
    // invalid on an empty string.
    if (colon <= 0 || !isAlpha(text[0]))
        return fail(QStringLiteral("Invalid URI: no scheme"));
    for (qsizetype i = 1; i < colon; ++i) {
        const QChar c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != QLatin1Char('+') && c != QLatin1Char('-') &&
            c != QLatin1Char('.'))
            return fail(QStringLiteral("Invalid URI: no scheme"));
    }
    u.rawScheme = text.left(colon);
    u.scheme = u.rawScheme.toLower();

    QString rest = text.mid(colon + 1);
    // The display name (fragment) and the query are taken as they come: real links carry
    // spaces, emoji and reserved characters there.
    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    // The fragment goes before the query is sought, so a "?" in a display name stays part of the
    // name: "x#a?b" has no query.
    if (hash >= 0) {
        u.hasFragment = true;
        u.rawFragment = rest.mid(hash + 1);
        rest.truncate(hash);
    }
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        u.hasQuery = true;
        u.rawQuery = rest.mid(question + 1);
        rest.truncate(question);
    }
    // Without "//" there is no authority, and the host, user info and port stay empty.
    // parseShareLink then fails such a link for its missing uuid.
    if (!rest.startsWith(QLatin1String("//"))) {
        u.rawPath = rest;
        return u;
    }
    u.hasAuthority = true;
    // The search starts after the two leading slashes. For "//u@h:443/p" the authority is
    // "u@h:443" and the path "/p"; with no slash, the length -1 takes everything.
    const qsizetype slash = rest.indexOf(QLatin1Char('/'), 2);
    QString authority = rest.mid(2, slash < 0 ? -1 : slash - 2);
    u.rawPath = slash < 0 ? QString() : rest.mid(slash);

    const qsizetype at = authority.indexOf(QLatin1Char('@'));
    if (at >= 0) {
        u.rawUserInfo = authority.left(at);
        if (!isWellFormed(u.rawUserInfo, u":"))
            return fail(QStringLiteral("Invalid URI: bad character in user info"));
        authority = authority.mid(at + 1);
    }

    QString hostPort;
    // An IPv6 address holds colons itself, so the brackets must be resolved before a colon can be
    // read as the start of the port.
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return fail(QStringLiteral("Invalid URI: unterminated IP literal"));
        const QString literal = authority.mid(1, close - 1);
        // The colon is required, so an IPv4 address in brackets is refused.
        if (!literal.contains(QLatin1Char(':')) || !isIpLiteral(literal))
            return fail(QStringLiteral("Invalid URI: bad IP literal"));
        u.host = literal.toLower();
        u.hostIsIpv6 = true;
        hostPort = authority.mid(close + 1);
        if (!hostPort.isEmpty() && !hostPort.startsWith(QLatin1Char(':')))
            return fail(QStringLiteral("Invalid URI: bad character after IP literal"));
    } else {
        // The first colon ends the host; a second one lands in the port text and fails the digit
        // check.
        const qsizetype portColon = authority.indexOf(QLatin1Char(':'));
        const QString rawHost = portColon < 0 ? authority : authority.left(portColon);
        if (!isWellFormed(rawHost, u""))
            return fail(QStringLiteral("Invalid URI: bad character in host"));
        u.host = percentDecode(rawHost, false).toLower();
        hostPort = portColon < 0 ? QString() : authority.mid(portColon);
    }
    // In both branches hostPort still starts with its colon. "h:" therefore passes, with an empty
    // rawPort and port 0.
    if (!hostPort.isEmpty()) {
        u.rawPort = hostPort.mid(1);
        qint64 port = 0;
        for (QChar c : u.rawPort) {
            if (!isDigit(c))
                return fail(QStringLiteral("Invalid URI: bad port \"%1\"").arg(u.rawPort));
            port = port * 10 + (c.unicode() - '0');
            // Checking after each digit keeps the number small however long the text is, so it
            // cannot overflow. Leading zeros are accepted: "0443" is 443.
            if (port > 65535)
                return fail(QStringLiteral("Invalid URI: port out of range \"%1\"").arg(u.rawPort));
        }
        u.port = static_cast<int>(port);
    }
    return u;
}

} // namespace

// Checks run in a fixed order: URI shape, scheme, uuid, then the Reality key. The first failure is
// the one reported.
Result<ParsedShareLink, ShareLinkFormatError> parseShareLink(const QString& link) {
    auto parts = splitUri(link);
    if (!parts)
        return fail(ShareLinkFormatError{parts.error(), link});
    const UriParts& u = *parts;
    if (u.scheme != QLatin1String("vless"))
        return fail(
            ShareLinkFormatError{QStringLiteral("Unsupported scheme \"%1\"").arg(u.scheme), link});
    ParsedShareLink p;
    p.uuid = percentDecode(u.rawUserInfo, false);
    if (p.uuid.isEmpty())
        return fail(ShareLinkFormatError{QStringLiteral("Missing VLESS uuid"), link});

    const QueryParams params = parseQuery(u.rawQuery);
    auto param = [&](const char* name) {
        return firstParam(params, QLatin1String(name));
    };
    // A link without this parameter counts as Reality, and so needs a "pbk"; "security=" with
    // nothing after it stays empty and does not get the default.
    p.security = param("security").value_or(transportName(Transport::Reality)).toLower();
    p.publicKey = param("pbk").value_or(QString());
    // Asked of the object itself, so the security field must be filled in before this call.
    const bool reality = p.hasRealitySecurity();
    if (reality && p.publicKey.isEmpty())
        return fail(ShareLinkFormatError{QStringLiteral("Missing Reality public_key (pbk)"), link});

    p.server = u.host;
    // An absent port, an empty one and a written 0 all become 443.
    p.port = u.port == 0 ? 443 : u.port;
    // For any other security a "flow" in the link is ignored.
    p.flow = reality ? param("flow").value_or(QStringLiteral("xtls-rprx-vision")) : QString();
    // "peer" is read only when "sni" is absent, and the server's host only when both are.
    p.sni = param("sni").value_or(param("peer").value_or(p.server));
    p.fingerprint = safeFingerprint(param("fp").value_or(QString()));
    p.shortId = param("sid").value_or(QString());
    p.transport = param("type").value_or(QStringLiteral("tcp")).toLower();
    p.path = param("path").value_or(QString());
    p.hostHeader = param("host").value_or(QString());
    return p;
}

// Accepts a known name in any case and with surrounding spaces, so " Firefox " gives "firefox".
// Anything else, including empty text, gives "chrome".
QString safeFingerprint(const QString& fingerprint) {
    static const QStringList known{QStringLiteral("chrome"),  QStringLiteral("firefox"),
                                   QStringLiteral("safari"),  QStringLiteral("ios"),
                                   QStringLiteral("android"), QStringLiteral("edge"),
                                   QStringLiteral("random"),  QStringLiteral("randomized")};
    const QString name = fingerprint.trimmed().toLower();
    return known.contains(name) ? name : QStringLiteral("chrome");
}

bool isValidVlessLink(const QString& link) {
    if (!link.startsWith(kVlessPrefix))
        return false;
    const qsizetype at = link.indexOf(QLatin1Char('@'));
    // Index 9 leaves at least one character between the prefix and the "@".
    if (at < 9)
        return false;
    const qsizetype colon = link.indexOf(QLatin1Char(':'), at + 1);
    // Demands at least one host character and something after the colon, which also keeps the
    // index below within the text.
    if (colon < at + 2 || colon == link.size() - 1)
        return false;
    return isDigit(link[colon + 1]);
}

// Everything from the "@" on is copied unchanged. The new uuid is inserted as given, without
// percent-encoding.
QString withUuid(const QString& link, const QString& uuid) {
    if (uuid.isEmpty() || !link.startsWith(kVlessPrefix))
        return link;
    const qsizetype at = link.indexOf(QLatin1Char('@'));
    if (at < 9)
        return link;
    return kVlessPrefix + uuid + link.mid(at);
}

QString withFingerprint(const QString& link, const QString& fingerprint) {
    if (fingerprint.isEmpty())
        return link;
    // The fragment is set aside first, so an "fp=" in the display name is never mistaken for the
    // parameter.
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    QString body = hash < 0 ? link : link.left(hash);
    const QString fragment = hash < 0 ? QString() : link.mid(hash);
    const qsizetype question = body.indexOf(QLatin1Char('?'));
    if (question < 0)
        return link;
    const qsizetype at = paramIndex(body, question);
    if (at < 0) {
        // If the query is empty this yields "?&fp=...", which parseQuery reads correctly because
        // it skips empty pieces.
        body += QStringLiteral("&fp=") + fingerprint;
    } else {
        // The 3 is the length of "fp=". With "edge", "?fp=ios&sni=a" becomes "?fp=edge&sni=a".
        // Only the first occurrence changes, which is also the one firstParam returns.
        const qsizetype valueStart = at + 3;
        const qsizetype next = body.indexOf(QLatin1Char('&'), valueStart);
        body = body.left(valueStart) + fingerprint + (next < 0 ? QString() : body.mid(next));
    }
    return body + fragment;
}

// Finds "fp=" as a whole parameter name, so a name that merely ends in "fp" does not match.
// Returns the index of the "f", or -1.
qsizetype paramIndex(const QString& text, qsizetype start) {
    qsizetype from = std::max<qsizetype>(start, 0);
    while (true) {
        const qsizetype at = text.indexOf(QLatin1String("fp="), from);
        // A match at index 0 has no character before it and cannot follow a "?" or "&".
        if (at <= 0)
            return -1;
        const QChar before = text[at - 1];
        if (before == QLatin1Char('?') || before == QLatin1Char('&'))
            return at;
        from = at + 1;
    }
}

QString shareLinkWithEndpoint(const QString& link, const QString& host, int port) {
    const qsizetype at = link.indexOf(QLatin1Char('@'));
    if (at < 0)
        return link;
    const qsizetype colon = link.indexOf(QLatin1Char(':'), at + 1);
    if (colon < 0)
        return link;
    // The port ends at whichever of the three separators comes first, or at the end of the link
    // when there is none.
    qsizetype tail = link.size();
    for (QChar stop : {QLatin1Char('?'), QLatin1Char('#'), QLatin1Char('/')}) {
        const qsizetype i = link.indexOf(stop, colon + 1);
        if (i >= 0 && i < tail)
            tail = i;
    }
    const QString newHost = host.isEmpty() ? link.mid(at + 1, colon - at - 1) : host;
    return link.left(at + 1) + newHost + QLatin1Char(':') + QString::number(port) + link.mid(tail);
}

// Points both "sni" and "host" at the CDN name, and dials the given address or, when it is blank,
// the name itself. The link comes back unchanged if any check fails.
QString shareLinkForCdnEndpoint(const QString& link, const QString& cdnHost,
                                const QString& connectAddress) {
    const QString name = cdnHost.trimmed().toLower();
    if (!isValidHostName(name))
        return link;
    const QString address = connectAddress.trimmed();
    // Only the dialled address must be a public IPv4 address; a blank one is allowed and handled
    // when the link is assembled.
    if (!address.isEmpty() && !isPublicIpv4(address))
        return link;
    const auto parts = splitUri(link);
    if (!parts)
        return link;
    const UriParts& u = *parts;
    // The port must be written in the link, because its raw text is copied into the result; the
    // 443 default of parseShareLink does not apply here.
    if (u.scheme != QLatin1String("vless") || !u.hasAuthority || u.rawUserInfo.isEmpty() ||
        u.port <= 0)
        return link;

    QueryParams params = parseQuery(u.rawQuery);
    bool hasSni = false;
    bool hasHost = false;
    // Every occurrence is replaced, so no reader of duplicates can see the old front.
    for (auto& [key, value] : params) {
        // "peer" can stay as it is, since parseShareLink prefers "sni" and the result always has
        // one.
        if (key == QLatin1String("sni")) {
            value = name;
            hasSni = true;
        } else if (key == QLatin1String("host")) {
            value = name;
            hasHost = true;
        }
    }
    if (!hasSni)
        params.append({QStringLiteral("sni"), name});
    if (!hasHost)
        params.append({QStringLiteral("host"), name});
    QStringList query;
    // Values were decoded and are encoded again, so spelling may change while meaning does not:
    // "a+b" becomes "a%20b", and a bare name gains an "=".
    for (const auto& [key, value] : params)
        query << percentEncode(key) + QLatin1Char('=') + percentEncode(value);

    // User info, port and path go back in their raw form, so their escapes are not encoded a
    // second time.
    QString out = u.rawScheme + QStringLiteral("://") + u.rawUserInfo + QLatin1Char('@') +
                  (address.isEmpty() ? name : address) + QLatin1Char(':') + u.rawPort + u.rawPath +
                  QLatin1Char('?') + query.join(QLatin1Char('&'));
    if (u.hasFragment)
        out += QLatin1Char('#') + u.rawFragment;
    return out;
}

// Reads the host by position alone, without validating or decoding it. With no colon after the "@"
// the result is empty, even if a host is there.
QString hostOfShareLink(const QString& link) {
    const qsizetype at = link.indexOf(QLatin1Char('@'));
    if (at < 0)
        return {};
    const qsizetype colon = link.indexOf(QLatin1Char(':'), at + 1);
    if (colon < 0)
        return {};
    return link.mid(at + 1, colon - at - 1);
}

// An unset lookup gives an empty pool, and so does one that knows neither the node nor the
// fallback, so callers must expect an empty list.
QStringList resolveEntryPool(const QString& nodeId, const EntryLookup& entryIpsFor) {
    if (!entryIpsFor)
        return {};
    QStringList pool = entryIpsFor(nodeId);
    if (!pool.isEmpty())
        return pool;
    // A node without addresses of its own borrows those of this one. The comparison below avoids
    // asking twice when it is the node requested.
    const QString fallback = QStringLiteral("hk-1");
    if (nodeId != fallback)
        pool = entryIpsFor(fallback);
    return pool;
}

} // namespace velk
