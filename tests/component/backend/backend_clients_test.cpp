// The backend clients through the real network seam against fake-backend on loopback, in
// real time with short time-outs: the requests as the backend receives them (JSON bodies,
// key spellings), the mirror order, report statuses and a body that trickles.
#include "core/async/qt_scheduler.h"
#include "core/async/random.h"
#include "core/backend/backend_endpoints.h"
#include "core/backend/device_session.h"
#include "core/backend/reports.h"
#include "core/backend/user_api.h"
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/model/preference_keys.h"
#include "core/net/qt_network.h"
#include "core/platform/locale_provider.h"
#include "core/platform/package_info.h"
#include "core/platform/preferences_store.h"
#include "core/platform/protected_preference.h"
#include "core/platform/secret/secret_protection.h"
#include "core/remote_config/remote_config.h"
#include "core/state/block_reports_state.h"
#include "core/state/dial_record.h"
#include "fake_backend.h"
#include "loopback_backends.h"
#include "test_ca.h"
#include "user_routes.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk {
namespace {

using test_support::FakeBackend;
using Response = FakeBackend::Response;
namespace routes = test_support::user_routes;
using nlohmann::json;

using test_support::LoopbackBackends;
using test_support::runToEnd;
const std::string& kApiHost = LoopbackBackends::kApiHost;
const QString& kMirror1 = LoopbackBackends::kMirror1;
const QString& kMirror2 = LoopbackBackends::kMirror2;
const QString kDeviceId = QStringLiteral("0d4c5e8a-1f2b-4c3d-8e9f-a0b1c2d3e4f5");

// A QCoro::Task<void> leaves no value behind, so wrapping it turns "it ended" into a true that
// runToEnd can hand back. The task is taken by value, which keeps it alive in this coroutine's
// frame while it is suspended.
QCoro::Task<bool> completed(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return true;
}

// Parses with exceptions off. A malformed body becomes a discarded value, which equals no expected
// object, so the test fails at its comparison instead of ending in a throw.
json bodyOf(const FakeBackend::Request& r) {
    return json::parse(r.body, nullptr, false);
}

// Puts a real UserApi and network seam in front of three fake servers. Member order matters: the
// scheduler and backends are declared before the seam, and the seam before the api, so each object
// is destroyed before the ones it uses.
class BackendClients : public ::testing::Test {
protected:
    // Static, so the tests of this fixture share one CA rather than issuing a new one for each
    // test.
    static inline const test_support::TestCa ca{"Velk backend clients test CA"};

    LoopbackBackends backends{ca};
    FakeBackend& primary = backends.primary;
    FakeBackend& mirror1 = backends.mirror1;
    FakeBackend& mirror2 = backends.mirror2;
    QtScheduler scheduler;
    // Points into backends and owns nothing. It stays null until SetUp has started the servers.
    const Deployment* deployment = nullptr;
    std::unique_ptr<QtNetworkSeam> network;
    FixedBackendEndpoints endpoints;
    std::unique_ptr<UserApi> api;

    // The steps depend on each other: the servers start first, then the deployment is read, then
    // the seam is built from it, and last the api on top of the seam. If the start fails, the
    // assertion leaves the seam and the api null and the test body does not run.
    void SetUp() override {
        const auto error = backends.start();
        ASSERT_FALSE(error.has_value()) << *error;
        deployment = &backends.deployment();
        network = std::make_unique<QtNetworkSeam>(scheduler, *deployment);

        endpoints.primary = deployment->backendBase();
        endpoints.mirrors = {"http://" + kMirror1 + ":8080", "http://" + kMirror2 + ":8080"};
        // Comes back as "cc" in the report bodies that the tests compare.
        endpoints.country = "ir";
        UserApi::Limits limits;
        limits.connect = 2000;
        limits.head = 2000;
        // Much shorter than the other two limits, so that the trickling-body test ends soon and it
        // is clear which limit ended it.
        limits.body = 600;
        // The api is given just the primary base. The mirrors are passed with each sessionInfo
        // call, so a test can leave them out.
        api = std::make_unique<UserApi>(*network, endpoints.primary, limits);
    }
};

// Runs four calls in a row, then compares what each server received. Bodies are compared as whole
// JSON objects, so an extra, missing or misspelt key fails as surely as a wrong value.
TEST_F(BackendClients, UserApiSendsItsJsonBodiesAndSkipsA503MintForTheMirror) {
    for (FakeBackend* b : {&primary, &mirror1, &mirror2})
        routes::serveUserApi(*b);
    // The session is refused by the primary with a credential in the body: a failure.
    primary.script("POST", routes::kSession, {Response::json(R"({"vpn_uuid":"from-a-503"})", 503)});
    // The names carry a capital and surrounding spaces on purpose: "Reality" and " cdn " must come
    // out as "reality" and "cdn".
    mirror1.script("POST", routes::kSession, {routes::freshMint("cred-m1", {"Reality", " cdn "})});

    // The empty last argument must arrive at the backend as "unknown", not as an empty string.
    EXPECT_TRUE(runToEnd(completed(api->ping(kDeviceId, "windows", ""))));
    const auto mint = runToEnd(api->sessionInfo(kDeviceId, endpoints.mirrors));
    // There are two layers to check: the outer one says that the task ended, the inner one that it
    // brought a credential.
    ASSERT_TRUE(mint && *mint);
    EXPECT_EQ((*mint)->vpnUuid, "cred-m1");
    EXPECT_TRUE((*mint)->fresh);
    EXPECT_EQ((*mint)->ready, (QStringList{"reality", "cdn"}));
    EXPECT_EQ(
        runToEnd(api->telegramLinkUrl(kDeviceId)),
        std::optional<std::optional<QString>>(QString::fromStdString(routes::Defaults{}.linkUrl)));
    EXPECT_EQ(runToEnd(api->fleetTierStatus(kDeviceId)), std::optional<bool>(true));

    const std::string id = kDeviceId.toStdString();
    const auto pings = routes::requestsTo(primary, routes::kPing);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(bodyOf(pings[0]), (json{{"deviceId", id},
                                      {"platform", "windows"},
                                      {"appVersion", "unknown"},
                                      {"app", "velkvpn"}}));
    EXPECT_NE(pings[0].headers.at("content-type").find("application/json"), std::string::npos);
    // The session body spells its key device_id, while the ping, the link token and the fleet
    // status use deviceId.
    const json session{{"device_id", id}, {"refetch", true}};
    // Exactly one request shows that the 503 was not retried on the primary before the mirror was
    // asked.
    ASSERT_EQ(routes::requestsTo(primary, routes::kSession).size(), 1u);
    EXPECT_EQ(bodyOf(routes::requestsTo(primary, routes::kSession)[0]), session);
    ASSERT_EQ(routes::requestsTo(mirror1, routes::kSession).size(), 1u);
    EXPECT_EQ(bodyOf(routes::requestsTo(mirror1, routes::kSession)[0]), session);
    // The search stops at the first server that gives a credential, so the second mirror is never
    // asked.
    EXPECT_TRUE(routes::requestsTo(mirror2, routes::kSession).empty());
    EXPECT_EQ(bodyOf(routes::requestsTo(primary, routes::kLinkToken).at(0)),
              (json{{"deviceId", id}}));
    EXPECT_EQ(bodyOf(routes::requestsTo(primary, routes::kFleetStatus).at(0)),
              (json{{"deviceId", id}}));
}

TEST_F(BackendClients, NonJsonLinkTokenAndTricklingBodyGiveNothing) {
    // A bare URL without quotes is not a JSON value, so the 200 status alone must not make it a
    // link.
    primary.script("POST", routes::kLinkToken, {Response::json("https://t.me/x", 200)});
    const auto url = runToEnd(api->telegramLinkUrl(kDeviceId));
    // The outer value must be present because the call did end. The inner one must be empty
    // because it gave no link.
    ASSERT_TRUE(url);
    EXPECT_FALSE(*url);

    // One byte every 100 ms for 20 s: the 600 ms body limit ends it as a failure.
    Response trickle = routes::freshMint("cred-slow", {"reality"});
    // White space after a JSON value is legal, so the padding stretches the transfer without
    // spoiling the body: 200 more bytes at 100 ms each. Read whole, it would still parse.
    trickle.body += std::string(200, ' ');
    trickle.chunkSize = 1;
    trickle.chunkDelay = std::chrono::milliseconds(100);
    primary.script("POST", routes::kSession, {trickle});
    // With an empty mirror list there is no other server whose answer could hide the failure of
    // the primary.
    const auto mint = runToEnd(api->sessionInfo(kDeviceId, {}));
    ASSERT_TRUE(mint);
    EXPECT_FALSE(*mint);
}

// Sends three kinds of report, first with viaNode on and then with it off, and reads the route
// from which servers received a request.
TEST_F(BackendClients, ReportsGoThroughTheMirrorsThenThePrimary) {
    for (FakeBackend* b : {&primary, &mirror1, &mirror2})
        routes::serveUserApi(*b);
    endpoints.viaNode = true;
    Reports reports(scheduler, *network, endpoints);

    // A 404 from the first mirror must pass the report on. The second mirror then accepts it, and
    // the primary is left alone.
    mirror1.script("POST", routes::kTransportReport, {routes::reportStatus(404)});
    EXPECT_EQ(runToEnd(reports.reportTransport("xhttp", kDeviceId, "45.9.9.9", true, "hk-1", 4200)),
              std::optional<bool>(true));
    const json transport{{"transport", "xhttp"}, {"server_id", "hk-1"},
                         {"cc", "ir"},           {"ok", true},
                         {"kbps", 4200},         {"device_id", kDeviceId.toStdString()},
                         {"ip", "45.9.9.9"}};
    EXPECT_EQ(bodyOf(routes::requestsTo(mirror1, routes::kTransportReport).at(0)), transport);
    EXPECT_EQ(bodyOf(routes::requestsTo(mirror2, routes::kTransportReport).at(0)), transport);
    EXPECT_TRUE(routes::requestsTo(primary, routes::kTransportReport).empty());

    // All three servers refuse this one (503, 503, then 429), so the result is false, and the
    // primary's copy shows that it was reached last.
    for (FakeBackend* b : {&mirror1, &mirror2})
        b->script("POST", routes::kEntryIpReport, {routes::reportStatus(503)});
    primary.script("POST", routes::kEntryIpReport, {routes::reportStatus(429)});
    EXPECT_EQ(runToEnd(reports.reportDeadEntryIp("45.9.9.9", "")), std::optional<bool>(false));
    // The body holds these three keys alone: the empty second argument leaves no key with an empty
    // value.
    EXPECT_EQ(bodyOf(routes::requestsTo(primary, routes::kEntryIpReport).at(0)),
              (json{{"ip", "45.9.9.9"}, {"cc", "ir"}, {"kind", "blocked"}}));

    // Reports was built before this change and must still follow it, so the flag has to be read
    // for each report and not kept from construction.
    endpoints.viaNode = false;
    primary.script("POST", routes::kCdnFrontReport, {routes::reportStatus(404)});
    // The result is true although the primary's scripted answer is a 404, and the first mirror is
    // not asked.
    EXPECT_EQ(runToEnd(reports.reportDeadFront("edge.cdn.example", kDeviceId)),
              std::optional<bool>(true));
    EXPECT_TRUE(routes::requestsTo(mirror1, routes::kCdnFrontReport).empty());
    EXPECT_EQ(bodyOf(routes::requestsTo(primary, routes::kCdnFrontReport).at(0)),
              (json{{"hostname", "edge.cdn.example"},
                    {"cc", "ir"},
                    {"device_id", kDeviceId.toStdString()}}));
}

// The session start-up wired to the configuration service: its mirrors come from the
// built-in entry map, its install key from the device id, and a re-key from a mirror is
// adopted.
TEST_F(BackendClients, DeviceSessionUsesTheConfiguredMirrorsAndInstallKeyAndAdoptsAReKey) {
    MemoryPreferences preferences;
    // Declared before protection, which keeps its files here, so the directory is removed after
    // protection is gone.
    QTemporaryDir keyDir;
    SecretProtection protection{keyDir.path().toStdString()};
    FixedLocaleProvider locale{QStringLiteral("en"), {}};
    PackageInfo package{QStringLiteral("2.0.0"), 0};
    DialFlags dialFlags;
    ConnectLog log{scheduler, dialFlags};
    RemoteConfigService config(RemoteConfigService::Deps{
        .scheduler = scheduler,
        .network = network.get(),
        .preferences = &preferences,
        .protection = &protection,
        .locale = &locale,
        .deployment = *deployment,
        .package = package,
        .log = log,
    });
    // Replaces the fixed endpoints of the fixture: the mirrors now come from the configuration
    // service, so reaching one proves the wiring.
    RemoteConfigEndpoints live(config, deployment->backendBase());
    SecureRandom random;
    DeviceSessionState state;
    DialRecord dialRecord;
    // Set in advance, so that finding it false at the end can come only from the adopted re-key.
    dialRecord.credentialSuspended = true;
    BlockReportsState blockReports;
    // Stores an old credential for the start-up to find. The server answers with a different one,
    // which makes the change visible.
    ASSERT_TRUE(
        writeProtectedPreference(preferences, protection, prefkeys::kDeviceUuid, "cred-old"));
    // The 502 rules the primary out, so "cred-new" can arrive only through a mirror.
    primary.script("POST", routes::kSession, {Response::json("{}", 502)});
    mirror1.script("POST", routes::kSession, {routes::knownCredential("cred-new", {"reality"})});

    // Everything handed over here is declared before the session or belongs to the fixture, so it
    // outlives the session. Designated initialisers must keep the order in which Deps declares its
    // fields.
    DeviceSession session(DeviceSession::Deps{
        .scheduler = scheduler,
        .preferences = &preferences,
        .protection = &protection,
        .secureRandom = random,
        .log = log,
        .endpoints = live,
        .api = *api,
        .state = state,
        .dialRecord = dialRecord,
        .blockReports = blockReports,
    });
    EXPECT_TRUE(runToEnd(completed(session.initDeviceSession())));
    EXPECT_EQ(live.mirrorBases(), endpoints.mirrors);
    // The re-check runs on after the start-up; wait for its outcome.
    QEventLoop loop;
    QTimer poll;
    // Nothing signals the end of the re-check, so the state is polled every 20 ms while the event
    // loop lets the work go on.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (state.deviceUuid == "cred-new")
            loop.quit();
    });
    poll.start(20);
    // Bounds the wait. If the credential never changes, the loop ends after 10 s and the
    // comparison below fails instead of the test hanging.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(state.deviceUuid, "cred-new");
    EXPECT_FALSE(dialRecord.credentialSuspended);
    EXPECT_EQ(config.installKey(), state.deviceIdCache);
    // The new credential must also have replaced the old one in the preferences, not just in
    // memory.
    EXPECT_EQ(readProtectedPreference(preferences, protection, prefkeys::kDeviceUuid), "cred-new");
    // "Narrowed to reality" reflects the one-entry list that the mirror sent with the credential.
    EXPECT_TRUE(log.dump().contains("re-keyed by the server — adopted, narrowed to reality"));
}

} // namespace
} // namespace velk
