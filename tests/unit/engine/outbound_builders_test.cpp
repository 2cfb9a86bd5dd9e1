/*
 * Pins the JSON that the inbound and outbound builders emit, together with the address checks and
 * derived credentials that feed it. A typical builder test takes its lookups from hk1World(),
 * fills a TunnelOptions, constructs OutboundBuilders from both plus a parsed link, then calls one
 * method per transport. Json is the ordered variant, so a key in another place fails a test just
 * as a wrong value does. Options are set before a builder is constructed, and a changed option
 * gets a new builder.
 */
#include "core/engine/tunnel_config.h"
#include "engine_test_support.h"

#include <QCryptographicHash>

namespace velk::test {
namespace {

using Json = nlohmann::ordered_json;

// Relies on ordered_json iterating in insertion order, so the result is the order in which the
// builder wrote its keys. It looks at one level only, which is why nested objects such as "tls"
// are passed in separately.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

using Keys = std::vector<std::string>;

// The three predicates are checked independently on the same text. "dns.google" fails both address
// checks and is still usable, while "example" fails all three.
TEST(TunnelOptions, UsableDnsHostIsAnIpv4OrIpv6AddressOrAHostName) {
    struct Case {
        const char* text;
        bool ipv4;
        bool ipv6;
        // Holds in each row where ipv4 or ipv6 holds, and in two host name rows besides.
        bool usable;
    } const cases[] = {
        {"1.2.3.4", true, false, true},
        {"255.255.255.255", true, false, true},
        {"256.1.1.1", false, false, false},
        {"1.2.3", false, false, false},
        {"1.2.3.4.5", false, false, false},
        {"1..3.4", false, false, false},
        {"1.2.3.0004", false, false, false},
        {"010.001.002.003", true, false, true}, // leading zeros read as decimal
        {"2001:db8::1", false, true, true},
        {"[2001:db8::1]", false, true, true},
        {"::", false, true, true},
        {"1::2::3", false, false, false},
        {"2001:db8::12345", false, false, false},
        {"2001:db8::g", false, false, false},
        {"dns.google", false, false, true},
        {"Dns.Example.ORG", false, false, true},
        {"-bad.example", false, false, false},
        {"example", false, false, false},
        {"host.c0m", false, false, false},
        {"  ", false, false, false},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(isIpv4(text), c.ipv4) << c.text;
        EXPECT_EQ(isIpv6(text), c.ipv6) << c.text;
        EXPECT_EQ(isUsableDnsHost(text), c.usable) << c.text;
    }
    // 126 times "a." gives 252 characters and "ab" makes it 254, one more than the 253 that a DNS
    // name can have in text form.
    const QString longName = QString(QStringLiteral("a.")).repeated(126) + QStringLiteral("ab");
    EXPECT_EQ(longName.size(), 254);
    EXPECT_FALSE(isUsableDnsHost(longName));
    // Dropping the first "a." leaves 252 characters of the same shape, so length alone explains
    // the refusal above.
    EXPECT_TRUE(isUsableDnsHost(longName.mid(2)));
}

// With no custom setting there is no host. An https URL gives its host without scheme, port and
// path, in lower case, and anything else tried here gives nullopt rather than a partial result.
TEST(TunnelOptions, DnsHostOfTheCustomSetting) {
    TunnelOptions options;
    EXPECT_EQ(options.singBoxDnsHost(), std::nullopt);
    options.customDns = QStringLiteral("https://Dns.Example.org:8443/dns-query");
    EXPECT_EQ(options.singBoxDnsHost(), QStringLiteral("dns.example.org"));
    options.customDns = QStringLiteral("https://bad_host/dns-query");
    EXPECT_EQ(options.singBoxDnsHost(), std::nullopt);
    // The host is the same one that was accepted above, so it is the scheme that rules this
    // setting out.
    options.customDns = QStringLiteral("tls://dns.example.org");
    EXPECT_EQ(options.singBoxDnsHost(), std::nullopt);
}

// The dump is compared as a whole, which fixes the key order, the values and the absence of
// further keys in one step.
TEST(TunnelConfig, TunInboundClampsTheMtuAndKeepsItsKeyOrder) {
    EXPECT_EQ(TunnelConfig().mtu(), 1280);
    // One above the limit is cut to the limit and does not fall back to the default of 1280.
    EXPECT_EQ(TunnelConfig(9001).mtu(), 9000);
    EXPECT_EQ(TunnelConfig(1400).toSingBoxInbound().dump(),
              R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"mtu":1400,)"
              R"("auto_route":true,"strict_route":true,"stack":"gvisor"})");
}

// Both credentials come from the same 32-byte SHA-256 digest. The password is 64 hex digits, the
// whole digest, while the Shadowsocks key is 24 base64 characters with two padding signs, which
// hold 16 bytes.
TEST(OutboundBuilders, CredentialsDeriveFromTheUuidDigest) {
    const QByteArray digest =
        QCryptographicHash::hash(kDeviceUuid.toUtf8(), QCryptographicHash::Sha256);
    EXPECT_EQ(uuidPassword(digest),
              "b06fb768bfe5a4f317d7febc696ac6244a5ed6ca634ca69d0db16775324cacb5");
    EXPECT_EQ(shadowsocksUserKey(digest), "sG+3aL/lpPMX1/68aWrGJA==");
    // The length must be given because the data starts with a zero byte, where a plain C string
    // would end. Each byte keeps its leading zero, so 0x0f becomes "0f".
    EXPECT_EQ(hex(QByteArray("\x00\x0f\xa0", 3)), "000fa0");
}

// The last argument is true, which gives the CDN link in the next test its fragment keys, yet a
// reality link gets none.
TEST(OutboundBuilders, RealityLinkHasUtlsAndRealityButNoFragmentOrTransport) {
    const Json out = vlessOutbound(realityLink(kEntryA), QStringLiteral("proxy"), true);
    EXPECT_EQ(keysOf(out), (Keys{"type", "tag", "server", "server_port", "uuid", "flow",
                                 "packet_encoding", "tls"}));
    EXPECT_EQ(keysOf(out.at("tls")), (Keys{"enabled", "server_name", "utls", "reality"}));
}

TEST(OutboundBuilders, CdnLinkFragmentComesBeforeUtlsAndHostFallsBackToSni) {
    // The empty path matters below: the transport object then has no "path" key at all.
    ParsedShareLink link = cdnLink(QString(), QStringLiteral("chrome"));
    // Without a host header the Host of the WebSocket transport has to come from the link's server
    // name.
    link.hostHeader.clear();
    link.flow = QStringLiteral("xtls-rprx-vision");
    const Json out = vlessOutbound(link, QStringLiteral("proxy"), true);
    EXPECT_EQ(keysOf(out.at("tls")),
              (Keys{"enabled", "server_name", "fragment", "fragment_fallback_delay", "utls"}));
    EXPECT_EQ(out.at("transport").dump(),
              R"({"type":"ws","headers":{"Host":"cdn.velkvpn-cdn.com"}})");
    EXPECT_EQ(out.at("flow"), "xtls-rprx-vision");

    // TLS stays on for security "none"; other transports are plain TCP.
    link.security = QStringLiteral("none");
    link.transport = QStringLiteral("grpc");
    // With false as the last argument the fragment keys are gone although TLS is still enabled.
    const Json plain = vlessOutbound(link, QStringLiteral("x"), false);
    EXPECT_EQ(plain.at("tls").at("enabled"), true);
    EXPECT_FALSE(plain.contains("transport"));
    EXPECT_FALSE(plain.at("tls").contains("fragment"));
}

// The insecure flag follows the certificate in the block: false when there is one to check
// against, true when there is none. The key itself is written in both cases.
TEST(OutboundBuilders, Hysteria2CertificateDecidesInsecure) {
    FakeEngineLookups world = hk1World();
    TunnelOptions options;
    options.deviceUuid = kDeviceUuid;
    const OutboundBuilders b(options, world, realityLink(kEntryA));
    Hysteria2Config block = hysteria2Block();
    const Json pinned = b.hy2Out(block, QStringLiteral("proxy"));
    EXPECT_EQ(keysOf(pinned),
              (Keys{"type", "tag", "server", "server_port", "password", "obfs", "tls"}));
    // Here alpn comes last, whereas the TUIC outbound writes it before the certificate, so the two
    // orders cannot share one expectation.
    EXPECT_EQ(keysOf(pinned.at("tls")),
              (Keys{"enabled", "server_name", "certificate", "insecure", "alpn"}));
    EXPECT_EQ(pinned.at("tls").at("insecure"), false);
    EXPECT_EQ(pinned.at("obfs").dump(),
              R"({"type":"salamander","password":"salamander-obfs-key"})");

    // An empty certificate and an empty obfs each remove their key instead of writing an empty
    // string.
    block.certificate.clear();
    block.obfs.clear();
    const Json open = b.hy2Out(block, QStringLiteral("proxy"));
    EXPECT_EQ(open.at("tls").dump(), R"({"enabled":true,"server_name":"edge.velkvpn.net",)"
                                     R"("insecure":true,"alpn":["h3"]})");
    EXPECT_FALSE(open.contains("obfs"));
}

// Three sources are tried in turn: the node's own password by default, the digest of the link's
// UUID when hysteria2 is forced, and the digest of the device UUID when one is set.
TEST(OutboundBuilders, Hysteria2PasswordIsTheNodesUnlessForcedOrADeviceUser) {
    FakeEngineLookups world = hk1World();
    const QString linkPassword =
        uuidPassword(QCryptographicHash::hash(kLinkUuid.toUtf8(), QCryptographicHash::Sha256));
    TunnelOptions options;
    {
        const OutboundBuilders b(options, world, realityLink(kEntryA));
        EXPECT_EQ(b.hy2Out(hysteria2Block(), "p").at("password"), "node-password-hy2");
    }
    options.forcedTransport = QStringLiteral("hysteria2");
    {
        const OutboundBuilders b(options, world, realityLink(kEntryA));
        EXPECT_EQ(b.hy2Out(hysteria2Block(), "p").at("password"), utf8(linkPassword));
    }
    // Cleared so that the device UUID alone explains the last password.
    options.forcedTransport.clear();
    options.deviceUuid = kDeviceUuid;
    {
        const OutboundBuilders b(options, world, realityLink(kEntryA));
        EXPECT_EQ(b.hy2Out(hysteria2Block(), "p").at("password"),
                  "b06fb768bfe5a4f317d7febc696ac6244a5ed6ca634ca69d0db16775324cacb5");
    }
}

// The reserved port needs both conditions. A reserved port of 0 means there is none, so {true, 0}
// still dials 8443, and only {true, 443} gives 443.
TEST(OutboundBuilders, ReservedPortOnlyOnAReservedTierDialThatHasOne) {
    struct Case {
        bool reservedTier;
        int reservedPort;
        int expected;
    } const cases[] = {{false, 0, 8443}, {false, 443, 8443}, {true, 0, 8443}, {true, 443, 443}};
    FakeEngineLookups world = hk1World();
    for (const Case& c : cases) {
        TunnelOptions options;
        options.deviceUuid = kDeviceUuid;
        options.reservedTier = c.reservedTier;
        const OutboundBuilders b(options, world, realityLink(kEntryA));
        Hysteria2Config hy2 = hysteria2Block();
        hy2.reservedPort = c.reservedPort;
        TuicConfig tuic = tuicBlock();
        // TUIC, XHTTP and Shadowsocks get 8443 by hand so that one expected column serves all five
        // transports.
        tuic.port = 8443;
        tuic.reservedPort = c.reservedPort;
        XhttpConfig xhttp = xhttpBlock();
        xhttp.port = 8443;
        xhttp.reservedPort = c.reservedPort;
        ShadowsocksConfig ss = shadowsocksBlock();
        ss.port = 8443;
        ss.reservedPort = c.reservedPort;
        WebproxyConfig web = webproxyBlock();
        web.reservedPort = c.reservedPort;
        // Each of the four rows checks five outbounds, and the message names the type because the
        // loop itself does not tell which one failed.
        for (const Json& out : {b.hy2Out(hy2, "t"), b.tuicOut(tuic, "t"), b.xhttpOut(xhttp, "t"),
                                b.ssOut(ss, "t"), b.webproxyOut(web, "t")})
            EXPECT_EQ(out.at("server_port"), c.expected)
                << out.at("type") << " tier=" << c.reservedTier << " reserved=" << c.reservedPort;
    }
}

// Unlike the reality link's outbound, these take their identity from the device: kDeviceUuid is
// the TUIC uuid, and its digest gives the Shadowsocks user key.
TEST(OutboundBuilders, TransportOutboundsKeepTheEnginesKeyOrder) {
    FakeEngineLookups world = hk1World();
    TunnelOptions options;
    options.deviceUuid = kDeviceUuid;
    const OutboundBuilders b(options, world, realityLink(kEntryA));
    const Json tuic = b.tuicOut(tuicBlock(), "proxy-tuic");
    EXPECT_EQ(keysOf(tuic), (Keys{"type", "tag", "server", "server_port", "uuid", "password",
                                  "congestion_control", "udp_relay_mode", "zero_rtt_handshake",
                                  "heartbeat", "tls"}));
    EXPECT_EQ(tuic.at("uuid"), utf8(kDeviceUuid));
    EXPECT_EQ(keysOf(tuic.at("tls")),
              (Keys{"enabled", "server_name", "alpn", "certificate", "insecure"}));

    const Json ss = b.ssOut(shadowsocksBlock(), "proxy-ss");
    EXPECT_EQ(keysOf(ss), (Keys{"type", "tag", "server", "server_port", "method", "password"}));
    // Two keys joined by a colon. The second is the one the digest test derives for kDeviceUuid.
    EXPECT_EQ(ss.at("password"), "gLHZD4Lty/ANqGQbsbB3yA==:sG+3aL/lpPMX1/68aWrGJA==");

    const Json xhttp = b.xhttpOut(xhttpBlock(), "proxy-xhttp");
    EXPECT_EQ(keysOf(xhttp), (Keys{"type", "tag", "server", "server_port", "uuid",
                                   "packet_encoding", "tls", "transport"}));
    EXPECT_EQ(xhttp.at("transport").dump(), R"({"type":"xhttp","path":"/xh"})");

    const Json web = b.webproxyOut(webproxyBlock(), "proxy-webproxy");
    EXPECT_EQ(web.at("tls").dump(), R"({"enabled":true,"server_name":"live.velkvpn-cdn.com",)"
                                    R"("utls":{"enabled":true,"fingerprint":"chrome"}})");
    EXPECT_EQ(web.at("transport").dump(), R"({"type":"ws","path":"/live/stream",)"
                                          R"("headers":{"Host":"live.velkvpn-cdn.com"}})");
}

// Two rules compete for the server address: the node's endpoint order comes first, and the connect
// address at the given index is used when that order is empty.
TEST(OutboundBuilders, WebproxyEntryIsTheConnectAddressAtTheIndex) {
    FakeEngineLookups world = hk1World();
    TunnelOptions options;
    WebproxyConfig web = webproxyBlock();
    // The connect address still goes through the node's endpoint order.
    EXPECT_EQ(
        OutboundBuilders(options, world, realityLink(kEntryA)).webproxyOut(web, "t").at("server"),
        utf8(kEntryA));
    // An empty order for this node and transport takes the override away, so the following checks
    // see the connect addresses themselves.
    world.orders.insert({QStringLiteral("hk-1"), QStringLiteral("webproxy")}, {});
    const OutboundBuilders b(options, world, realityLink(kEntryA));
    EXPECT_EQ(b.webproxyOut(web, "t").at("server"), "104.21.61.203");
    EXPECT_EQ(b.webproxyOut(web, "t", 1).at("server"), "172.67.140.92");
    // An index outside the list still yields an address. Both 3 and -1 land on the one at index 1,
    // as wrapping over two addresses does, while clamping would turn -1 into index 0.
    EXPECT_EQ(b.webproxyOut(web, "t", 3).at("server"), "172.67.140.92");
    EXPECT_EQ(b.webproxyOut(web, "t", -1).at("server"), "172.67.140.92");
    // The block is passed on each call, so the same builder sees the emptied list and falls back
    // to the host name.
    web.connectIps.clear();
    EXPECT_EQ(b.webproxyOut(web, "t").at("server"), "live.velkvpn-cdn.com");
}

TEST(OutboundBuilders, EntryForPrefersTheForcedDialsKnownAddress) {
    FakeEngineLookups world = hk1World();
    TunnelOptions options;
    options.forcedTransport = QStringLiteral("tuic");
    options.dialEntryAddress = kEntryC;
    const OutboundBuilders b(options, world, realityLink(kEntryA));
    EXPECT_EQ(b.entryFor(Transport::Tuic, kEntryA), kEntryC);
    // Other transports take the first address of their order.
    EXPECT_EQ(b.entryFor(Transport::Hysteria2, kEntryA), kEntryB);
    // An address outside every node is not trusted as the forced entry.
    options.dialEntryAddress = QStringLiteral("203.0.113.9");
    const OutboundBuilders outside(options, world, realityLink(kEntryA));
    // The argument is only a fallback: kEntryC is passed in, but the first address of the TUIC
    // order is returned.
    EXPECT_EQ(outside.entryFor(Transport::Tuic, kEntryC), kEntryA);
    // No order for the pool node: the given address.
    EXPECT_EQ(outside.entryFor(Transport::Tuic, QStringLiteral("198.51.100.7")), kEntryA);
    // With empty lookups no node is found, so the given address comes back unchanged and node() is
    // empty.
    FakeEngineLookups empty;
    const OutboundBuilders none(options, empty, realityLink(kEntryA));
    EXPECT_EQ(none.entryFor(Transport::Tuic, QStringLiteral("198.51.100.7")), "198.51.100.7");
    EXPECT_EQ(none.node(), "");
}

// The path is split at slashes with empty parts ignored. The part after "velk" is the region,
// unless it equals the reserved word, in which case the next part is. "/velk/premium/AB/x" thus
// looks up "ab", and "/velk/other/ab/x" looks up "other" and finds nothing.
TEST(OutboundBuilders, MuxHostNeedsAVelkPathWithAKnownRegion) {
    const QMap<QString, QString> hosts{{QStringLiteral("ab"), QStringLiteral("ab.mux.example")}};
    const QString reserved = QStringLiteral("premium");
    struct Case {
        const char* path;
        const char* host;
    } const cases[] = {
        {"/velk/ab", "ab.mux.example"},
        {"/velk/AB/", "ab.mux.example"},
        {"/velk/premium/AB/x", "ab.mux.example"},
        {"//velk//premium//ab", "ab.mux.example"},
        {"/velk/other/ab/x", ""},
        {"/velk/standard/ab", ""},
        {"/velk", ""},
        {"/x/ab", ""},
        {"/velk/cd", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(muxHostFor(QString::fromLatin1(c.path), hosts, reserved), c.host) << c.path;
}

TEST(OutboundBuilders, MuxCarrierTakesTheTlsAndTheInnerGoesToLoopback) {
    ParsedShareLink link = cdnLink(QStringLiteral("/velk/hk"), QStringLiteral("chrome"));
    link.flow = QStringLiteral("xtls-rprx-vision");
    Json primary = vlessOutbound(link, QStringLiteral("proxy"), true);
    primary["tls"]["ech"] = echObject(kEch);
    // Must run before makeMuxInner(), which removes the TLS object that the carrier copies from.
    // The copy gets the mux host as its server name and leaves out the ECH added above, and the
    // flow is left out too.
    const Json carrier = muxCarrier(primary, kMuxUuid, QStringLiteral("hk.mux.example"));
    EXPECT_EQ(keysOf(carrier), (Keys{"type", "tag", "server", "server_port", "uuid",
                                     "packet_encoding", "tls", "transport", "multiplex"}));
    EXPECT_EQ(carrier.at("tag"), "cdn-mux");
    EXPECT_EQ(carrier.at("server_port"), 443);
    EXPECT_EQ(
        carrier.at("tls").dump(),
        R"({"enabled":true,"server_name":"hk.mux.example","fragment":true,)"
        R"("fragment_fallback_delay":"500ms","utls":{"enabled":true,"fingerprint":"chrome"}})");
    EXPECT_EQ(carrier.at("transport").dump(),
              R"({"type":"ws","path":"/velk","headers":{"Host":"hk.mux.example"}})");

    // Changes the outbound in place: TLS goes, the server becomes a loopback address and detour
    // names the carrier's tag. The two tags must agree or the inner connection has no carrier.
    makeMuxInner(primary);
    EXPECT_EQ(keysOf(primary), (Keys{"type", "tag", "server", "server_port", "uuid", "flow",
                                     "packet_encoding", "transport", "detour"}));
    EXPECT_EQ(primary.at("server"), "127.0.0.1");
    EXPECT_EQ(primary.at("server_port"), 8880);
    EXPECT_EQ(primary.at("detour"), "cdn-mux");
}

} // namespace
} // namespace velk::test
