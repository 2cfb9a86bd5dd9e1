/*
 * Checks how single JSON values of a configuration become typed settings. Many readers have three
 * outcomes: the value itself, a replacement such as a clamped number or a default, and nullopt for
 * a value of the wrong type, which tells the caller to keep what it had. Lists and maps drop their
 * bad entries one by one and keep the rest. The inputs are written as JSON text so that the type,
 * 10 against "10", is part of the case. The last test turns to the built-in deployment and holds
 * its defaults against the address, host and probe predicates.
 */
#include "core/deployment/deployment.h"
#include "core/model/config_keys.h"
#include "core/model/config_predicates.h"
#include "json_text.h"

#include <QJsonObject>
#include <QUrl>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test::jsonOf;
namespace keys = config_keys;

// Undefined is what QJsonObject::value() returns for a missing key. It is not the same as a JSON
// null, and flagWhenPresent() depends on the difference.
const QJsonValue kAbsent = QJsonValue(QJsonValue::Undefined);

// Rounds to the nearest whole number and holds the result between 576 and 9,000.
TEST(ConfigKeys, TunnelMtuIsRoundedClampedAndNeverReadFromAString) {
    EXPECT_EQ(keys::tunnelMtu(jsonOf("1500.4")), 1500);
    EXPECT_EQ(keys::tunnelMtu(jsonOf("1500.5")), 1501);
    EXPECT_EQ(keys::tunnelMtu(jsonOf("100")), 576);
    EXPECT_EQ(keys::tunnelMtu(jsonOf("20000")), 9000);
    // A number far outside the int range has to be clamped while it is still a double, since
    // converting it first would be undefined.
    EXPECT_EQ(keys::tunnelMtu(jsonOf("-1e308")), 576);
    EXPECT_EQ(keys::tunnelMtu(jsonOf(R"("1400")")), std::nullopt); // keeps the previous value
    EXPECT_EQ(keys::tunnelMtu(jsonOf("null")), std::nullopt);
    EXPECT_EQ(keys::tunnelMtu(kAbsent), std::nullopt);
}

// The rate is held between 0 and 100,000. A boolean is not taken for the number 1.
TEST(ConfigKeys, PremiumDownIsClampedAndItsFloorStaysWithinBounds) {
    EXPECT_EQ(keys::premiumDownMbps(jsonOf("20")), 20);
    EXPECT_EQ(keys::premiumDownMbps(jsonOf("-2.5")), 0);
    EXPECT_EQ(keys::premiumDownMbps(jsonOf("100000.6")), 100000);
    EXPECT_EQ(keys::premiumDownMbps(jsonOf("true")), std::nullopt);
    // The floor is a quarter of the rate in bytes per second, held between 65,536 and 229,376. 20
    // Mbps are 2,500,000 bytes, a quarter of which is 625,000; 5 Mbps give 156,250, which lies
    // within the bounds and stays.
    EXPECT_EQ(keys::degradedThroughputFloor(20), 229376); // 625,000 capped
    EXPECT_EQ(keys::degradedThroughputFloor(5), 156250);
    EXPECT_EQ(keys::degradedThroughputFloor(2), 65536); // 62,500 raised
    EXPECT_EQ(keys::degradedThroughputFloor(0), 65536);
    EXPECT_EQ(keys::degradedThroughputFloor(100000), 229376);
}

TEST(ConfigKeys, NeHealthIntervalIsTruncated) {
    EXPECT_EQ(keys::neHealthIntervalS(jsonOf("5.9")), 5);
    EXPECT_EQ(keys::neHealthIntervalS(jsonOf("2.99")), 2);
    EXPECT_EQ(keys::neHealthIntervalS(jsonOf("1.9")), 2);
    EXPECT_EQ(keys::neHealthIntervalS(jsonOf("-0.5")), 2);
    EXPECT_EQ(keys::neHealthIntervalS(jsonOf("60.9")), 60);
    EXPECT_EQ(keys::neHealthIntervalS(jsonOf("1e12")), 60);
    EXPECT_EQ(keys::neHealthIntervalS(jsonOf(R"("10")")), std::nullopt);
}

TEST(ConfigKeys, FlagIsOnlyTheLiteralTrueAndWhenPresentKeepsAnAbsentKey) {
    EXPECT_TRUE(keys::flag(jsonOf("true")));
    for (const char* notTrue : {"false", "1", R"("true")", "null", "{}"})
        EXPECT_FALSE(keys::flag(jsonOf(notTrue))) << notTrue;
    EXPECT_FALSE(keys::flag(kAbsent));
    // Only a missing key gives nullopt. A null is present and, like any value other than true,
    // turns the flag off.
    EXPECT_EQ(keys::flagWhenPresent(kAbsent), std::nullopt);
    EXPECT_EQ(keys::flagWhenPresent(jsonOf("true")), true);
    EXPECT_EQ(keys::flagWhenPresent(jsonOf(R"("yes")")), false);
    EXPECT_EQ(keys::flagWhenPresent(jsonOf("null")), false);
}

TEST(ConfigKeys, TextsAreTrimmedOrTakenAsIsAndCdnModeIsOneOfThree) {
    EXPECT_EQ(keys::trimmedText(jsonOf(R"("  abc ")")), "abc");
    EXPECT_EQ(keys::trimmedText(jsonOf("5")), std::nullopt);
    // The spaces stay here, where trimmedText() would remove them.
    EXPECT_EQ(keys::rawText(jsonOf(R"(" vless://x ")")), " vless://x ");
    // Trimmed and put in lower case before it is compared with the three modes.
    EXPECT_EQ(keys::cdnMode(jsonOf(R"(" FORCE ")")), "force");
    EXPECT_EQ(keys::cdnMode(jsonOf(R"("off")")), "off");
    EXPECT_EQ(keys::cdnMode(jsonOf(R"("auto")")), "auto");
    EXPECT_EQ(keys::cdnMode(jsonOf(R"("on")")), std::nullopt);
    EXPECT_EQ(keys::cdnMode(jsonOf("true")), std::nullopt);
}

// A text that fails the check gives the default, while a value that is not a text gives nullopt.
// The two must stay apart: the first resets the setting, the second leaves it alone.
TEST(ConfigKeys, FailedProbeUrlOrHostRestoresTheDefault) {
    const QStringList allow{"1.1.1.1", "1.0.0.1"};
    const QString def = "https://1.1.1.1/generate_204";
    EXPECT_EQ(keys::healthProbeUrl(jsonOf(R"(" https://1.0.0.1/generate_204 ")"), def, allow),
              "https://1.0.0.1/generate_204");
    // HTTPS outside the allow-list restores the default; plain HTTP to it is accepted.
    EXPECT_EQ(keys::healthProbeUrl(jsonOf(R"("https://9.9.9.9/generate_204")"), def, allow), def);
    EXPECT_EQ(keys::healthProbeUrl(jsonOf(R"("http://9.9.9.9/generate_204")"), def, allow),
              "http://9.9.9.9/generate_204");
    // Plain HTTP is accepted for the address above but not for this host name.
    EXPECT_EQ(keys::healthProbeUrl(jsonOf(R"("http://probe.example/x")"), def, allow), def);
    EXPECT_EQ(keys::healthProbeUrl(jsonOf("42"), def, allow), std::nullopt);

    // Trimmed, but the case is kept. A name without a dot is refused and gives the default.
    EXPECT_EQ(keys::payloadProbeHost(jsonOf(R"(" Speed.Example.com ")"), "d.example"),
              "Speed.Example.com");
    EXPECT_EQ(keys::payloadProbeHost(jsonOf(R"("nodots")"), "d.example"), "d.example");
    EXPECT_EQ(keys::payloadProbeHost(jsonOf("[]"), "d.example"), std::nullopt);
}

TEST(ConfigKeys, PlacementReadsCountryTextsAndADottedQuadEgress) {
    EXPECT_EQ(keys::country(jsonOf(R"(" DE ")")), "de");
    // A country of the wrong type reads as an empty text, not as nullopt, so it clears the value
    // instead of keeping it.
    EXPECT_EQ(keys::country(jsonOf("49")), "");
    EXPECT_TRUE(keys::isTwoLetterCountry("de"));
    // Only two lower-case ASCII letters pass, so a text has to go through country() first.
    // fromUtf8 makes the last case two characters long, so its length is not what refuses it.
    for (const char* no : {"", "d", "deu", "DE", "d1", "é1"})
        EXPECT_FALSE(keys::isTwoLetterCountry(QString::fromUtf8(no))) << no;
    EXPECT_EQ(keys::countrySource(jsonOf(R"("ip")")), "ip");
    EXPECT_EQ(keys::countrySource(jsonOf("null")), "");
    EXPECT_EQ(keys::countrySource(kAbsent), "");
    // The address is trimmed but returned as written, leading zero included.
    EXPECT_EQ(keys::egressIp(jsonOf(R"(" 010.0.0.1 ")")), "010.0.0.1"); // private passes
    EXPECT_EQ(keys::egressIp(jsonOf(R"("203.0.113.300")")), std::nullopt);
    EXPECT_EQ(keys::egressIp(jsonOf(R"("::1")")), std::nullopt);
    EXPECT_EQ(keys::egressIp(jsonOf("1")), std::nullopt);
}

// Names are trimmed, put in lower case and kept in order, so " Firefox " and "firefox" count once.
// An array with no known name gives the one-name fallback, but a value that is not an array gives
// nullopt.
TEST(ConfigKeys, FingerprintPoolKeepsKnownNamesOnceElseChrome) {
    EXPECT_EQ(keys::utlsFpPool(jsonOf(R"([" Firefox ","qq","safari","firefox",5])")),
              (QStringList{"firefox", "safari"}));
    EXPECT_EQ(keys::utlsFpPool(jsonOf(R"(["unknown"])")), QStringList{"chrome"});
    EXPECT_EQ(keys::utlsFpPool(jsonOf("[]")), QStringList{"chrome"});
    EXPECT_EQ(keys::utlsFpPool(jsonOf(R"("chrome")")), std::nullopt);
}

TEST(ConfigKeys, TransportChainIsAdoptedOnlyWithReality) {
    // Cleaning leaves "cdn" and "tuic". Without "reality" the whole chain is refused, not
    // completed.
    EXPECT_EQ(keys::transportChain(jsonOf(R"(["CDN","tuic","cdn","unknown"])")), std::nullopt);
    EXPECT_EQ(keys::transportChain(jsonOf(R"([" reality ","tuic","tuic"])")),
              (QStringList{"reality", "tuic"}));
    // The order of the input is kept, since "reality" has to be present but not first. The number
    // is dropped.
    EXPECT_EQ(keys::transportChain(jsonOf(R"(["webproxy",1,"REALITY","xhttp"])")),
              (QStringList{"webproxy", "reality", "xhttp"}));
    EXPECT_EQ(keys::transportChain(jsonOf("[]")), std::nullopt);
    EXPECT_EQ(keys::transportChain(jsonOf(R"({"0":"reality"})")), std::nullopt);
    EXPECT_EQ(
        keys::defaultTransportChain(),
        (QStringList{"reality", "cdn", "hysteria2", "shadowsocks", "tuic", "xhttp", "webproxy"}));
}

TEST(ConfigKeys, CdnProbeAddressesKeepOnlyIpLiterals) {
    EXPECT_EQ(keys::cdnProbeAddresses(jsonOf(
                  R"([" 104.16.1.1 ","2606:4700::6810:101","","host.example",7,"10.0.0.1",
                      "[::1]","1.2.3"])")),
              (QStringList{"104.16.1.1", "2606:4700::6810:101", "10.0.0.1"}));
    // An empty array is a valid, empty list; null is no list at all.
    EXPECT_EQ(keys::cdnProbeAddresses(jsonOf("[]")), QStringList{});
    EXPECT_EQ(keys::cdnProbeAddresses(jsonOf("null")), std::nullopt);
}

TEST(ConfigKeys, ListKeysReplaceWholeListsAndIgnoreOtherTypes) {
    // An id is enough for a server to be kept, and the empty object is dropped.
    EXPECT_EQ(keys::servers(jsonOf(R"([{"id":"a"},{}])"))->size(), 1);
    EXPECT_EQ(keys::servers(jsonOf("[]")), QList<RemoteServer>{}); // replaces with empty
    EXPECT_EQ(keys::servers(jsonOf("{}")), std::nullopt);
    EXPECT_EQ(keys::cdnFronts(jsonOf(R"([{"hostname":"a.bc"}])"))->size(), 1);
    EXPECT_EQ(keys::cdnFronts(jsonOf(R"("a.bc")")), std::nullopt);
    EXPECT_EQ(keys::liveRoutes(jsonOf("[]")), QList<LiveRoute>{});
    EXPECT_EQ(keys::liveRoutes(kAbsent), std::nullopt);
}

TEST(ConfigKeys, MapsKeepKnownTransportsAndValidHostNames) {
    // Device names are trimmed, transports also put in lower case. An unknown transport, a blank
    // device and a number each cost only their own entry.
    const auto forced = keys::forceTransportDevices(
        jsonOf(R"({" dev-1 ":" TUIC ","dev-2":"vmess","  ":"tuic","dev-3":5,"dev-4":"reality"})"));
    EXPECT_EQ(forced, (QMap<QString, QString>{{"dev-1", "tuic"}, {"dev-4", "reality"}}));
    EXPECT_EQ(keys::forceTransportDevices(jsonOf("[]")), std::nullopt);

    // Both sides are put in lower case. The underscore makes "bad_host.com" invalid, and an empty
    // front is dropped.
    const auto hosts = keys::cdnMuxHosts(
        jsonOf(R"({" Front.A.com ":" MUX.Example.COM ","b.com":"bad_host.com","":"a.bc"})"));
    EXPECT_EQ(hosts, (QMap<QString, QString>{{"front.a.com", "mux.example.com"}}));
    EXPECT_EQ(keys::cdnMuxHosts(jsonOf("1")), std::nullopt);
}

TEST(ConfigKeys, NodeTransportsDropNodesWithoutAValidBlock) {
    // The second argument is the sni for a block that brings none, as the hysteria2 block of
    // "nl-1" shows. Its tuic block, with only a server, is invalid and dropped, but the node stays
    // for its valid one. "empty" has no valid block and goes.
    const auto map = keys::nodeTransports(jsonOf(R"({" de-1 ":{"webproxy":{"sni":"w.example"}},
                   "nl-1":{"hysteria2":{"server":"h","password":"p"},"tuic":{"server":"t"}},
                   "empty":{"tuic":{"server":"t"}},
                   "  ":{"hysteria2":{"server":"h","password":"p"}},
                   "bad":7})"),
                                          "sni.example");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->nodes.keys(), (QStringList{"de-1", "nl-1"}));
    // One node with a valid webproxy block is enough; here it is "de-1".
    EXPECT_TRUE(map->webproxyPublished);
    EXPECT_EQ(map->nodes.value("nl-1").hysteria2->sni, "sni.example");
    EXPECT_FALSE(map->nodes.value("nl-1").tuic);

    // The sni "x" is refused, yet the node itself stays because of its hysteria2 block.
    const auto noProxy = keys::nodeTransports(
        jsonOf(R"({"nl-1":{"hysteria2":{"server":"h","password":"p"},"webproxy":{"sni":"x"}}})"),
        "sni.example");
    EXPECT_FALSE(noProxy->webproxyPublished); // an invalid block publishes nothing
    EXPECT_TRUE(keys::nodeTransports(jsonOf("{}"), "s")->nodes.isEmpty());
    EXPECT_EQ(keys::nodeTransports(jsonOf("[]"), "s"), std::nullopt);
}

TEST(ConfigKeys, DeploymentDefaultsAreValidValues) {
    auto d = Deployment::compiledIn();
    // Stops here on an error, because the checks below dereference d.
    ASSERT_TRUE(d) << d.error().toStdString();

    const auto webproxy = builtinWebproxy(*d);
    ASSERT_TRUE(webproxy);
    EXPECT_TRUE(webproxy->sni.endsWith(".velkvpn-cdn.com"));
    EXPECT_EQ(webproxy->port, 8443);
    EXPECT_EQ(webproxy->reservedPort, 443);
    EXPECT_EQ(webproxy->path, "/live/stream");
    EXPECT_EQ(webproxy->connectIps.size(), 5); // all five pass the public-address test

    const auto ss = builtinShadowsocks(*d);
    ASSERT_TRUE(ss);
    EXPECT_TRUE(isPublicIpv4(ss->server));
    EXPECT_EQ(ss->port, 8388);
    EXPECT_EQ(ss->reservedPort, 8389);
    EXPECT_EQ(ss->method, "2022-blake3-aes-128-gcm");
    EXPECT_EQ(ss->password, "VGmfa1srFu14ABkdJ9P3TA==");

    const QStringList resolvers = d->healthProbeResolvers();
    // Has to hold before first() is called on the list below.
    ASSERT_EQ(resolvers.size(), 2);
    for (const QString& r : resolvers)
        EXPECT_TRUE(isPublicIpv4(r)) << r.toStdString();
    // The default probe is HTTPS to the first allow-listed resolver, path "/generate_204".
    const QString url = d->defaultHealthProbeUrl();
    EXPECT_EQ(url, "https://" + resolvers.first() + "/generate_204");
    // An HTTPS probe is valid only for an allow-listed address, so the default URL and the
    // resolvers have to be changed together.
    EXPECT_TRUE(isValidHealthProbeUrl(url, resolvers));

    EXPECT_TRUE(isValidPayloadProbeHost(d->defaultPayloadProbeHost()));
    EXPECT_TRUE(d->defaultPayloadProbeHost().endsWith(".velkvpn-cdn.com"));
    EXPECT_TRUE(isValidHostName(d->transportTlsServerName()));
}

} // namespace
} // namespace velk
