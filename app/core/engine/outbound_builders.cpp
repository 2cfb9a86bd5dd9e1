/*
 * Turns a share link or a per-transport configuration block into a JSON outbound whose keys keep
 * the order in which they are inserted. The free functions work only on their arguments; the
 * OutboundBuilders methods also share one node, user id and digest, fixed at construction. A
 * block's server passes through entryFor, which may swap in another address, and its port through
 * portFor, before the credentials and TLS settings are added. A CDN dial can then be split in two:
 * muxHostFor finds the host, muxCarrier copies the primary into a carrier, and makeMuxInner
 * rewrites the primary to run inside it, in that order.
 */
#include "core/engine/outbound_builders.h"

#include <QCryptographicHash>

// Outbound types and keys ("hysteria2", "tuic", "shadowsocks", "reality", "xhttp") are the
// engine's own words, written as its document format spells them, not transport names.
namespace velk {

using Json = nlohmann::ordered_json;

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// Expects the raw digest, not its hex text: the 32 bytes of SHA-256 give a password of 64
// characters.
QString uuidPassword(const QByteArray& uuidDigest) {
    return hex(uuidDigest);
}

// The cut to 16 bytes comes before the encoding, so the key is 24 characters long including the
// "==" padding.
QString shadowsocksUserKey(const QByteArray& uuidDigest) {
    return QString::fromLatin1(uuidDigest.left(16).toBase64());
}

// Dials the link exactly as given: server, port and uuid come from the link, without the entry
// selection or the device uuid that the OutboundBuilders methods apply.
Json vlessOutbound(const ParsedShareLink& link, const QString& tag, bool tlsFragment) {
    const bool reality = link.hasRealitySecurity();
    Json out = Json::object();
    out["type"] = "vless";
    out["tag"] = utf8(tag);
    out["server"] = utf8(link.server);
    out["server_port"] = link.port;
    out["uuid"] = utf8(link.uuid);
    if (!link.flow.isEmpty())
        out["flow"] = utf8(link.flow);
    out["packet_encoding"] = "xudp";

    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = utf8(link.sni);
    // Fragmentation applies to ordinary TLS only; a Reality link ignores tlsFragment.
    if (!reality && tlsFragment) {
        tls["fragment"] = true;
        tls["fragment_fallback_delay"] = "500ms";
    }
    tls["utls"] = Json{{"enabled", true}, {"fingerprint", utf8(link.fingerprint)}};
    if (reality) {
        tls["reality"] = Json{{"enabled", true},
                              {"public_key", utf8(link.publicKey)},
                              {"short_id", utf8(link.shortId)}};
    }
    out["tls"] = std::move(tls);

    // Any other transport value leaves the "transport" key out, so VLESS then runs directly over
    // the TLS connection.
    if (link.transport == QLatin1String("ws")) {
        Json transport = Json::object();
        transport["type"] = "ws";
        if (!link.path.isEmpty())
            transport["path"] = utf8(link.path);
        // The Host header falls back to the TLS server name, so a link without its own host header
        // still names a site to the CDN.
        transport["headers"] =
            Json{{"Host", utf8(link.hostHeader.isEmpty() ? link.sni : link.hostHeader)}};
        out["transport"] = std::move(transport);
    }
    return out;
}

Json echObject(const QString& echConfig) {
    Json ech = Json::object();
    ech["enabled"] = true;
    ech["config"] =
        Json::array({"-----BEGIN ECH CONFIGS-----", utf8(echConfig), "-----END ECH CONFIGS-----"});
    return ech;
}

// Empty segments are dropped and the region is lower-cased before the lookup, so "/velk/DE/" finds
// the entry "de" and the map's keys must be lower case. The first segment and the tier word are
// compared with case. An empty result means no mux host: a foreign path, a wrong tier word or an
// unknown region.
QString muxHostFor(const QString& path, const QMap<QString, QString>& hostMap,
                   const QString& reservedTierWord) {
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty() || segments.first() != QLatin1String("velk"))
        return {};
    // With three or more segments the second must be the tier word, and an empty word turns this
    // form off. Segments after the third are ignored.
    if (segments.size() >= 3) {
        if (reservedTierWord.isEmpty() || segments.at(1) != reservedTierWord)
            return {};
        return hostMap.value(segments.at(2).toLower());
    }
    if (segments.size() == 2)
        return hostMap.value(segments.at(1).toLower());
    return {};
}

void setKey(Json& object, const char* key, Json value) {
    // ordered_json's operator[] replaces in place and appends new keys at the end.
    object[key] = std::move(value);
}

// Needs the primary before makeMuxInner: afterwards its TLS block is gone, and the copy would also
// inherit a "detour" naming the carrier's own tag.
Json muxCarrier(const Json& primary, const QString& muxUuid, const QString& muxHost) {
    Json tls = Json::object();
    if (const auto it = primary.find("tls"); it != primary.end() && it->is_object())
        tls = *it;
    setKey(tls, "server_name", utf8(muxHost));
    // An ECH configuration copied from the primary goes with the primary's server name, which has
    // just been replaced by muxHost.
    tls.erase("ech");

    Json carrier = primary;
    setKey(carrier, "tag", "cdn-mux");
    setKey(carrier, "uuid", utf8(muxUuid));
    setKey(carrier, "server", utf8(muxHost));
    setKey(carrier, "server_port", 443);
    setKey(carrier, "tls", std::move(tls));
    setKey(carrier, "transport",
           Json{{"type", "ws"}, {"path", "/velk"}, {"headers", Json{{"Host", utf8(muxHost)}}}});
    setKey(
        carrier, "multiplex",
        Json{{"enabled", true}, {"protocol", "smux"}, {"max_connections", 4}, {"padding", false}});
    // A VLESS flow does not combine with multiplexing, so the copied one is dropped; erasing an
    // absent key does nothing.
    carrier.erase("flow");
    return carrier;
}

void makeMuxInner(Json& primary) {
    setKey(primary, "server", "127.0.0.1");
    setKey(primary, "server_port", 8880);
    primary.erase("tls");
    setKey(primary, "transport",
           Json{{"type", "ws"},
                {"path", "/velk"},
                {"max_early_data", 2048},
                {"early_data_header_name", "Sec-WebSocket-Protocol"}});
    // Must equal the tag set in muxCarrier, since this name is what sends the primary through the
    // carrier. The loopback address above is therefore reached at the far end, not on this device.
    setKey(primary, "detour", "cdn-mux");
}

// Members initialise in their declaration order, so m_uuid must stay declared before m_digest,
// which hashes it. The options and lookups are held by reference and must outlive the builder,
// while the link is read only here.
OutboundBuilders::OutboundBuilders(const TunnelOptions& options, const EngineLookups& lookups,
                                   const ParsedShareLink& link)
    : m_options(options)
    , m_lookups(lookups)
    , m_node(lookups.nodeForEntryIp(link.server).value_or(QString()))
    , m_uuid(options.deviceUuid.isEmpty() ? link.uuid : options.deviceUuid)
    , m_digest(QCryptographicHash::hash(m_uuid.toUtf8(), QCryptographicHash::Sha256)) {}

QString OutboundBuilders::poolNodeFor(const QString& address) const {
    return m_lookups.nodeForEntryIp(address).value_or(m_node);
}

// The forced address wins only when it is set, the transport is the forced one and the lookups
// know a node for it. Otherwise the choice is keyed by deviceUuid itself, which may be empty, not
// by the fallback in m_uuid.
QString OutboundBuilders::entryFor(Transport transport, const QString& address) const {
    if (!m_options.dialEntryAddress.isEmpty() &&
        transportName(transport) == m_options.forcedTransport &&
        m_lookups.nodeForEntryIp(m_options.dialEntryAddress))
        return m_options.dialEntryAddress;
    return m_lookups.pickEndpoint(poolNodeFor(address), transportName(transport), address,
                                  m_options.deviceUuid);
}

// A reserved port below 1 counts as absent: with port 443 and reserved port 8443 a reserved-tier
// dial uses 8443, but with reserved port 0 it stays on 443.
int OutboundBuilders::portFor(int port, int reservedPort) const {
    return m_options.reservedTier && reservedPort >= 1 ? reservedPort : port;
}

Json OutboundBuilders::hy2Out(const Hysteria2Config& block, const QString& tag) const {
    // The per-user password applies when a device uuid exists or this transport is forced; in the
    // latter case the digest may come from the link's uuid. Other dials use the block's shared
    // password.
    const bool userPassword = !m_options.deviceUuid.isEmpty() ||
                              m_options.forcedTransport == transportName(Transport::Hysteria2);
    Json out = Json::object();
    out["type"] = "hysteria2";
    out["tag"] = utf8(tag);
    out["server"] = utf8(entryFor(Transport::Hysteria2, block.server));
    out["server_port"] = portFor(block.port, block.reservedPort);
    out["password"] = utf8(userPassword ? uuidPassword(m_digest) : block.password);
    if (!block.obfs.isEmpty())
        out["obfs"] = Json{{"type", "salamander"}, {"password", utf8(block.obfs)}};
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = utf8(block.sni);
    if (!block.certificate.isEmpty())
        tls["certificate"] = utf8(block.certificate);
    tls["insecure"] = block.certificate.isEmpty();
    tls["alpn"] = Json::array({"h3"});
    out["tls"] = std::move(tls);
    return out;
}

Json OutboundBuilders::tuicOut(const TuicConfig& block, const QString& tag) const {
    Json out = Json::object();
    out["type"] = "tuic";
    out["tag"] = utf8(tag);
    out["server"] = utf8(entryFor(Transport::Tuic, block.server));
    out["server_port"] = portFor(block.port, block.reservedPort);
    // The id and the password below both derive from m_uuid, so they always describe the same
    // user.
    out["uuid"] = utf8(m_uuid);
    out["password"] = utf8(uuidPassword(m_digest));
    out["congestion_control"] = "bbr";
    out["udp_relay_mode"] = "native";
    out["zero_rtt_handshake"] = false;
    out["heartbeat"] = "10s";
    out["tls"] = Json{{"enabled", true},
                      {"server_name", utf8(block.sni)},
                      {"alpn", Json::array({"h3"})},
                      {"certificate", utf8(block.certificate)},
                      {"insecure", false}};
    return out;
}

Json OutboundBuilders::ssOut(const ShadowsocksConfig& block, const QString& tag) const {
    Json out = Json::object();
    out["type"] = "shadowsocks";
    out["tag"] = utf8(tag);
    out["server"] = utf8(entryFor(Transport::Shadowsocks, block.server));
    out["server_port"] = portFor(block.port, block.reservedPort);
    out["method"] = utf8(block.method);
    // Shadowsocks 2022 multi-user form: the server's key, a colon, then the user's key.
    out["password"] = utf8(block.password + QLatin1Char(':') + shadowsocksUserKey(m_digest));
    return out;
}

Json OutboundBuilders::xhttpOut(const XhttpConfig& block, const QString& tag) const {
    Json out = Json::object();
    // XHTTP is a transport of a VLESS outbound here, so the type is "vless" and "xhttp" appears
    // only in the transport block.
    out["type"] = "vless";
    out["tag"] = utf8(tag);
    out["server"] = utf8(entryFor(Transport::Xhttp, block.server));
    out["server_port"] = portFor(block.port, block.reservedPort);
    out["uuid"] = utf8(m_uuid);
    out["packet_encoding"] = "xudp";
    out["tls"] = Json{{"enabled", true},
                      {"server_name", utf8(block.sni)},
                      {"alpn", Json::array({"h3"})},
                      {"certificate", utf8(block.certificate)},
                      {"insecure", false}};
    out["transport"] = Json{{"type", "xhttp"}, {"path", utf8(block.path)}};
    return out;
}

Json OutboundBuilders::webproxyOut(const WebproxyConfig& block, const QString& tag,
                                   int index) const {
    QString entry;
    if (!block.connectIps.isEmpty()) {
        const qsizetype count = block.connectIps.size();
        // Wraps any index into the list. C++ keeps the sign of the dividend, hence the correction
        // below: with three addresses, index 4 gives 1, and index -1 gives -1, then 2.
        qsizetype at = index % count;
        if (at < 0)
            at += count;
        entry = block.connectIps.at(at);
    }
    Json out = Json::object();
    out["type"] = "vless";
    out["tag"] = utf8(tag);
    // Without a connect address the server name itself is dialled and entryFor is skipped, so a
    // forced entry address has no effect. With one, entryFor may still replace the address picked
    // by index.
    out["server"] = utf8(entry.isEmpty() ? block.sni : entryFor(Transport::Webproxy, entry));
    out["server_port"] = portFor(block.port, block.reservedPort);
    out["uuid"] = utf8(m_uuid);
    out["packet_encoding"] = "xudp";
    out["tls"] = Json{{"enabled", true},
                      {"server_name", utf8(block.sni)},
                      {"utls", Json{{"enabled", true}, {"fingerprint", "chrome"}}}};
    out["transport"] = Json{
        {"type", "ws"}, {"path", utf8(block.path)}, {"headers", Json{{"Host", utf8(block.sni)}}}};
    return out;
}

} // namespace velk
