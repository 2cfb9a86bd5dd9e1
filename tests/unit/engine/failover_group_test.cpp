/*
 * Checks the failover group at two levels. Some tests call FailoverGroup, GroupTrace and the free
 * functions directly with small hand-made members; the others build whole documents through
 * EngineBuild and read the outbound tags, the trace or the log. The document tests rely on a fixed
 * layout: the selector "proxy" first, then the members from "proxy-0" on, then "direct". When only
 * one member remains there is no selector, and the primary itself carries the tag "proxy".
 */
#include "core/engine/failover_group.h"
#include "engine_test_support.h"

#include <gmock/gmock.h>
#include <ostream>

namespace velk {

// Has to sit in the namespace of Transport, outside the anonymous one, so that GoogleTest finds it
// by argument-dependent lookup and prints names in failure messages.
void PrintTo(Transport transport, std::ostream* out) {
    *out << transportName(transport).data();
}

namespace test {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The smallest outbound that memberKey can describe. It has no tls or transport part, so its key
// ends in two empty fields, as in "vless|h|443||".
Json member(const char* tag, const char* server, int port = 443) {
    return Json{{"type", "vless"}, {"tag", tag}, {"server", server}, {"server_port", port}};
}

QStringList tagsOf(const Json& document) {
    QStringList tags;
    for (const Json& outbound : document.at("outbounds"))
        tags << QString::fromStdString(outbound.at("tag").get<std::string>());
    return tags;
}

// The second member is offered as Tuic and still refused: the key comes from the outbound's
// contents, not from the kind passed along. A refused member leaves no kind behind either, so
// memberKinds holds Reality alone.
TEST(FailoverGroup, MembersThatDifferOnlyInTagAreOne) {
    FailoverGroup group(Transport::Reality);
    EXPECT_TRUE(group.addMember(member("proxy-0", "43.198.27.15"), Transport::Reality));
    EXPECT_FALSE(group.addMember(member("proxy-1", "43.198.27.15"), Transport::Tuic));
    EXPECT_EQ(group.size(), 1);
    EXPECT_THAT(group.memberKinds(), UnorderedElementsAre(Transport::Reality));

    // Any one of type, server, port, server name or path makes a new member.
    Json named = member("proxy-2", "43.198.27.15");
    named["tls"] = Json{{"server_name", "a.example"}};
    Json pathed = member("proxy-3", "43.198.27.15");
    pathed["transport"] = Json{{"path", "/x"}};
    Json typed = member("proxy-4", "43.198.27.15");
    typed["type"] = "tuic";
    EXPECT_TRUE(group.addMember(member("proxy-5", "43.198.27.15", 8443), Transport::Reality));
    EXPECT_TRUE(group.addMember(named, Transport::Reality));
    EXPECT_TRUE(group.addMember(pathed, Transport::Reality));
    EXPECT_TRUE(group.addMember(typed, Transport::Tuic));
    // The first member plus one each for port, server name, path and type.
    EXPECT_EQ(group.size(), 5);
    // The fields are type, server, port, server name and path, joined by bars; the last is empty
    // here because this member has no path.
    EXPECT_EQ(FailoverGroup::memberKey(named), "vless|43.198.27.15|443|a.example|");
    Json portless = member("p", "h");
    // A missing port becomes "?" in the key instead of making memberKey throw.
    portless.erase("server_port");
    EXPECT_EQ(FailoverGroup::memberKey(portless), "vless|h|?||");
}

// Each server differs, since a repeated one would be refused as a duplicate and hide the limit.
// Indexes 0 to 7 are accepted and index 8, the ninth, is not.
TEST(FailoverGroup, NinthMemberIsRefused) {
    FailoverGroup group(Transport::Reality);
    for (int i = 0; i < 9; ++i) {
        const std::string server = "43.198.27." + std::to_string(i + 1);
        EXPECT_EQ(group.addMember(member("m", server.c_str()), Transport::Reality), i < 8) << i;
    }
    EXPECT_EQ(group.size(), FailoverGroup::kMaxMembers);
}

// Three addresses meet a budget of 3 for tuic, the primary's kind, and 5 for xhttp. Xhttp stops at
// three members because the addresses run out, tuic adds two because its first is skipped, and
// hysteria2 adds none because the budget does not name it. That makes five.
TEST(FailoverGroup, EmitTakesTheBudgetAndTheAddressList) {
    const QStringList addresses{"10.1.0.1", "10.1.0.2", "10.1.0.3"};
    int built = 0;
    const auto builder = [&](const QString& tag) {
        ++built;
        return member(utf8(tag).c_str(), "picked", 1000 + built);
    };
    FailoverGroup group(Transport::Tuic, TransportBudget{{"tuic", 3}, {"xhttp", 5}});
    group.emit(Transport::Xhttp, QStringLiteral("proxy-xhttp"), addresses, builder);
    // The primary's kind starts at its second member; its first is the primary's copy.
    group.emit(Transport::Tuic, QStringLiteral("proxy-tuic"), addresses, builder);
    group.emit(Transport::Hysteria2, QStringLiteral("proxy-hy2"), addresses, builder);
    std::vector<std::string> listed;
    for (const Json& m : group.members())
        listed.push_back(m.at("tag").get<std::string>() + "@" + m.at("server").get<std::string>());
    // The first member of a kind keeps the server its builder chose, "picked"; later ones take the
    // address at their own index in the list.
    EXPECT_THAT(listed, ElementsAre("proxy-xhttp@picked", "proxy-xhttp-1@10.1.0.2",
                                    "proxy-xhttp-2@10.1.0.3", "proxy-tuic-1@10.1.0.2",
                                    "proxy-tuic-2@10.1.0.3"));
    // The builder ran once per listed member, so it was not called for the skipped tuic copy or
    // for hysteria2.
    EXPECT_EQ(built, 5);
}

// The larger of the health interval and five seconds per member wins, then 60 caps it. With 5 and
// 8, 40 beats 5; with 20 and 2, 20 beats 10; with 2 and 13, 65 is cut to 60.
TEST(FailoverGroup, SelectorIntervalIsFiveSecondsPerMemberWithinTheHealthIntervalAnd60) {
    EXPECT_EQ(selectorIntervalSeconds(5, 8), 40);
    EXPECT_EQ(selectorIntervalSeconds(20, 2), 20);
    EXPECT_EQ(selectorIntervalSeconds(60, 8), 60);
    EXPECT_EQ(selectorIntervalSeconds(5, 3), 15);
    EXPECT_EQ(selectorIntervalSeconds(2, 13), 60);
}

TEST(FailoverGroup, SelectorIntervalInDocuments) {
    struct Case {
        int health;
        int members;
        const char* interval;
    } const cases[] = {{5, 8, "40s"}, {20, 2, "20s"}, {60, 8, "60s"}, {90, 2, "60s"}};
    // Eight servers, as many as a group can hold, so that the largest cases fill it.
    const QStringList servers{"43.198.27.15", "43.199.102.88", "43.200.14.9", "43.201.1.1",
                              "43.201.1.2",   "43.201.1.3",    "43.201.1.4",  "43.201.1.5"};
    for (const Case& c : cases) {
        EngineBuild b;
        // Both maps are replaced, so that every server belongs to hk-1 and the reality order lists
        // all of them rather than the fixture's three.
        b.lookups.entryIps[QStringLiteral("hk-1")] = servers;
        b.lookups.orders[{QStringLiteral("hk-1"), QStringLiteral("reality")}] = servers;
        b.inputs.healthIntervalS = c.health;
        // Starts at 1 because the primary link passed to build is the first member.
        for (int i = 1; i < c.members; ++i)
            b.inputs.failoverLinks << realityLink(servers.at(i));
        const Json doc = b.build(realityLink(servers.first()));
        // The two extra outbounds are the selector and "direct". ASSERT is used because the next
        // line indexes into the array.
        ASSERT_EQ(doc.at("outbounds").size(), static_cast<std::size_t>(c.members + 2));
        EXPECT_EQ(doc.at("outbounds")[0].at("interval"), c.interval) << c.health;
        EXPECT_TRUE(serviceAccepts(doc));
    }
}

// The log still names the member proxy-0 although the document calls it "proxy". The pool is 3
// because hk-1 has three addresses, yet only one member was made.
TEST(FailoverGroup, OneMemberKeepsThePrimary) {
    EngineBuild b;
    const Json doc = b.build(realityLink(kEntryA));
    EXPECT_THAT(tagsOf(doc), ElementsAre("proxy", "direct"));
    EXPECT_EQ(doc.at("outbounds")[0].at("type"), "vless");
    EXPECT_THAT(b.messages(), ElementsAre("endpoints: node=hk-1 pool=3 members=1/8 "
                                          "proxy-0@43.198.27.15:443"));
}

// Tuic is on the same node to show that the group does form and that hysteria2 alone is left out.
TEST(FailoverGroup, Hysteria2WithoutCertificateNeverJoins) {
    EngineBuild b;
    Hysteria2Config open = hysteria2Block();
    open.certificate.clear();
    b.lookups.hysteria2.insert(QStringLiteral("hk-1"), open);
    b.lookups.tuic.insert(QStringLiteral("hk-1"), tuicBlock());
    b.options.deviceUuid = kDeviceUuid;
    b.inputs.groupFailover = true;
    const Json doc = b.build(realityLink(kEntryA));
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("reality", "tuic"));
    for (const Json& outbound : doc.at("outbounds"))
        EXPECT_NE(outbound.at("type"), "hysteria2");

    // It may still be the primary of a UDP-first dial (insecure, then).
    EngineBuild udp;
    udp.options.deviceUuid = kDeviceUuid;
    udp.options.protocol = QStringLiteral("udp");
    // The block comes in through the override and not the lookups. The "udp" protocol makes it the
    // primary even though the link is a reality one.
    udp.inputs.hysteria2Override = open;
    const Json first = udp.build(realityLink(kEntryA));
    EXPECT_EQ(first.at("outbounds")[0].at("type"), "hysteria2");
    EXPECT_EQ(first.at("outbounds")[0].at("tls").at("insecure"), true);
}

// Sets up everything a group can draw on except a tuic block, although tuic is listed as ready;
// each test decides whether to insert one. It overwrites switches and readyTransports, so changes
// to those must come after the call. The build is modified in place, and the returned reference is
// the same object.
EngineBuild& withGroupBlocks(EngineBuild& b) {
    const QString node = QStringLiteral("hk-1");
    b.lookups.shadowsocks.insert(node, shadowsocksBlock());
    b.lookups.hysteria2.insert(node, hysteria2Block());
    b.lookups.xhttp.insert(node, xhttpBlock());
    b.lookups.webproxy.insert(node, webproxyBlock());
    b.options.deviceUuid = kDeviceUuid;
    b.inputs.groupFailover = true;
    b.inputs.xhttpApple = true;
    b.inputs.webproxyPublished = true;
    b.options.readyTransports = {QStringLiteral("tuic")};
    return b;
}

TEST(FailoverGroup, DeferredMembersOnlyFillASmallGroup) {
    // Tuic is ready and makes two members: the others wait.
    EngineBuild b;
    withGroupBlocks(b);
    b.lookups.tuic.insert(QStringLiteral("hk-1"), tuicBlock());
    b.build(realityLink(kEntryA));
    EXPECT_THAT(b.trace.members(), UnorderedElementsAre("reality", "tuic"));

    // Without tuic the first deferred kind (shadowsocks) fills the group to two, and stops it.
    EngineBuild c;
    withGroupBlocks(c);
    const Json doc = c.build(realityLink(kEntryA));
    EXPECT_THAT(c.trace.members(), UnorderedElementsAre("reality", "shadowsocks"));
    // The filter matches substrings, so it also counts tags such as "proxy-ss-1". Comparing with
    // the total proves that every other outbound is a shadowsocks one, however many there are:
    // five tags would mean two.
    EXPECT_EQ(tagsOf(doc).filter(QStringLiteral("proxy-ss")).size(),
              tagsOf(doc).size() - 3); // selector, proxy-0, direct
}

// Variant 0 turns off the group switch and keeps the device user; variant 1 does the reverse.
// Either gap alone must leave just the primary, even with four blocks on the node.
TEST(FailoverGroup, NothingJoinsWithoutTheGroupSwitchOrADeviceUser) {
    for (int variant = 0; variant < 2; ++variant) {
        EngineBuild b;
        withGroupBlocks(b);
        b.options.readyTransports.clear();
        if (variant == 0)
            b.inputs.groupFailover = false;
        else
            b.options.deviceUuid.clear();
        const Json doc = b.build(realityLink(kEntryA));
        EXPECT_THAT(tagsOf(doc), ElementsAre("proxy", "direct")) << variant;
    }
}

// Forcing shadowsocks makes it proxy-0, and the link that would have been the primary joins as
// proxy-tcp. The node's reality order would put kEntryC first, so finding kEntryA and then kEntryB
// shows that this order was not applied.
TEST(FailoverGroup, RealityExtrasJoinANonRealityPrimary) {
    EngineBuild b;
    b.lookups.shadowsocks.insert(QStringLiteral("hk-1"), shadowsocksBlock());
    b.options.deviceUuid = kDeviceUuid;
    b.options.forcedTransport = QStringLiteral("shadowsocks");
    b.options.realityCandidate = true;
    b.inputs.healthFailover = true;
    b.inputs.failoverLinks = {realityLink(kEntryB)};
    const Json doc = b.build(realityLink(kEntryA));
    // Not the reality order: extras follow the link order.
    EXPECT_THAT(tagsOf(doc), ElementsAre("proxy", "proxy-0", "proxy-tcp", "proxy-tcp-1", "direct"));
    EXPECT_EQ(doc.at("outbounds")[1].at("type"), "shadowsocks");
    EXPECT_EQ(doc.at("outbounds")[2].at("server"), utf8(kEntryA));
    EXPECT_EQ(doc.at("outbounds")[3].at("server"), utf8(kEntryB));
}

TEST(FailoverGroup, CdnMemberFromTheGroupLink) {
    EngineBuild b;
    b.inputs.groupFailover = true;
    b.inputs.echConfig = kEch;
    // The path is percent-encoded, as in a share link. Address and path both differ from the
    // primary's, so the two have different keys and do not merge into one member.
    b.options.cdnGroupLink = QStringLiteral("vless://") + kLinkUuid +
                             QStringLiteral("@104.21.61.203:443?security=tls&type=ws&sni=") +
                             kCdnHost + QStringLiteral("&fp=chrome&path=%2Fvelk");
    // A CDN primary wants two CDN members; its front matches, so the member gets ECH too.
    const Json doc =
        b.build(cdnLink(QStringLiteral("/velk/standard/hk"), QStringLiteral("chrome")));
    EXPECT_THAT(tagsOf(doc), ElementsAre("proxy", "proxy-0", "proxy-cdn", "direct"));
    EXPECT_TRUE(doc.at("outbounds")[2].at("tls").contains("ech"));
    EXPECT_TRUE(serviceAccepts(doc));

    // An unparsable link is skipped without a trace.
    EngineBuild broken;
    broken.inputs.groupFailover = true;
    broken.options.cdnGroupLink = QStringLiteral("vless://nothing");
    EXPECT_THAT(tagsOf(broken.build(realityLink(kEntryA))), ElementsAre("proxy", "direct"));
}

TEST(FailoverGroup, CollapsedGroupIsLogged) {
    EngineBuild b;
    const QString lone = QStringLiteral("5.180.4.20");
    // Adds a second node beside hk-1, so that the link's address resolves to sg-1, whose pool
    // holds nothing else.
    b.lookups.entryIps[QStringLiteral("sg-1")] = {lone};
    b.lookups.pools[QStringLiteral("sg-1")] = {lone};
    ShadowsocksConfig ss = shadowsocksBlock();
    // The fixture block points at kEntryA; left so, the group would have two addresses and would
    // not count as collapsed.
    ss.server = lone;
    b.lookups.shadowsocks.insert(QStringLiteral("sg-1"), ss);
    b.options.deviceUuid = kDeviceUuid;
    b.inputs.groupFailover = true;
    b.build(realityLink(lone));
    // The two members differ in port and type, so both are kept, but they share one address.
    // ElementsAre also fixes the order of the lines and allows no others.
    EXPECT_THAT(b.messages(),
                ElementsAre("endpoints: node=sg-1 pool=1 shared (pool=1) members=2/8 "
                            "proxy-0@5.180.4.20:443 proxy-ss@5.180.4.20:8388",
                            "group: 2 members but ONE address (5.180.4.20) — the engine can "
                            "re-test them and has nowhere to move to. Only a rebuild can leave "
                            "this address."));
    // A lone member is not a collapsed group. A member with an empty server is ignored in the
    // comparison, so "h" is still the only address; a second real address ends the collapse.
    EXPECT_EQ(groupCollapsedOnOneAddress({member("a", "h")}), std::nullopt);
    EXPECT_EQ(groupCollapsedOnOneAddress({member("a", "h"), member("b", "")}), "h");
    EXPECT_EQ(groupCollapsedOnOneAddress({member("a", "h"), member("b", "i")}), std::nullopt);
}

// For hk-1 the routes give tuic and hysteria2: the mr-1 route is passed over and the second tuic
// is a repeat. The chain then adds reality and shadowsocks, and skips tuic because it is already
// placed.
TEST(FailoverGroup, PriorityIsTheNodesLiveRoutesThenTheChain) {
    const QList<LiveRoute> routes{
        {.transport = "tuic", .serverId = "hk-1", .ip = "1.1.1.1"},
        {.transport = "reality", .serverId = "mr-1", .ip = "1.1.1.2"},
        {.transport = "hysteria2", .serverId = "hk-1", .ip = "1.1.1.3"},
        {.transport = "tuic", .serverId = "hk-1", .ip = "1.1.1.4"},
    };
    EXPECT_THAT(priorityTransports("hk-1", routes, {"reality", "tuic", "shadowsocks"}),
                ElementsAre("tuic", "hysteria2", "reality", "shadowsocks"));
}

// Tuic is recorded with 0 and left out. After the second call reality and cdn are gone, so
// members() describes the latest record only.
TEST(GroupTrace, KeepsCountsAboveZeroAndReplaces) {
    GroupTrace trace;
    trace.record({{"reality", 1}, {"tuic", 0}, {"cdn", 2}});
    EXPECT_THAT(trace.members(), UnorderedElementsAre("reality", "cdn"));
    trace.record({{"hysteria2", 1}});
    EXPECT_THAT(trace.members(), UnorderedElementsAre("hysteria2"));
}

} // namespace
} // namespace test
} // namespace velk
