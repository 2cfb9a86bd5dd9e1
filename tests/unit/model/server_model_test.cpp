/*
 * Checks how the server list, the CDN fronts and the live routes are read from JSON. Single
 * elements go through the fromJson functions, which return nothing for an unusable element; the
 * parse functions then run over whole arrays, where such elements are skipped instead of failing
 * the list. The expected values pin down defaults, rounding, clamping, duplicates and list limits,
 * so a changed rule shows up here as a changed number.
 */
#include "core/model/server_model.h"
#include "json_text.h"

#include <QJsonObject>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test::jsonOf;

// Only the id is required. The other fields fall back to defaults or an empty value, so a wrong
// type in one of them does not cost the server.
TEST(ServerModel, RemoteServerFillsDefaultsAndSkipsElementsWithoutAnId) {
    const auto s = RemoteServer::fromJson(jsonOf(
        R"({"id":"hk-1","flag":"🇭🇰","city":"Hong Kong","label":"HK","ping":41.5,
            "city_i18n":{"ru":"Гонконг","n":5,"b":true,"x":null,"o":{}},
            "link":"vless://u@h:1","transport":"cdn-ws","region_group":"asia","extra":1})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "hk-1");
    EXPECT_EQ(s->flag, "🇭🇰");
    EXPECT_EQ(s->city, "Hong Kong");
    // Numbers and booleans become text, while null and the object are left out, so three of the
    // five entries remain.
    EXPECT_EQ(s->cityI18n, (QMap<QString, QString>{{"ru", "Гонконг"}, {"n", "5"}, {"b", "true"}}));
    // 41.5 is rounded to the nearest whole number, not cut off.
    EXPECT_EQ(s->ping, 42);
    EXPECT_EQ(s->link, "vless://u@h:1");
    EXPECT_TRUE(s->isCdn());
    EXPECT_EQ(s->regionGroup, "asia");

    const auto d = RemoteServer::fromJson(jsonOf(R"({"id":7,"label":"Label","ping":-3})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, "7"); // the id is taken as text
    EXPECT_EQ(d->flag, "🌐");
    EXPECT_EQ(d->city, "Label"); // "label" when "city" is absent
    EXPECT_EQ(d->ping, -3);
    EXPECT_EQ(d->transport, "reality-tcp");
    EXPECT_FALSE(d->isCdn());
    // Null counts as absent, so "label" steps in. The number 5 in the next check is present but no
    // text, so the city stays empty without that fallback.
    EXPECT_EQ(RemoteServer::fromJson(jsonOf(R"({"id":"a","city":null,"label":"L"})"))->city, "L");
    EXPECT_EQ(RemoteServer::fromJson(jsonOf(R"({"id":"a","city":5,"label":"L"})"))->city, "");
    // A number written as text is not converted; the ping becomes 0.
    EXPECT_EQ(RemoteServer::fromJson(jsonOf(R"({"id":"a","ping":"40","flag":1})"))->ping, 0);
    // A value beyond the int range ends at its upper limit and does not overflow.
    EXPECT_EQ(RemoteServer::fromJson(jsonOf(R"({"id":"a","ping":1e30})"))->ping, 2147483647);
    for (const char* bad : {R"({"id":""})", R"({"city":"x"})", R"({"id":null})", R"({"id":[]})",
                            R"("hk-1")", "[]", "null"})
        EXPECT_FALSE(RemoteServer::fromJson(jsonOf(bad))) << bad;

    // The list keeps order and duplicates, skipping invalid elements.
    const auto list = parseServers(jsonOf(R"([{"id":"b"},1,{"id":"a"},{"id":""},{"id":"b"}])"));
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].id, "b");
    EXPECT_EQ(list[1].id, "a");
    EXPECT_EQ(list[2].id, "b");
    // A lone object is not treated as a list of one.
    EXPECT_TRUE(parseServers(jsonOf(R"({"id":"a"})")).isEmpty());
}

TEST(ServerModel, CdnFrontIsNormalisedClampedAndKeepsSixteenPublicAddresses) {
    const auto f = CdnFront::fromJson(jsonOf(
        R"({"hostname":" Edge.VelkVPN-CDN.com ","weight":2000,
            "connect_ips":["104.21.48.17"," 104.21.48.17 ","192.168.1.1","x",3,"188.114.96.41"]})"));
    ASSERT_TRUE(f);
    // The name is trimmed and lower-cased and the weight cut from 2000 to 1000. Of six addresses
    // two stay: one repeats the first after trimming, one is private, and "x" and 3 are no
    // addresses.
    EXPECT_EQ(*f, (CdnFront{"edge.velkvpn-cdn.com", 1000, {"104.21.48.17", "188.114.96.41"}}));
    // Weights end up between 1 and 1000: 0 and -7 are raised to 1, and 0.5 becomes 1 as well. A
    // weight of the wrong type gives the default 100 instead.
    EXPECT_EQ(CdnFront::fromJson(jsonOf(R"({"hostname":"a.bc","weight":0})"))->weight, 1);
    EXPECT_EQ(CdnFront::fromJson(jsonOf(R"({"hostname":"a.bc","weight":0.5})"))->weight, 1);
    EXPECT_EQ(CdnFront::fromJson(jsonOf(R"({"hostname":"a.bc","weight":-7})"))->weight, 1);
    EXPECT_EQ(CdnFront::fromJson(jsonOf(R"({"hostname":"a.bc","weight":"5"})"))->weight, 100);
    EXPECT_EQ(CdnFront::fromJson(jsonOf(R"({"hostname":"a.bc","weight":250.5})"))->weight, 251);
    for (const char* bad : {R"({"hostname":"a_b.com"})", R"({"hostname":"1.2.3.4"})", R"({})",
                            R"({"hostname":"localhost"})", "[]"})
        EXPECT_FALSE(CdnFront::fromJson(jsonOf(bad))) << bad;

    QJsonArray ips;
    // Twenty different public addresses, so that only the limit of 16 can shorten the list.
    for (int i = 1; i <= 20; ++i)
        ips.append(QStringLiteral("45.0.0.%1").arg(i));
    const auto many = CdnFront::fromJson(QJsonObject{{"hostname", "a.bc"}, {"connect_ips", ips}});
    ASSERT_EQ(many->connectIps.size(), 16);
    EXPECT_EQ(many->connectIps.last(), "45.0.0.16");

    const auto fronts = parseCdnFronts(jsonOf(
        R"([{"hostname":"a.bc","weight":5},{"hostname":"bad_"},{"hostname":" A.BC ","weight":9},
            {"hostname":"d.ef"}])"));
    // The entry with the underscore is dropped, and " A.BC " equals "a.bc" once normalised, so two
    // of four remain.
    ASSERT_EQ(fronts.size(), 2);
    EXPECT_EQ(fronts[0].weight, 5); // the first of one host name wins
    EXPECT_EQ(fronts[1].hostname, "d.ef");
}

// Builds one route object as text. The values are inserted without escaping, so they must not
// contain quotes or backslashes.
QString route(const QString& transport, const QString& server, const QString& ip) {
    return QStringLiteral(R"({"transport":"%1","server_id":"%2","ip":"%3"})")
        .arg(transport, server, ip);
}

TEST(ServerModel, LiveRouteNeedsAKnownTransportANodeAndAPublicAddress) {
    const auto r = LiveRoute::fromJson(jsonOf(
        R"({"transport":" Hysteria2 ","server_id":" de-1 ","ip":" 45.1.2.3 ","kbps":2e6,
            "age_s":120.5,"src":"admin"})"));
    ASSERT_TRUE(r);
    // Texts are trimmed, the transport is also lower-cased, 2e6 kbps is capped at 1000000 and an
    // age of 120.5 s rounds up to 121.
    EXPECT_EQ(
        *r, (LiveRoute{"hysteria2", "de-1", "45.1.2.3", 1000000, std::chrono::seconds(121), true}));
    const auto plain = LiveRoute::fromJson(jsonOf(
        R"({"transport":"cdn","server_id":"x","ip":"45.1.2.3","kbps":-1,"age_s":1e9,"src":"user"})"));
    ASSERT_TRUE(plain);
    // A negative rate is raised to 0, and the age is capped at 86400 seconds, one day.
    EXPECT_EQ(plain->kbps, 0);
    EXPECT_EQ(plain->age, std::chrono::seconds(86400));
    EXPECT_FALSE(plain->fromAdmin);
    for (const char* bad :
         {R"({"transport":"vmess","server_id":"x","ip":"45.1.2.3"})",
          R"({"transport":"tuic","server_id":" ","ip":"45.1.2.3"})",
          R"({"transport":"tuic","server_id":"x","ip":"10.1.2.3"})",
          R"({"transport":"tuic","server_id":"x"})", R"(["tuic","x","45.1.2.3"])"})
        EXPECT_FALSE(LiveRoute::fromJson(jsonOf(bad))) << bad;
}

TEST(ServerModel, LiveRouteListDeduplicatesAndKeepsSix) {
    QStringList eight;
    // The node ids differ, so no route is a duplicate and the cut from eight to six comes from the
    // limit alone.
    for (int i = 1; i <= 8; ++i)
        eight << route("tuic", QStringLiteral("n%1").arg(i), "45.1.2.3");
    const auto six = parseLiveRoutes(jsonOf(("[" + eight.join(",") + "]").toUtf8()));
    ASSERT_EQ(six.size(), 6);
    EXPECT_EQ(six.first().serverId, "n1");
    EXPECT_EQ(six.last().serverId, "n6");

    // Two routes are the same when transport and node match after normalising; the address does
    // not count. "TUIC" on n1 therefore goes despite its new address, while "reality" on n1 stays.
    const auto dedup = parseLiveRoutes(
        jsonOf(("[" +
                QStringList{route("tuic", "n1", "45.1.2.3"), route("bad", "n1", "45.1.2.3"),
                            route("TUIC", "n1", "45.9.9.9"), route("reality", "n1", "45.9.9.9")}
                    .join(",") +
                "]")
                   .toUtf8()));
    ASSERT_EQ(dedup.size(), 2);
    EXPECT_EQ(dedup[0].ip, "45.1.2.3"); // the first of the (tuic, n1) pair
    EXPECT_EQ(dedup[1].transport, "reality");
}

} // namespace
} // namespace velk
