// Entry-address trust of RemoteConfigService: merge, narrowing, sightings, withdrawal, dead
// marks, pools and the lookups, in virtual time.
#include "core/links/endpoint_assignment.h"
#include "core/model/preference_keys.h"
#include "remote_config_fixture.h"

#include <QJsonArray>

namespace velk {
namespace {

using testing::jsonObject;

// The windows under test are 5, 30 and 60 minutes. Steps of one millisecond around them show
// whether the end itself is still inside.
constexpr Millis kMinute = 60 * 1000;
const QString A = QStringLiteral("45.1.1.1");
const QString B = QStringLiteral("45.1.1.2");
const QString C = QStringLiteral("45.1.1.3");
const QString D = QStringLiteral("45.1.1.4");

// The same builder serves trusted and untrusted calls; trust comes from the second argument of
// _apply(), not from anything in the document.
QJsonObject entryDoc(const QStringList& hk1, bool rotate = false) {
    return QJsonObject{{"entry_ips", QJsonObject{{"hk-1", QJsonArray::fromStringList(hk1)}}},
                       {"entry_rotate", rotate}};
}

// These tests send whole documents through _apply(), so entry lists, pools, server groups and CDN
// settings are handled in one call. The service, scheduler, preferences and deployment come from
// the base fixture, and time moves only when a test advances the scheduler.
class EntryTrust : public testing::RemoteConfigFixture {
protected:
    // _apply() must accept a document even when its entry list changes nothing. A failed
    // ASSERT_TRUE in a helper returns from the helper only, so the test body would carry on.
    void trusted(const QJsonObject& doc) { ASSERT_TRUE(service->_apply(doc, true)); }
    void untrusted(const QStringList& hk1) { ASSERT_TRUE(service->_apply(entryDoc(hk1), false)); }
};

// Two sets are in play: the addresses known from trusted documents and the effective list.
// Untrusted documents choose among the first to set the second, and cannot enlarge either.
TEST_F(EntryTrust, UntrustedDocumentNeverAddsAnAddress) {
    trusted(entryDoc({A, B}));
    untrusted({C});
    EXPECT_EQ(service->entryIps().value("hk-1"), (QStringList{A, B})); // nothing left: kept
    untrusted({" " + B, C, "10.0.0.1", B});
    EXPECT_EQ(service->entryIps(), (RemoteConfigService::EntryMap{{"hk-1", {B}}}));
    EXPECT_EQ(service->trustedEntryIps().value("hk-1"), (QStringList{A, B}));

    // A trusted document that drops A: A stays known while its sighting is under an hour old.
    trusted(entryDoc({B}));
    scheduler.advance(60 * kMinute);
    untrusted({A});
    // A returns although the last trusted document left it out, since its sighting is exactly an
    // hour old and that is still inside the window.
    EXPECT_EQ(service->entryIps().value("hk-1"), QStringList{A});
    scheduler.advance(1);
    EXPECT_FALSE(service->_trustedKnownIpsFor("hk-1").contains(A));
    // The trusted document puts B back as the effective list. The untrusted {A} then matches
    // nothing known, so B stays.
    trusted(entryDoc({B}));
    untrusted({A});
    EXPECT_EQ(service->entryIps().value("hk-1"), QStringList{B});
}

// Before any trusted map exists, the built-in addresses are what an untrusted list is checked
// against. Narrowing to one of them must not be recorded as trusted.
TEST_F(EntryTrust, BuiltInAddressesAreKnownUntilATrustedMapArrives) {
    const QString builtin = service->builtinEntryIps().value("hk-1").value(1);
    ASSERT_FALSE(builtin.isEmpty());
    untrusted({builtin, A});
    EXPECT_EQ(service->entryIps().value("hk-1"), QStringList{builtin});
    EXPECT_EQ(service->trustedEntryIps(), RemoteConfigService::EntryMap{});
    EXPECT_EQ(service->entryIpsFor("hk-1"), QStringList{builtin});
    // The effective map now holds only the node that the document named, and the lookup does not
    // fall back to the built-in list for others.
    EXPECT_EQ(service->entryIpsFor("mr-1"), std::nullopt); // not in the effective map
}

TEST_F(EntryTrust, MirrorsWithdrawAnAddressAfterAnHourOfSilence) {
    trusted(entryDoc({A, B, C}, true));
    untrusted({A, B, C});
    scheduler.advance(30 * kMinute);
    trusted(entryDoc({A, B, C}, true));
    untrusted({A, B});
    // Mirrors watched for only half an hour: nothing withdrawn yet.
    EXPECT_EQ(service->endpointPoolFor("hk-1"), (QStringList{A, B, C}));
    EXPECT_FALSE(service->_untrustedWithdrew("hk-1", C, scheduler.wallNow()));

    // Together with the first step this makes 61 minutes since a mirror named C, while A and B
    // were named a moment ago, so C alone leaves the pool.
    scheduler.advance(31 * kMinute);
    trusted(entryDoc({A, B, C}, true));
    untrusted({A, B});
    EXPECT_TRUE(service->_untrustedWithdrew("hk-1", C, scheduler.wallNow()));
    EXPECT_FALSE(service->_untrustedWithdrew("hk-1", A, scheduler.wallNow()));
    EXPECT_EQ(service->endpointPoolFor("hk-1"), (QStringList{A, B}));

    // Every held address withdrawn: the held list is used unchanged.
    scheduler.advance(64 * kMinute);
    trusted(entryDoc({C, B, A}, true));
    // D is not a known address, so it cannot enter the pool, and it does not renew A, B or C,
    // which the mirrors last named at least 64 minutes ago.
    untrusted({D});
    EXPECT_EQ(service->endpointPoolFor("hk-1"), (QStringList{A, B, C}));
}

TEST_F(EntryTrust, PickEndpointLeavesAWithdrawnPin) {
    trusted(entryDoc({A, B, C}));
    untrusted({A, B, C});
    scheduler.advance(61 * kMinute);
    trusted(entryDoc({A, B, C}));
    untrusted({A, B});
    ASSERT_FALSE(service->entryRotationEnabledFor("hk-1"));
    EXPECT_TRUE(service->endpointOrder("hk-1", "reality", "key").isEmpty());
    EXPECT_EQ(service->pickEndpoint("hk-1", "reality", A, "key"), A);
    // An address that the node does not hold is returned unchanged; withdrawal applies to held
    // addresses only.
    EXPECT_EQ(service->pickEndpoint("hk-1", "reality", D, "key"), D); // not held
    const QString moved = service->pickEndpoint("hk-1", "reality", C, "key");
    EXPECT_TRUE(moved == A || moved == B) << moved.toStdString();
    EXPECT_EQ(moved, hrwOrder("key", "reality", {A, B}).first());
    // The only other address dead: the pool keeps what is left.
    service->noteEntryDead(A);
    // C is withdrawn and A is dead, so B is the one candidate left, whatever order the key would
    // give.
    EXPECT_EQ(service->pickEndpoint("hk-1", "reality", C, "key"), B);
}

TEST_F(EntryTrust, DeadAddressesLeaveThePoolForThirtyMinutes) {
    trusted(entryDoc({A, B, C}, true));
    service->noteEntryDead(" " + A + " ");
    service->noteEntryDead("  ");
    EXPECT_EQ(service->endpointPoolFor("hk-1"), (QStringList{B, C}));
    // The mark still holds one millisecond before 30 minutes and is gone at 30 exactly. The
    // trusted document in between must not lift it early.
    scheduler.advance(30 * kMinute - 1);
    trusted(entryDoc({A, B, C}, true)); // keep the sightings fresh
    EXPECT_FALSE(service->isLive(A));
    scheduler.advance(1);
    EXPECT_TRUE(service->isLive(A));
    EXPECT_EQ(service->endpointPoolFor("hk-1"), (QStringList{A, B, C}));
    for (const QString& ip : {A, B, C})
        service->noteEntryDead(ip);
    EXPECT_EQ(service->endpointPoolFor("hk-1"), (QStringList{A, B, C})); // all dead: whole
    // A pick always has an answer.
    EXPECT_FALSE(service->pickEndpoint("hk-1", "reality", {}, "key").isEmpty());
}

TEST_F(EntryTrust, TransportSubPoolsComeFromTheEntryPool) {
    trusted(jsonObject(R"({
        "entry_pool": {"hk-1": ["45.1.1.3", "45.1.1.1", "45.1.1.2", "10.0.0.1", "45.1.1.1"],
                       "mr-1": ["bad"]},
        "hysteria2": {"server_node": "hk-1", "server_pool": ["45.1.1.2", "45.1.1.4"]},
        "node_transports": {"hk-1": {"tuic": {"server_pool": ["45.1.1.3"]},
                                     "xhttp": {"server_node": "mr-1", "server_pool": ["45.1.1.1"]}}},
        "entry_rotate": true})"));
    EXPECT_TRUE(service->entryPoolMode());
    EXPECT_EQ(service->entryPool(), (RemoteConfigService::EntryMap{{"hk-1", {C, A, B}}}));
    EXPECT_EQ(service->transportPools().value("hk-1"),
              (RemoteConfigService::EntryMap{{"hysteria2", {B}}, {"tuic", {C}}}));
    // A transport with its own sub-pool is limited to it while it has a live address; reality has
    // none and draws on the whole node pool.
    EXPECT_EQ(service->endpointPoolFor("hk-1", "hysteria2"), QStringList{B});
    EXPECT_EQ(service->endpointPoolFor("hk-1", "reality"), (QStringList{A, B, C}));
    EXPECT_TRUE(service->entryRotationEnabledFor("hk-1"));
    EXPECT_FALSE(service->entryRotationEnabledFor("mr-1")); // pool mode ignores entry_rotate
    EXPECT_TRUE(service->endpointPoolFor("mr-1").isEmpty());

    service->noteEntryDead(B);
    EXPECT_EQ(service->endpointPoolFor("hk-1", "hysteria2"), (QStringList{A, C}));
    service->noteEntryDead(A);
    service->noteEntryDead(C);
    // With A, B and C dead there is nothing to borrow, so the result is the sub-pool itself and
    // not the full list.
    EXPECT_EQ(service->endpointPoolFor("hk-1", "hysteria2"), QStringList{B});

    EXPECT_TRUE(service->servedAsSpare("hk-1", D));
    EXPECT_TRUE(service->servedAsSpare("ft-1", A));
    EXPECT_FALSE(service->servedAsSpare("hk-1", A));
    EXPECT_EQ(service->nodeForEntryIp(C), "hk-1");

    // Without a pool the mode ends but the old pool still identifies addresses.
    trusted(jsonObject(R"({"entry_ips": {"mr-1": ["45.1.1.9"]}})"));
    EXPECT_FALSE(service->entryPoolMode());
    EXPECT_TRUE(service->transportPools().isEmpty());
    // Spare status exists only in pool mode, so D stops being one when the mode ends.
    EXPECT_FALSE(service->servedAsSpare("hk-1", D));
    EXPECT_EQ(service->nodeForEntryIp(C), "hk-1");
    EXPECT_EQ(service->nodeForEntryIp("45.1.1.9"), "mr-1");
    EXPECT_EQ(service->nodeForEntryIp({}), std::nullopt);
    EXPECT_TRUE(service->_trustedKnownIpsFor("hk-1").contains(A));
}

TEST_F(EntryTrust, RestoredSightingsKeepTheLastHour) {
    const Millis now = scheduler.wallNow();
    // The stored text mixes good and bad entries to show that each is judged alone: a bad time
    // drops its address, and a bad node value such as 5 drops that node, without losing the rest.
    const QString stored = QString(R"({"hk-1": {"%1": %2, "%3": %4, "%5": "%6", "%7": 0,
        "45.1.1.8": 1.5, "45.1.1.9": "x"}, "mr-1": 5, "ft-1": {"%1": %8}})")
                               .arg(A)
                               .arg(now - 2 * 60 * kMinute)
                               .arg(B)
                               .arg(now + 60 * kMinute)
                               .arg(C)
                               .arg(now - 10 * kMinute)
                               .arg(D)
                               .arg(now - 60 * kMinute);
    service->restoreEntrySeen(stored);
    const auto seen = service->entrySeen();
    // B's time was an hour ahead and is cut to now; kept as written, it would outlive the one-hour
    // window.
    EXPECT_EQ(seen.value("hk-1"), (QMap<QString, Millis>{{B, now}, {C, now - 10 * kMinute}}));
    // A is kept here at exactly 60 minutes, while the same address under hk-1 was 120 minutes old
    // and is gone: sightings are kept per node.
    EXPECT_EQ(seen.value("ft-1"), (QMap<QString, Millis>{{A, now - 60 * kMinute}}));
    EXPECT_FALSE(seen.contains("mr-1"));

    // A later sighting wins over an earlier one, whichever comes first.
    service->restoreEntrySeen(QString(R"({"hk-1": {"%1": %2}})").arg(C).arg(now - 50 * kMinute));
    // The second restore offers 50 minutes ago against the 10 minutes already held, so the newer
    // time stays.
    EXPECT_EQ(service->entrySeen().value("hk-1").value(C), now - 10 * kMinute);
    for (const char* junk : {"", "not json", "[1]", "{\"hk-1\": [1]}"}) {
        service->restoreEntrySeen(junk);
        EXPECT_EQ(service->entrySeen(), seen) << junk;
    }
}

// Writes go out at once for a new address and otherwise at most every five minutes. The write
// caused by C at minute 1 restarts that interval, so the next plain refresh is stored at minute 6.
TEST_F(EntryTrust, SightingsArePersistedThrottled) {
    auto stored = [this] {
        return preferences.getString(prefkeys::kEntrySeen).value_or(QString());
    };
    trusted(entryDoc({A, B}));
    EXPECT_TRUE(stored().contains(A));
    preferences.remove(prefkeys::kEntrySeen);
    scheduler.advance(kMinute);
    trusted(entryDoc({A, B}));
    EXPECT_EQ(stored(), QString()); // nothing new within 5 minutes
    trusted(entryDoc({A, C}));
    EXPECT_TRUE(stored().contains(C)); // a new address persists at once
    preferences.remove(prefkeys::kEntrySeen);
    scheduler.advance(5 * kMinute - 1);
    trusted(entryDoc({A}));
    EXPECT_EQ(stored(), QString());
    scheduler.advance(1);
    trusted(entryDoc({A}));
    EXPECT_TRUE(stored().contains(A)); // five minutes since the last write
    // Only sightings of the last hour are written; they restore in a new launch.
    scheduler.advance(56 * kMinute);
    trusted(entryDoc({C, D}));
    const QJsonObject written = QJsonDocument::fromJson(stored().toUtf8()).object();
    EXPECT_EQ(written.value("hk-1").toObject().keys(), (QStringList{A, C, D}));
    relaunch();
    // Here loadCache() brings the persisted sightings back, so the new service must start from the
    // same preferences.
    service->loadCache();
    EXPECT_EQ(service->entrySeen().value("hk-1").keys(), (QStringList{A, C, D}));
}

TEST_F(EntryTrust, MirrorBasesTakeFirstAddressesRoundRobin) {
    const auto builtin = service->builtinEntryIps();
    ASSERT_EQ(builtin.keys(), (QStringList{"ft-1", "hk-1", "mr-1"}));
    auto base = [](const QString& ip) {
        return QStringLiteral("http://%1:8080").arg(ip);
    };
    // The first address of each node is taken in key order, then the second ones. The list ends at
    // four, with the second hk-1 address left out.
    EXPECT_EQ(service->verifyProxyBaseUrls(),
              (QStringList{base(builtin["ft-1"][0]), base(builtin["hk-1"][0]),
                           base(builtin["mr-1"][0]), base(builtin["ft-1"][1])}));
    // Private addresses go before the rounds start, so the second round takes B from a and C from
    // b; A appears in both lists and is used once. Node c has nothing left, and d is a string
    // where an array is needed.
    trusted(jsonObject(R"({"entry_ips": {"a": ["45.1.1.1", "10.0.0.1", "45.1.1.2"],
        "b": ["45.1.1.1", "45.1.1.3"], "c": ["192.168.1.1"], "d": "45.1.1.4"}})"));
    EXPECT_EQ(service->verifyProxyBaseUrls(), (QStringList{base(A), base(B), base(C)}));
}

TEST_F(EntryTrust, RegionGroups) {
    // An id is the lowercased region with each run of other characters turned into one hyphen and
    // hyphens at the ends removed, so "--Asia__2--" becomes asia-2. An empty region still gets the
    // bare prefix.
    const std::vector<std::pair<const char*, const char*>> cases{
        {" EU/West ", "grp:eu-west"},
        {"North America", "grp:north-america"},
        {"--Asia__2--", "grp:asia-2"},
        {"", "grp:"}};
    for (const auto& [region, id] : cases)
        EXPECT_EQ(RemoteConfigService::groupIdForRegion(region), id) << region;
    trusted(jsonObject(R"({"servers": [{"id": "de-1", "region_group": "EU / West"},
        {"id": "us-1", "region_group": "North America"}, {"id": "nl-1", "region_group": "eu-west"},
        {"id": "hk-1"}]})"));
    // "EU / West" and "eu-west" reduce to the same id, so differently spelled regions share a
    // group, with members in document order. hk-1 has no region and is in neither group.
    EXPECT_EQ(service->groupMembers("grp:eu-west"), (QStringList{"de-1", "nl-1"}));
    // Lookups need the full id with its prefix; the bare region name finds nothing.
    EXPECT_EQ(service->groupMembers("eu-west"), QStringList{});
    EXPECT_EQ(service->groupMembersServers("grp:north-america").size(), 1);
    EXPECT_EQ(service->serverFor("hk-1")->id, "hk-1");
    EXPECT_EQ(service->serverFor("zz"), std::nullopt);
}

TEST_F(EntryTrust, CdnProbeAddressesInterleaveTheFrontWithTheBuiltInPair) {
    const QStringList edges = deployment.cdnEdgeAddresses();
    ASSERT_EQ(edges.size(), 2);
    EXPECT_EQ(service->cdnProbeAddresses(), edges);
    const QString host = service->payloadProbeHost();
    // The front is matched to the probe host without regard to case, hence the uppercase hostname.
    // One of its addresses repeats a built-in edge to exercise duplicates.
    trusted(QJsonObject{
        {"cdn_fronts",
         QJsonArray{QJsonObject{{"hostname", host.toUpper()},
                                {"connect_ips", QJsonArray{QStringLiteral("46.1.1.1"), edges[1],
                                                           QStringLiteral("46.1.1.3")}}}}}});
    EXPECT_EQ(service->cdnProbeAddresses(),
              (QStringList{"46.1.1.1", edges[0], edges[1], "46.1.1.3"}));
    trusted(QJsonObject{
        {"cdn_probe_addresses", QJsonArray{QStringLiteral("::1"), QStringLiteral("9.9.9.9")}}});
    // An explicit probe list replaces the mix entirely and keeps its order; the built-in edges are
    // not appended.
    EXPECT_EQ(service->cdnProbeAddresses(), (QStringList{"::1", "9.9.9.9"}));
}

TEST_F(EntryTrust, SmallLookups) {
    const QString first = service->builtinEntryIps().value("hk-1").value(0);
    EXPECT_EQ(service->probeUriFor("hk-1"), QUrl("http://" + first + ":8080/ping"));
    EXPECT_EQ(service->probeUriFor("zz-9"), std::nullopt);
    trusted(jsonObject(R"({"entry_ips": {"hk-1": ["10.1.1.1"]},
        "force_transport_devices": {"dev-1": "TUIC"},
        "cdn_mux_v1": true, "cdn_mux_uuid": "u", "cdn_mux_hosts": {"a.example.com": "b.example.com"},
        "live_routes": [{"transport": "reality", "server_id": "hk-1", "ip": "45.1.1.1"},
                        {"transport": "tuic", "server_id": "hk-1", "ip": "45.1.1.2"}],
        "tuic": {"server": "t", "cert": "x"}})"));
    // The only published address is private and is dropped. The probe has no address then and must
    // not go back to the built-in one used above.
    EXPECT_EQ(service->probeUriFor("hk-1"), std::nullopt);
    // The transport name is lowercased on the way out. An empty or unlisted device gives an empty
    // string, meaning nothing is forced.
    EXPECT_EQ(service->forcedTransportFor("dev-1"), "tuic");
    EXPECT_EQ(service->forcedTransportFor(""), "");
    EXPECT_EQ(service->forcedTransportFor("dev-2"), "");
    EXPECT_TRUE(service->cdnMux());
    // Live routes are filtered by node and transport together, so the tuic address B does not show
    // up under reality.
    EXPECT_EQ(service->provenIpsFor("hk-1", "reality"), QStringList{A});
    EXPECT_EQ(service->provenIpsFor("hk-1", "xhttp"), QStringList{});
    EXPECT_EQ(service->tuicFor("hk-1"), std::nullopt); // the block failed its check
}

} // namespace
} // namespace velk
