/*
 * Validates the per-transport parameter blocks of the configuration and turns them into structs.
 * Each fromJson reads its fields with defaults, rejects the whole block when a required one is
 * unusable, and otherwise fills in the optional ones. NodeTransports runs all five parsers over
 * one node's object, and the two builtin functions send the deployment's own blocks through the
 * same checks. Certificates take one shared path, from certificateField through plausiblePem to
 * the DER check.
 */
#include "core/model/transport_configs.h"

#include "core/deployment/deployment.h"
#include "core/model/address.h"
#include "core/model/config_predicates.h"
#include "core/model/json_values.h"
#include "core/model/transport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <limits>

namespace velk {

namespace {

// The range given to json::rounded, so that the result can be cast to int without overflow.
constexpr qint64 kIntMin = std::numeric_limits<int>::min();
constexpr qint64 kIntMax = std::numeric_limits<int>::max();
constexpr auto kBeginMarker = QLatin1String("-----BEGIN CERTIFICATE-----");
constexpr auto kEndMarker = QLatin1String("-----END CERTIFICATE-----");
// Limits how much text is searched and decoded for one certificate.
constexpr qsizetype kMaxPemLength = 65536;
constexpr qsizetype kMaxConnectIps = 16;

// "port"-like values: rounded, held in an int.
std::optional<int> roundedInt(const QJsonValue& value) {
    // No port range is applied here; callers that need 1..65535 ask isPort themselves.
    const auto v = json::rounded(value, kIntMin, kIntMax);
    if (!v)
        return std::nullopt;
    return static_cast<int>(*v);
}

bool isPort(int port) {
    return port >= 1 && port <= 65535;
}

// "cert", else "certificate" (read only when "cert" is absent or null).
QString certificateField(const QJsonObject& o) {
    const QJsonValue cert = o.value(QLatin1String("cert"));
    // The choice is made before validation: a "cert" that is present but fails the PEM check gives
    // "", and "certificate" is not tried.
    const QJsonValue chosen =
        (cert.isUndefined() || cert.isNull()) ? o.value(QLatin1String("certificate")) : cert;
    return Hysteria2Config::plausiblePem(json::string(chosen).value_or(QString()));
}

QString sniField(const QJsonObject& o, const QString& fallback) {
    return json::string(o.value(QLatin1String("sni"))).value_or(fallback);
}

// "ws" becomes "/ws", and an empty path becomes "/".
QString withLeadingSlash(const QString& path) {
    return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
}

// Exactly one DER element: tag 0x30, then a short or long (1..4 bytes) length that covers
// the rest of the bytes exactly.
bool isSingleDerSequence(const QByteArray& der) {
    const qint64 size = der.size();
    if (size < 4 || static_cast<quint8>(der[0]) != 0x30)
        return false;
    const quint8 first = static_cast<quint8>(der[1]);
    // In the short form the second byte is the length itself: 30 05 announces 5 bytes after a
    // 2-byte header, so the total must be 7.
    qint64 header = 2;
    qint64 length = first;
    if (first >= 0x80) {
        // In the long form the low seven bits count the length bytes. Zero would be the indefinite
        // form, which DER does not allow, and the limit of four keeps the length well inside
        // qint64.
        const int count = first & 0x7F;
        if (count < 1 || count > 4)
            return false;
        header = count + 2;
        // Must come before the loop, which reads up to der[header - 1]: four length bytes need a
        // header of 6, while only 4 bytes are certain so far.
        if (size < header)
            return false;
        length = 0;
        // Big-endian: for 30 82 01 0A the header is 4 and the length 0x010A = 266, so only a total
        // of 270 bytes passes the comparison below.
        for (int i = 0; i < count; ++i)
            length = (length << 8) | static_cast<quint8>(der[2 + i]);
    }
    return header + length == size;
}

} // namespace

int reservedPortFrom(const QJsonValue& value) {
    const auto port = roundedInt(value);
    return port && isPort(*port) ? *port : 0;
}

// Only the outer frame of the first certificate is checked, not its fields. The whole trimmed text
// is returned, so anything after the first end marker stays in it.
QString Hysteria2Config::plausiblePem(const QString& text) {
    const QString pem = text.trimmed();
    if (pem.isEmpty() || pem.size() > kMaxPemLength)
        return {};
    if (!pem.startsWith(kBeginMarker) || !pem.contains(kEndMarker))
        return {};
    // The end marker is looked for after the begin marker: the two may share their dashes.
    const qsizetype end = pem.indexOf(kEndMarker, kBeginMarker.size());
    // Reached when the only end marker overlaps the begin marker, as in "-----BEGIN
    // CERTIFICATE-----END CERTIFICATE-----": contains finds it at 22, but the search starts at 27.
    if (end < 0)
        return {};
    QString body = pem.mid(kBeginMarker.size(), end - kBeginMarker.size());
    // Line breaks are removed before decoding, so the width at which the body is wrapped does not
    // matter.
    body.removeIf([](QChar c) { return c.isSpace(); });
    if (body.isEmpty())
        return {};
    const auto der = strictBase64(body);
    if (!der || !isSingleDerSequence(*der))
        return {};
    return pem;
}

std::optional<Hysteria2Config> Hysteria2Config::fromJson(const QJsonValue& value,
                                                         const QString& defaultSni) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    Hysteria2Config c;
    c.server = json::string(o.value(QLatin1String("server"))).value_or(QString());
    c.password = json::string(o.value(QLatin1String("password"))).value_or(QString());
    // Server and password are the required fields here. A missing or rejected certificate leaves
    // an empty string and keeps the block, unlike in the TUIC and XHTTP parsers.
    if (c.server.isEmpty() || c.password.isEmpty())
        return std::nullopt;
    c.port = roundedInt(o.value(QLatin1String("port"))).value_or(443);
    c.reservedPort = reservedPortFrom(o.value(QLatin1String("premium_port")));
    c.obfs = json::string(o.value(QLatin1String("obfs"))).value_or(QString());
    c.sni = sniField(o, defaultSni);
    c.certificate = certificateField(o);
    return c;
}

std::optional<TuicConfig> TuicConfig::fromJson(const QJsonValue& value, const QString& defaultSni) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    TuicConfig c;
    c.server = json::string(o.value(QLatin1String("server"))).value_or(QString());
    c.certificate = certificateField(o);
    // The default applies before the range check: a missing port passes as 8446, while an explicit
    // 0 or 70000 rejects the block.
    c.port = roundedInt(o.value(QLatin1String("port"))).value_or(8446);
    if (c.server.isEmpty() || c.certificate.isEmpty() || !isPort(c.port))
        return std::nullopt;
    // An unusable reserved port only reads as 0; it does not cost the block.
    c.reservedPort = reservedPortFrom(o.value(QLatin1String("premium_port")));
    c.sni = sniField(o, defaultSni);
    return c;
}

std::optional<XhttpConfig> XhttpConfig::fromJson(const QJsonValue& value,
                                                 const QString& defaultSni) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    XhttpConfig c;
    c.server = json::string(o.value(QLatin1String("server"))).value_or(QString());
    // An empty result covers a missing certificate as well as one that failed the PEM check, and
    // either rejects the block below.
    c.certificate = certificateField(o);
    c.port = roundedInt(o.value(QLatin1String("port"))).value_or(8448);
    if (c.server.isEmpty() || c.certificate.isEmpty() || !isPort(c.port))
        return std::nullopt;
    c.reservedPort = reservedPortFrom(o.value(QLatin1String("premium_port")));
    // The fallback is the member's initial "/xh", which already has its slash.
    c.path = withLeadingSlash(json::string(o.value(QLatin1String("path"))).value_or(c.path));
    c.sni = sniField(o, defaultSni);
    return c;
}

std::optional<ShadowsocksConfig> ShadowsocksConfig::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    ShadowsocksConfig c;
    c.server = json::string(o.value(QLatin1String("server"))).value_or(QString()).trimmed();
    // Kept optional because this block has no default port: a missing one rejects it.
    const auto port = roundedInt(o.value(QLatin1String("port")));
    c.method = json::string(o.value(QLatin1String("method"))).value_or(QString()).trimmed();
    c.password = json::string(o.value(QLatin1String("password"))).value_or(QString());
    if (c.server.isEmpty() || !port || !isPort(*port) || c.method != QLatin1String(kMethod))
        return std::nullopt;
    // Decoded only to check the key size, 16 bytes for AES-128; the struct keeps the Base64 text.
    const auto key = strictBase64(c.password);
    if (!key || key->size() != 16)
        return std::nullopt;
    c.port = *port;
    c.reservedPort = reservedPortFrom(o.value(QLatin1String("premium_port")));
    return c;
}

std::optional<WebproxyConfig> WebproxyConfig::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    WebproxyConfig c;
    // There is no default name for this block, so it must carry its own, and the check below wants
    // a dot in it: "localhost" is refused.
    c.sni = json::string(o.value(QLatin1String("sni"))).value_or(QString()).trimmed().toLower();
    c.port = roundedInt(o.value(QLatin1String("port"))).value_or(8443);
    if (c.sni.isEmpty() || !c.sni.contains(QLatin1Char('.')) || !isPort(c.port))
        return std::nullopt;
    c.reservedPort = reservedPortFrom(o.value(QLatin1String("premium_port")));
    c.path = withLeadingSlash(json::string(o.value(QLatin1String("path"))).value_or(c.path));
    for (const QJsonValue& element : o.value(QLatin1String("connect_ips")).toArray()) {
        // Tested before each element, so an array of any length yields at most 16 distinct
        // addresses.
        if (c.connectIps.size() >= kMaxConnectIps)
            break;
        const QString ip = json::string(element).value_or(QString()).trimmed();
        if (isPublicIpv4(ip) && !c.connectIps.contains(ip))
            c.connectIps << ip;
    }
    return c;
}

std::optional<NodeTransports> NodeTransports::fromJson(const QJsonValue& value,
                                                       const QString& defaultSni) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    NodeTransports t;
    // Each block stands alone: a broken "tuic" leaves its own field empty and the others intact.
    // The keys come from transportName, so they match the names used elsewhere.
    t.shadowsocks = ShadowsocksConfig::fromJson(o.value(transportName(Transport::Shadowsocks)));
    t.hysteria2 =
        Hysteria2Config::fromJson(o.value(transportName(Transport::Hysteria2)), defaultSni);
    t.tuic = TuicConfig::fromJson(o.value(transportName(Transport::Tuic)), defaultSni);
    t.xhttp = XhttpConfig::fromJson(o.value(transportName(Transport::Xhttp)), defaultSni);
    t.webproxy = WebproxyConfig::fromJson(o.value(transportName(Transport::Webproxy)));
    // A node whose blocks all failed is reported like one that is no object, so callers never
    // receive an empty set.
    if (!t.hasAny())
        return std::nullopt;
    return t;
}

std::optional<WebproxyConfig> builtinWebproxy(const Deployment& deployment) {
    // An absent key gives an undefined value, which fromJson turns into nothing.
    return WebproxyConfig::fromJson(deployment.json().value(QStringLiteral("builtin_webproxy")));
}

std::optional<ShadowsocksConfig> builtinShadowsocks(const Deployment& deployment) {
    return ShadowsocksConfig::fromJson(
        deployment.json().value(QStringLiteral("builtin_shadowsocks")));
}

} // namespace velk
