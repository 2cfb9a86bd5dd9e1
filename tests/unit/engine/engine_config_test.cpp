/*
 * Checks the JSON document that EngineBuild::build makes from a link plus options, inputs, lookups
 * and bypass domains. Tests fill those fields first, then build, then judge the document and often
 * the messages and trace left on the same EngineBuild. Golden tests compare the whole document
 * with a stored file and pass it to serviceAccepts; the later ones check single rules, many
 * through a table with a fresh EngineBuild per row so that no state carries over.
 */
#include "engine_test_support.h"

#include <gmock/gmock.h>

namespace velk::test {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Keeps document order, which callers rely on when they check that "direct" comes last. at()
// throws on an outbound without a tag, so a malformed entry fails the test instead of being
// skipped.
QStringList tagsOf(const Json& document) {
    QStringList tags;
    for (const Json& outbound : document.at("outbounds"))
        tags << QString::fromStdString(outbound.at("tag").get<std::string>());
    return tags;
}

// Returns the first match as a pointer into document, or null if no outbound has the tag. The
// document must outlive the pointer, so keep the build result in a named variable.
const Json* outboundTagged(const Json& document, const char* tag) {
    for (const Json& outbound : document.at("outbounds"))
        if (outbound.at("tag") == tag)
            return &outbound;
    return nullptr;
}

// Matches on network and port alone, not on the action. value() supplies a default for an absent
// key, so the sniff rule, which has neither, is passed over where at() would throw.
bool hasUdp443Reject(const Json& document) {
    for (const Json& rule : document.at("route").at("rules"))
        if (rule.value("network", "") == "udp" && rule.value("port", 0) == 443)
            return true;
    return false;
}

// --- Golden documents -------------------------------------------------------------------

TEST(EngineConfig, GoldenRealityGroupOfThreeInAssignmentOrder) {
    EngineBuild b;
    b.options.deviceUuid = kDeviceUuid;
    b.inputs.failoverLinks = {realityLink(kEntryB), realityLink(kEntryC)};
    const Json doc = b.build(realityLink(kEntryA));
    EXPECT_TRUE(matchesGolden(doc, "engine_reality_group.json"));
    EXPECT_TRUE(serviceAccepts(doc));
    // The built link becomes proxy-0 and the failover links follow in the order given, so one link
    // plus two gives pool=3 and members=3/8.
    EXPECT_THAT(b.messages(), ElementsAre("endpoints: node=hk-1 pool=3 members=3/8 "
                                          "proxy-0@43.198.27.15:443 proxy-1@43.200.14.9:443 "
                                          "proxy-2@43.199.102.88:443"));
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("reality"));
}

TEST(EngineConfig, GoldenCdnLinkWithEchAndFragment) {
    EngineBuild b;
    b.options.deviceUuid = kDeviceUuid;
    b.inputs.echConfig = kEch;
    b.inputs.tlsFragment = true;
    b.inputs.tunnelMtu = 1400;
    const Json doc =
        b.build(cdnLink(QStringLiteral("/velk/standard/hk"), QStringLiteral("firefox")));
    EXPECT_TRUE(matchesGolden(doc, "engine_cdn_ech_fragment.json"));
    EXPECT_TRUE(serviceAccepts(doc));
    EXPECT_THAT(b.messages(), ElementsAre("endpoints: node=- pool=0 members=1/8 "
                                          "proxy-0@104.21.48.17:443"));
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("cdn"));
}

TEST(EngineConfig, GoldenCdnMuxCarriesTheInnerSession) {
    EngineBuild b;
    b.options.deviceUuid = kDeviceUuid;
    b.inputs.echConfig = kEch;
    b.inputs.cdnMux = true;
    b.inputs.muxUuid = kMuxUuid;
    b.inputs.muxHosts = {{QStringLiteral("hk"), QStringLiteral("hk.mux.velkvpn-cdn.com")}};
    // Group failover and a cdnGroupLink are both set, so the empty message list below shows that
    // the mux dial overrides them, not that no group was requested.
    b.inputs.groupFailover = true;
    b.options.cdnGroupLink = QStringLiteral("vless://") + kLinkUuid +
                             QStringLiteral("@104.21.61.203:443?security=tls&type=ws&sni=") +
                             kCdnHost + QStringLiteral("&path=%2Fvelk");
    const Json doc = b.build(cdnLink(QStringLiteral("/velk/premium/hk"), QStringLiteral("chrome")));
    EXPECT_TRUE(matchesGolden(doc, "engine_cdn_mux.json"));
    EXPECT_TRUE(serviceAccepts(doc));
    // A mux dial never gets a group, so no group lines.
    EXPECT_TRUE(b.messages().isEmpty());
}

TEST(EngineConfig, GoldenPinnedHysteria2) {
    EngineBuild b;
    b.lookups.hysteria2.insert(QStringLiteral("hk-1"), hysteria2Block());
    b.options.deviceUuid = kDeviceUuid;
    b.options.forcedTransport = QStringLiteral("hysteria2");
    b.options.dialEntryAddress = kEntryC;
    // Pinning wins over groupFailover: the only tags are proxy and direct, and no endpoints line
    // is logged.
    b.options.pinned = true;
    b.inputs.groupFailover = true;
    const Json doc = b.build(realityLink(kEntryA));
    EXPECT_TRUE(matchesGolden(doc, "engine_hysteria2_pinned.json"));
    EXPECT_TRUE(serviceAccepts(doc));
    EXPECT_FALSE(hasUdp443Reject(doc));
    EXPECT_THAT(tagsOf(doc), ElementsAre("proxy", "direct"));
    EXPECT_TRUE(b.messages().isEmpty());
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("hysteria2"));
}

TEST(EngineConfig, GoldenUdpFirstWithHysteria2Override) {
    EngineBuild b;
    b.lookups.hysteria2.insert(QStringLiteral("hk-1"), hysteria2Block());
    b.options.deviceUuid = kDeviceUuid;
    b.options.protocol = QStringLiteral("udp");
    b.options.reservedTier = true;
    b.inputs.hysteria2Override = hysteria2Block();
    b.inputs.groupFailover = true;
    b.inputs.healthFailover = true;
    b.inputs.failoverLinks = {realityLink(kEntryB), realityLink(kEntryC)};
    // Shadowsocks and tuic are in the chain, but this test adds no lookup block for them and
    // neither reaches the tags or the trace.
    b.inputs.transportChain = {QStringLiteral("reality"), QStringLiteral("hysteria2"),
                               QStringLiteral("shadowsocks"), QStringLiteral("tuic")};
    const Json doc = b.build(realityLink(kEntryA));
    EXPECT_TRUE(matchesGolden(doc, "engine_udp_first_hysteria2.json"));
    EXPECT_TRUE(serviceAccepts(doc));
    // Order is part of the check. The built link and its two failovers account for the three
    // proxy-tcp members, with proxy-0 ahead of them and the numbered Hysteria2 members behind.
    EXPECT_THAT(tagsOf(doc), ElementsAre("proxy", "proxy-0", "proxy-tcp", "proxy-tcp-1",
                                         "proxy-tcp-2", "proxy-hy2-1", "proxy-hy2-2", "direct"));
    EXPECT_TRUE(hasUdp443Reject(doc));
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("hysteria2", "reality"));
}

// Changes b in place, so it must run before build. Except for the web proxy, blocks are keyed by
// hk-1, the node that the messages report for a Reality link. Reality and cdn need no block: one
// comes from the link passed to build, the other from cdnGroupLink.
void withEveryTransport(EngineBuild& b) {
    const QString node = QStringLiteral("hk-1");
    b.lookups.shadowsocks.insert(node, shadowsocksBlock());
    b.lookups.hysteria2.insert(node, hysteria2Block());
    b.lookups.tuic.insert(node, tuicBlock());
    b.lookups.xhttp.insert(node, xhttpBlock());
    b.lookups.webproxy.insert(QString(), webproxyBlock());
    // No node pool for the web proxy: its members dial the CDN connect addresses.
    b.lookups.orders.insert({node, QStringLiteral("webproxy")}, {});
    b.options.deviceUuid = kDeviceUuid;
    b.options.cdnGroupLink = QStringLiteral("vless://") + kLinkUuid +
                             QStringLiteral("@104.21.61.203:443?security=tls&type=ws&sni=") +
                             kCdnHost + QStringLiteral("&fp=chrome&path=%2Fvelk%2Fstandard%2Fhk");
    b.inputs.groupFailover = true;
    b.inputs.healthFailover = true;
    b.inputs.xhttpApple = true;
    b.inputs.webproxyPublished = true;
    b.inputs.transportChain = {QStringLiteral("reality"),     QStringLiteral("hysteria2"),
                               QStringLiteral("tuic"),        QStringLiteral("xhttp"),
                               QStringLiteral("shadowsocks"), QStringLiteral("webproxy"),
                               QStringLiteral("cdn")};
}

TEST(EngineConfig, GoldenGroupOfEveryTransport) {
    EngineBuild b;
    withEveryTransport(b);
    b.inputs.liveRoutes = {LiveRoute{.transport = QStringLiteral("shadowsocks"),
                                     .serverId = QStringLiteral("hk-1"),
                                     .ip = kEntryC}};
    const Json doc = b.build(realityLink(kEntryA));
    EXPECT_TRUE(matchesGolden(doc, "engine_group_every_transport.json"));
    EXPECT_TRUE(serviceAccepts(doc));
    const Json* selector = outboundTagged(doc, "proxy");
    ASSERT_NE(selector, nullptr);
    // Seven transports give eight members because shadowsocks appears twice, as proxy-ss and
    // proxy-ss-1.
    EXPECT_EQ(selector->at("outbounds").size(), 8u);
    EXPECT_EQ(selector->at("interval"), "40s");
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("reality", "cdn", "shadowsocks",
                                                        "hysteria2", "tuic", "xhttp", "webproxy"));
    EXPECT_THAT(b.messages(),
                ElementsAre("endpoints: node=hk-1 pool=3 members=8/8 proxy-0@43.198.27.15:443 "
                            "proxy-cdn@104.21.61.203:443 proxy-ss@43.200.14.9:8388 "
                            "proxy-ss-1@43.199.102.88:8388 proxy-hy2@43.199.102.88:8443 "
                            "proxy-tuic@43.198.27.15:8446 proxy-xhttp@43.199.102.88:8448 "
                            "proxy-webproxy@104.21.61.203:8443"));
}

TEST(EngineConfig, GoldenFakeIpDnsWithCustomResolver) {
    EngineBuild b;
    b.inputs.fakeIpDns = true;
    b.options.customDns = QStringLiteral(" https://dns.google/dns-query ");
    b.options.pinned = true;
    const Json doc = b.build(realityLink(kEntryA));
    EXPECT_TRUE(matchesGolden(doc, "engine_fakeip_dns.json"));
    EXPECT_TRUE(serviceAccepts(doc));
}

TEST(EngineConfig, GoldenAdBlockAndBypassDomains) {
    EngineBuild b;
    b.options.adBlock = true;
    b.options.pinned = true;
    b.bypass = {QStringLiteral("sberbank.ru"), QStringLiteral("gosuslugi.ru")};
    const Json doc = b.build(realityLink(kEntryA));
    EXPECT_TRUE(matchesGolden(doc, "engine_adblock_bypass.json"));
    EXPECT_TRUE(serviceAccepts(doc));
    const Json& rules = doc.at("route").at("rules");
    // Must stay an ASSERT: reading past the end of a const JSON array with [] is undefined
    // behaviour, so rules[3] may be touched only once the size is known.
    ASSERT_EQ(rules.size(), 5u);
    // The three default rules take indexes 0 to 2 and the bypass rule comes last, which leaves
    // index 3 for the ad-block suffixes.
    EXPECT_EQ(rules[3].at("domain_suffix").size(), 22u);
}

// --- Document edge cases ----------------------------------------------------------------

TEST(EngineConfig, RemoteResolverFollowsTheCustomDnsForm) {
    struct Case {
        const char* customDns;
        const char* server;
    } const cases[] = {
        {"https://dns.example.org/dns-query", "dns.example.org"},
        {"9.9.9.9", "9.9.9.9"},
        {"  9.9.9.9  ", "9.9.9.9"},
        {"dns.quad9.net", "dns.quad9.net"},
        {"[2620:fe::fe]", "2620:fe::fe"},
        {"https://[2620:fe::9]/dns-query", "2620:fe::9"},
        {"not a resolver", "1.1.1.1"},
        {"https://", "1.1.1.1"},
        {"256.1.1.1", "1.1.1.1"},
        {"", "1.1.1.1"},
    };
    for (const Case& c : cases) {
        EngineBuild b;
        b.options.customDns = QString::fromUtf8(c.customDns);
        b.options.pinned = true;
        const Json doc = b.build(realityLink(kEntryA));
        EXPECT_EQ(doc.at("dns").at("servers")[0].at("server"), c.server) << c.customDns;
        EXPECT_TRUE(serviceAccepts(doc));
    }
}

TEST(EngineConfig, TuicForcedWithoutDeviceUuidFallsBackToTheLink) {
    EngineBuild b;
    b.lookups.tuic.insert(QStringLiteral("hk-1"), tuicBlock());
    b.options.forcedTransport = QStringLiteral("tuic");
    // Tuic is forced and its block is present, yet without a device UUID the build uses the link's
    // own VLESS with Reality instead of failing.
    const Json doc = b.build(realityLink(kEntryA));
    const Json* proxy = outboundTagged(doc, "proxy");
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->at("type"), "vless");
    EXPECT_TRUE(proxy->at("tls").contains("reality"));
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("reality"));

    // Reuses the same EngineBuild. The second trace holds tuic alone, so build must start with an
    // empty trace rather than add to the earlier reality entry.
    b.options.deviceUuid = kDeviceUuid;
    const Json forced = b.build(realityLink(kEntryA));
    EXPECT_EQ(outboundTagged(forced, "proxy")->at("type"), "tuic");
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("tuic"));
}

// HTTP/3 runs over UDP 443, and clients normally fall back to TCP when it is refused. In this
// table the reject goes away only when a QUIC transport is both forced and pinned: hysteria2 loses
// it when pinned and keeps it otherwise, while pinned shadowsocks keeps it.
TEST(EngineConfig, Udp443RejectDependsOnPinnedQuicTransports) {
    struct Case {
        const char* forced;
        bool pinned;
        bool reject;
    } const cases[] = {
        {"hysteria2", true, false}, {"hysteria2", false, true},  {"tuic", true, false},
        {"xhttp", true, false},     {"shadowsocks", true, true}, {"", true, true},
    };
    for (const Case& c : cases) {
        EngineBuild b;
        b.lookups.hysteria2.insert(QStringLiteral("hk-1"), hysteria2Block());
        b.lookups.tuic.insert(QStringLiteral("hk-1"), tuicBlock());
        b.lookups.xhttp.insert(QStringLiteral("hk-1"), xhttpBlock());
        b.lookups.shadowsocks.insert(QStringLiteral("hk-1"), shadowsocksBlock());
        b.options.deviceUuid = kDeviceUuid;
        b.options.forcedTransport = QString::fromLatin1(c.forced);
        b.options.pinned = c.pinned;
        const Json doc = b.build(realityLink(kEntryA));
        EXPECT_EQ(hasUdp443Reject(doc), c.reject) << c.forced << " pinned=" << c.pinned;
        EXPECT_TRUE(serviceAccepts(doc));
    }
}

TEST(EngineConfig, DefaultRouteHasExactlyThreeRules) {
    EngineBuild b;
    const Json doc = b.build(realityLink(kEntryA));
    const Json& route = doc.at("route");
    // Comparing dumped text pins rule order, key order and value types at once. It works because
    // ordered_json keeps insertion order.
    EXPECT_EQ(route.at("rules").dump(), R"([{"action":"sniff"},{"port":53,"action":"hijack-dns"},)"
                                        R"({"network":"udp","port":443,"action":"reject"}])");
    EXPECT_EQ(doc.at("dns").at("rules").size(), 2u);
    EXPECT_FALSE(doc.at("dns").contains("independent_cache"));
}

TEST(EngineConfig, BypassDomainsGoDirectAndResolveLocally) {
    EngineBuild b;
    b.bypass = {QStringLiteral("bank.example")};
    const Json doc = b.build(realityLink(kEntryA));
    // The bypass rule is last among the route rules but first among the DNS rules, so its names
    // reach the local resolver ahead of the other DNS rules. The two belong together: direct
    // traffic is paired with local resolution.
    EXPECT_EQ(doc.at("route").at("rules").back().dump(),
              R"({"domain_suffix":["bank.example"],"outbound":"direct"})");
    EXPECT_EQ(doc.at("dns").at("rules").front().dump(),
              R"({"domain_suffix":["bank.example"],"server":"local"})");
}

TEST(EngineConfig, RealityLinkNeverGetsEch) {
    EngineBuild b;
    b.inputs.echConfig = kEch;
    b.inputs.tlsFragment = true;
    const Json doc = b.build(realityLink(kEntryA));
    // With no failover links or group options set, the first outbound is the dialled link itself,
    // so its TLS block can be read by position.
    const Json& tls = doc.at("outbounds")[0].at("tls");
    EXPECT_FALSE(tls.contains("ech"));
    EXPECT_FALSE(tls.contains("fragment"));
}

TEST(EngineConfig, EveryDocumentHasOneInboundUniqueTagsAndTheKeyOrder) {
    // One inbound, at least "proxy" and "direct", and the tags every reference names.
    for (int variant = 0; variant < 3; ++variant) {
        EngineBuild b;
        if (variant == 1)
            withEveryTransport(b);
        if (variant == 2) {
            b.inputs.fakeIpDns = true;
            b.options.pinned = true;
        }
        const Json doc = b.build(realityLink(kEntryA));
        EXPECT_EQ(doc.at("inbounds").size(), 1u);
        EXPECT_GE(doc.at("outbounds").size(), 2u);
        const QStringList tags = tagsOf(doc);
        EXPECT_TRUE(tags.contains("proxy"));
        EXPECT_EQ(tags.last(), "direct");
        EXPECT_EQ(tags.count("proxy"), 1);
        // removeDuplicates edits the list and returns how many entries it dropped, so it runs on a
        // copy and 0 means the tags are unique.
        EXPECT_EQ(QStringList(tags).removeDuplicates(), 0);
        std::vector<std::string> keys;
        for (const auto& item : doc.items())
            keys.push_back(item.key());
        // The order seen here is the order of insertion. Plain nlohmann::json sorts its keys and
        // would give dns, inbounds, log, outbounds, route whatever the builder did.
        EXPECT_THAT(keys, ElementsAre("log", "dns", "inbounds", "outbounds", "route"));
    }
}

TEST(EngineConfig, MtuIsClamped) {
    // 100 is raised to 576, 20000 is lowered to 9000 and 1500 passes unchanged. The first pair
    // must name std::pair, because the list's element type is deduced from it.
    for (const auto& [remote, mtu] : {std::pair{100, 576}, {1500, 1500}, {20000, 9000}}) {
        EngineBuild b;
        b.inputs.tunnelMtu = remote;
        EXPECT_EQ(b.build(realityLink(kEntryA)).at("inbounds")[0].at("mtu"), mtu);
    }
}

TEST(EngineConfig, ForcedTransportPicksThePrimaryAndTheTrace) {
    // type is read from the outbound and kind from the trace. They differ for xhttp and webproxy,
    // which are both vless outbounds, so only the trace tells them from the plain link.
    struct Case {
        const char* forced;
        const char* protocol;
        const char* type;
        const char* kind;
    } const cases[] = {
        {"shadowsocks", "auto", "shadowsocks", "shadowsocks"},
        {"tuic", "auto", "tuic", "tuic"},
        {"xhttp", "auto", "vless", "xhttp"},
        {"webproxy", "auto", "vless", "webproxy"},
        {"hysteria2", "auto", "hysteria2", "hysteria2"},
        {"", "udp", "vless", "reality"}, // UDP-first without a Hysteria2 block
    };
    for (const Case& c : cases) {
        EngineBuild b;
        b.lookups.shadowsocks.insert(QStringLiteral("hk-1"), shadowsocksBlock());
        b.lookups.hysteria2.insert(QStringLiteral("hk-1"), hysteria2Block());
        b.lookups.tuic.insert(QStringLiteral("hk-1"), tuicBlock());
        b.lookups.xhttp.insert(QStringLiteral("hk-1"), xhttpBlock());
        b.lookups.webproxy.insert(QStringLiteral("hk-1"), webproxyBlock());
        b.options.deviceUuid = kDeviceUuid;
        b.options.forcedTransport = QString::fromLatin1(c.forced);
        // The last row sets protocol to udp but leaves hysteria2Override unset, unlike the
        // UDP-first golden test, and the Reality link is still dialled.
        b.options.protocol = QString::fromLatin1(c.protocol);
        b.options.pinned = true;
        const Json doc = b.build(realityLink(kEntryA));
        EXPECT_EQ(outboundTagged(doc, "proxy")->at("type"), c.type) << c.forced;
        EXPECT_THAT(b.trace.members(), UnorderedElementsAre(c.kind)) << c.forced;
        EXPECT_TRUE(serviceAccepts(doc));
    }
}

TEST(EngineConfig, CdnMuxNeedsTheSwitchAUserIdAndAKnownRegion) {
    // carrier says whether a cdn-mux outbound is expected. muxHosts knows just hk, so /velk/zz
    // gets none; /velk/standard/hk gets none either, although it ends in hk, so a known region
    // alone is not enough.
    struct Case {
        bool mux;
        const char* uuid;
        const char* path;
        bool carrier;
    } const cases[] = {
        {true, "e51c9b2e-de3d-481d-a8d5-a0b5e04c2446", "/velk/hk", true},
        {false, "e51c9b2e-de3d-481d-a8d5-a0b5e04c2446", "/velk/hk", false},
        {true, "", "/velk/hk", false},
        {true, "e51c9b2e-de3d-481d-a8d5-a0b5e04c2446", "/velk/standard/hk", false},
        {true, "e51c9b2e-de3d-481d-a8d5-a0b5e04c2446", "/velk/zz", false},
    };
    for (const Case& c : cases) {
        EngineBuild b;
        b.inputs.cdnMux = c.mux;
        b.inputs.muxUuid = QString::fromLatin1(c.uuid);
        b.inputs.muxHosts = {{QStringLiteral("hk"), QStringLiteral("hk.mux.velkvpn-cdn.com")}};
        const Json doc = b.build(cdnLink(QString::fromLatin1(c.path), QStringLiteral("chrome")));
        // Both checks must agree: a detour without the cdn-mux outbound would name a missing tag,
        // and the outbound without a detour would carry nothing for the proxy.
        EXPECT_EQ(outboundTagged(doc, "cdn-mux") != nullptr, c.carrier) << c.path;
        EXPECT_EQ(doc.at("outbounds")[0].contains("detour"), c.carrier) << c.path;
    }
}

} // namespace
} // namespace velk::test
