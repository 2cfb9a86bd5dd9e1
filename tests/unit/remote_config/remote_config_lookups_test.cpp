// The read API of RemoteConfigService: mirror bases, entry-address lookups with the
// install key and the live routes, server groups, transport blocks and CDN settings.
#include "core/links/endpoint_assignment.h"
#include "remote_config_fixture.h"

#include <QJsonArray>

namespace velk {
namespace {

using test_support::jsonObject;

const QString A = QStringLiteral("45.1.1.1");
const QString B = QStringLiteral("45.1.1.2");
const QString C = QStringLiteral("45.1.1.3");

class RemoteConfigLookups : public test_support::RemoteConfigFixture {
protected:
    // ASSERT_TRUE returns only from this helper: if the document is held back, the test is marked
    // failed but the lines after the call still run.
    void trusted(const QJsonObject& doc) { ASSERT_TRUE(apply(doc, true)); }
};

TEST_F(RemoteConfigLookups, MirrorBasesTakeFirstAddressesRoundRobin) {
    const auto builtin = service->entryAddresses().builtinEntryIps();
    ASSERT_EQ(builtin.keys(), (QStringList{"ft-1", "hk-1", "mr-1"}));
    auto base = [](const QString& ip) {
        return QStringLiteral("http://%1:8080").arg(ip);
    };
    // The first round takes address 0 of each of the three servers in key order; the second starts
    // again at ft-1 with address 1, and the list ends at four.
    EXPECT_EQ(service->verifyProxyBaseUrls(),
              (QStringList{base(builtin["ft-1"][0]), base(builtin["hk-1"][0]),
                           base(builtin["mr-1"][0]), base(builtin["ft-1"][1])}));
    trusted(jsonObject(R"({"entry_ips": {"a": ["45.1.1.1", "10.0.0.1", "45.1.1.2"],
        "b": ["45.1.1.1", "45.1.1.3"], "c": ["192.168.1.1"], "d": "45.1.1.4"}})"));
    EXPECT_EQ(service->verifyProxyBaseUrls(), (QStringList{base(A), base(B), base(C)}));
}

TEST_F(RemoteConfigLookups, RegionTextBecomesAGroupIdThatCollectsItsServers) {
    // Capitals are lowered, a run of other characters becomes one dash, and dashes at the ends go:
    // "--Asia__2--" gives asia-2. An empty region still gets the bare prefix.
    const std::vector<std::pair<const char*, const char*>> cases{
        {" EU/West ", "grp:eu-west"},
        {"North America", "grp:north-america"},
        {"--Asia__2--", "grp:asia-2"},
        {"", "grp:"}};
    for (const auto& [region, id] : cases)
        EXPECT_EQ(RemoteConfigService::groupIdForRegion(region), id) << region;
    // "EU / West" and "eu-west" reduce to the same id, so de-1 and nl-1 share a group although
    // their texts differ.
    trusted(jsonObject(R"({"servers": [{"id": "de-1", "region_group": "EU / West"},
        {"id": "us-1", "region_group": "North America"}, {"id": "nl-1", "region_group": "eu-west"},
        {"id": "hk-1"}]})"));
    EXPECT_EQ(service->groupMembers("grp:eu-west"), (QStringList{"de-1", "nl-1"}));
    // The prefix is part of the id; without it nothing matches.
    EXPECT_EQ(service->groupMembers("eu-west"), QStringList{});
    EXPECT_EQ(service->groupMembersServers("grp:north-america").size(), 1);
    EXPECT_EQ(service->serverFor("hk-1")->id, "hk-1");
    EXPECT_EQ(service->serverFor("zz"), std::nullopt);
}

TEST_F(RemoteConfigLookups, CdnProbeAddressesInterleaveTheFrontWithTheBuiltInPair) {
    const QStringList edges = deployment.cdnEdgeAddresses();
    ASSERT_EQ(edges.size(), 2);
    EXPECT_EQ(service->cdnProbeAddresses(), edges);
    const QString host = service->payloadProbeHost();
    trusted(QJsonObject{
        {"cdn_fronts",
         QJsonArray{QJsonObject{{"hostname", host.toUpper()},
                                {"connect_ips", QJsonArray{QStringLiteral("46.1.1.1"), edges[1],
                                                           QStringLiteral("46.1.1.3")}}}}}});
    EXPECT_EQ(service->cdnProbeAddresses(),
              (QStringList{"46.1.1.1", edges[0], edges[1], "46.1.1.3"}));
    // An explicit list is used as it stands, in its own order and with IPv6 allowed, and nothing
    // built in is mixed in.
    trusted(QJsonObject{
        {"cdn_probe_addresses", QJsonArray{QStringLiteral("::1"), QStringLiteral("9.9.9.9")}}});
    EXPECT_EQ(service->cdnProbeAddresses(), (QStringList{"::1", "9.9.9.9"}));
}

TEST_F(RemoteConfigLookups, PerNodeLookupsAnswerOnlyWhatIsUsable) {
    const QString first = service->entryAddresses().builtinEntryIps().value("hk-1").value(0);
    EXPECT_EQ(service->probeUriFor("hk-1"), QUrl("http://" + first + ":8080/ping"));
    EXPECT_EQ(service->probeUriFor("zz-9"), std::nullopt);
    trusted(jsonObject(R"({"entry_ips": {"hk-1": ["10.1.1.1"]},
        "force_transport_devices": {"dev-1": "TUIC"},
        "cdn_mux_v1": true, "cdn_mux_uuid": "u", "cdn_mux_hosts": {"a.example.com": "b.example.com"},
        "live_routes": [{"transport": "reality", "server_id": "hk-1", "ip": "45.1.1.1"},
                        {"transport": "tuic", "server_id": "hk-1", "ip": "45.1.1.2"}],
        "tuic": {"server": "t", "cert": "x"}})"));
    // The published private address replaces the built-in ones for hk-1, so there is no probe URI
    // now, not a return to the built-in address.
    EXPECT_EQ(service->probeUriFor("hk-1"), std::nullopt);
    EXPECT_EQ(service->forcedTransportFor("dev-1"), "tuic");
    EXPECT_EQ(service->forcedTransportFor(""), "");
    EXPECT_EQ(service->forcedTransportFor("dev-2"), "");
    EXPECT_TRUE(service->cdnMux());
    EXPECT_EQ(service->provenIpsFor("hk-1", "reality"), QStringList{A});
    EXPECT_EQ(service->provenIpsFor("hk-1", "xhttp"), QStringList{});
    EXPECT_EQ(service->tuicFor("hk-1"), std::nullopt); // the block failed its check
}

TEST_F(RemoteConfigLookups, EndpointOrderIsKeyedByTheInstallKeyAndRanksLiveRoutes) {
    trusted(jsonObject(R"({"entry_ips": {"hk-1": ["45.1.1.1", "45.1.1.2", "45.1.1.3",
        "45.1.1.4", "45.1.1.5", "45.1.1.6"]}, "entry_rotate": true,
        "live_routes": [{"transport": "tuic", "server_id": "hk-1", "ip": "45.1.1.1"}]})"));
    service->adoptInstallKey("install-key-1");
    const QStringList pool = service->endpointPoolFor("hk-1", "tuic");
    ASSERT_EQ(pool.size(), 6);
    const QStringList proven{"45.1.1.1"};
    // The expected order is computed from the same key, transport, pool and proven addresses that
    // the service should pass on. The two checks below make sure that the comparison can tell a
    // dropped argument.
    const QStringList expected = endpointOrderFor("install-key-1", "tuic", pool, proven);
    // Without the live route, or with an empty key, the order would differ.
    ASSERT_NE(expected, endpointOrderFor("install-key-1", "tuic", pool, {}));
    ASSERT_NE(expected, endpointOrderFor({}, "tuic", pool, proven));
    EXPECT_EQ(service->endpointOrder("hk-1", "tuic", {}), expected);
    EXPECT_EQ(service->pickEndpoint("hk-1", "tuic", "45.1.1.9", {}), expected.first());
    // A key given by the caller takes precedence over the adopted one.
    EXPECT_EQ(service->endpointOrder("hk-1", "tuic", "k"),
              endpointOrderFor("k", "tuic", pool, proven));
}

} // namespace
} // namespace velk
