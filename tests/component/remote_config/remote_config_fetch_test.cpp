// RemoteConfigService through the real network seam against fake-backend instances on
// loopback, in real time with short time-outs. The primary is HTTPS with the test CA; the
// mirrors are public entry addresses that the deployment's connect map sends to loopback.
#include "core/async/qt_scheduler.h"
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/model/preference_keys.h"
#include "core/net/qt_network.h"
#include "core/platform/locale_provider.h"
#include "core/platform/package_info.h"
#include "core/platform/preferences_store.h"
#include "core/platform/secret/secret_protection.h"
#include "core/remote_config/remote_config.h"
#include "fake_backend.h"
#include "loopback_backends.h"
#include "test_ca.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test_support::FakeBackend;
using Response = FakeBackend::Response;

using test_support::finishInto;
using test_support::LoopbackBackends;
using test_support::runToEnd;
const std::string& kApiHost = LoopbackBackends::kApiHost;
const QString& kMirror1 = LoopbackBackends::kMirror1;
const QString& kMirror2 = LoopbackBackends::kMirror2;

// Runs the service on real sockets with preferences held in memory. The service and the network
// are declared last and so destroyed first, before the scheduler, log, stores and backends they
// were built on.
class RemoteConfigFetch : public ::testing::Test {
protected:
    // Static, so the tests of this fixture share one CA instead of making one each.
    static inline const test_support::TestCa ca{"Velk remote config test CA"};

    LoopbackBackends backends{ca};
    FakeBackend& primary = backends.primary;
    FakeBackend& mirror1 = backends.mirror1;
    FakeBackend& mirror2 = backends.mirror2;
    QtScheduler scheduler;
    MemoryPreferences preferences;
    QTemporaryDir keyDir;
    SecretProtection protection{keyDir.path().toStdString()};
    FixedLocaleProvider locale{QStringLiteral("en"), {}};
    PackageInfo package{QStringLiteral("2.0.0"), 0};
    DialFlags dialFlags;
    ConnectLog log{scheduler, dialFlags};
    const Deployment* deployment = nullptr;
    std::unique_ptr<QtNetworkSeam> network;
    std::unique_ptr<RemoteConfigService> service;

    void SetUp() override {
        const auto error = backends.start();
        ASSERT_FALSE(error.has_value()) << *error;
        // Taken only after start() has succeeded, and before the network and the service are built
        // from it.
        deployment = &backends.deployment();
        network = std::make_unique<QtNetworkSeam>(scheduler, *deployment);
        makeService();
    }

    // Builds a service from the current fixture members and replaces the one before. The
    // preferences are shared, so a cached document outlives the replaced service.
    void makeService() {
        service = std::make_unique<RemoteConfigService>(RemoteConfigService::Deps{
            .scheduler = scheduler,
            .network = network.get(),
            .preferences = &preferences,
            .protection = &protection,
            .locale = &locale,
            .deployment = *deployment,
            .package = package,
            .log = log,
        });
    }

    // Leaves the primary as the only source: entry addresses that are not fit to dial give
    // no mirror. The document that says so is not left in the cache.
    void withoutMirrors() {
        primary.serveConfig(Response::json(R"({"entry_ips": {"hk-1": ["10.0.0.1"]}})"));
        ASSERT_EQ(runToEnd(service->fetch(4000)), std::optional<bool>(true));
        ASSERT_TRUE(service->verifyProxyBaseUrls().isEmpty());
        // The fetch above stored its document and left a request on the primary. Both are cleared,
        // or later checks for an empty cache would see this set-up step.
        preferences.remove(prefkeys::kRemoteConfigCache);
        primary.clearRequests();
    }

    // One attempt on the primary: a fetch without mirrors gives it the whole budget.
    std::optional<bool> attempt(Millis timeout = 2000) { return runToEnd(service->fetch(timeout)); }
};

TEST_F(RemoteConfigFetch, TrustedDocumentOverHttpsIsAppliedAndCached) {
    const std::string body = R"({"cc": "de", "cc_src": "ip", "tunnel_mtu": 1400})";
    primary.serveConfig(Response::json(body));
    EXPECT_EQ(runToEnd(service->fetch(4000)), std::optional<bool>(true));
    EXPECT_EQ(service->fetchSource(), "aws");
    EXPECT_EQ(service->values().tunnelMtu, 1400);
    EXPECT_EQ(mirror1.requestCount(), 0u);
    // The cache holds protected text, so it is compared after unprotecting. The result has to
    // equal the served body character for character, not merely parse to the same values.
    const auto stored = preferences.getString(prefkeys::kRemoteConfigCache);
    ASSERT_TRUE(stored);
    const QByteArray raw = stored->toUtf8();
    auto clear = protection.unprotect(std::string_view(raw.constData(), std::size_t(raw.size())));
    ASSERT_TRUE(clear);
    EXPECT_EQ(*clear, body);
}

TEST_F(RemoteConfigFetch, BadResponsesFailTheAttempt) {
    withoutMirrors();
    // One byte over the cap. With braces at both ends and spaces between, the body is otherwise a
    // valid JSON object, so only its size can make it fail.
    Response overCap = Response::json(std::string(RemoteConfigService::kBodyCap + 1, ' '));
    overCap.body.front() = '{';
    overCap.body.back() = '}';
    overCap.chunkSize = 64 * 1024; // streamed: the cap applies as it arrives
    Response redirect = Response::json("{}", 301);
    redirect.headers = {{"Location", "/v1/other"}};
    // The redirect target would answer with a good document, so following it would turn the
    // expected failure into a success and add a second request.
    primary.script("GET", "/v1/other", {Response::json("{}")});
    struct Case {
        const char* name;
        Response response;
        const char* error;
    };
    // In the UTF-8 case, byte C3 opens a two-byte sequence but 28 is no continuation byte, so the
    // text breaks off inside a character.
    const std::vector<Case> cases{
        {"array", Response::json("[1, 2]"), "config body is not a JSON object"},
        {"over cap", overCap, "config body exceeds cap"},
        {"invalid utf-8", Response::json("{\"a\": \"\xc3\x28\"}"),
         "config body is not valid UTF-8"},
        {"redirect", redirect, "status 301"},
        {"server error", Response::json("{}", 500), "status 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the count of 1 below covers this attempt alone.
        primary.clearRequests();
        primary.serveConfig(c.response);
        EXPECT_EQ(attempt(), std::optional<bool>(false));
        EXPECT_EQ(service->lastAttemptError(), c.error);
        EXPECT_EQ(primary.requestCount(), 1u); // a redirect is never followed
    }
    // Holds for the five failures together, since withoutMirrors() left the cache empty and
    // nothing since should have filled it.
    EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigCache));

    // Multi-byte characters split over one-byte chunks decode whole.
    Response trickle = Response::json("{\"city\": \"Zürich — 東京\"}");
    // The ü takes two bytes and each of the two last characters three, so no chunk holds one of
    // them whole.
    trickle.chunkSize = 1;
    primary.serveConfig(trickle);
    EXPECT_EQ(attempt(), std::optional<bool>(true));
}

TEST_F(RemoteConfigFetch, SlowOrHangingServersEndAtTheAttemptTimeOut) {
    withoutMirrors();
    Response hang;
    hang.hangBeforeHead = true;
    // The first response hangs before the head, this one inside the body, so the time-out has to
    // cover both stages of an exchange.
    Response stalled = Response::json(R"({"tunnel_mtu": 1300, "pad": "xxxxxxxxxxxxxxxx"})");
    stalled.chunkSize = 8;
    stalled.hangInBody = true;
    for (const Response& r : {hang, stalled}) {
        primary.serveConfig(r);
        EXPECT_EQ(attempt(300), std::optional<bool>(false));
        EXPECT_TRUE(service->lastAttemptError().contains("Timeout"))
            << service->lastAttemptError().toStdString();
    }
    // The stalled document names 1300. The value staying at 1280 shows that nothing was applied
    // from a body that did not arrive in full.
    EXPECT_EQ(service->values().tunnelMtu, 1280);
}

// The primary answers 503 and the first mirror 502, so the document can only come from the second
// mirror.
TEST_F(RemoteConfigFetch, NonOkPrimaryFallsOverToAMirrorThroughTheConnectMap) {
    primary.serveConfig(Response::json("{}", 503));
    Response down = Response::json("{}", 502);
    mirror1.serveConfig(down);
    mirror2.serveConfig(Response::json(R"({"tunnel_mtu": 1350, "servers": [{"id": "x"}]})"));
    EXPECT_EQ(runToEnd(service->fetch(6000)), std::optional<bool>(true));
    EXPECT_EQ(service->fetchSource(), "node");
    EXPECT_EQ(service->values().tunnelMtu, 1350);
    // The same document's tunnel_mtu was applied above, while its server list is dropped and
    // nothing is cached.
    EXPECT_TRUE(service->servers().isEmpty()); // untrusted
    EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigCache));
    ASSERT_EQ(mirror2.requestCount(), 1u);
    const auto request = mirror2.requests().front();
    EXPECT_EQ(request.path, "/v1/config");
    // The socket goes to loopback, yet the Host header still names the mirror's public address and
    // port: the connect map changes where a request is sent, not what it says.
    EXPECT_EQ(request.headers.at("host"), kMirror2.toStdString() + ":8080");
}

// The first document places the client by IP. The second has no cc_src, so its 1500 is ignored and
// the value stays 1280. The fetch still returns true, because the primary did answer, and so no
// mirror is asked.
TEST_F(RemoteConfigFetch, GuardIgnoredPrimaryIsNotCachedAndMirrorsAreNotTried) {
    primary.serveConfig(Response::json(R"({"cc": "de", "cc_src": "ip"})"));
    ASSERT_EQ(runToEnd(service->fetch(4000)), std::optional<bool>(true));
    ASSERT_TRUE(service->placedByIp());
    // The first fetch filled the cache. Emptying it lets the check below speak for the second
    // document alone.
    preferences.remove(prefkeys::kRemoteConfigCache);
    primary.serveConfig(Response::json(R"({"cc": "nl", "tunnel_mtu": 1500})"));
    EXPECT_EQ(runToEnd(service->fetch(4000)), std::optional<bool>(true));
    EXPECT_EQ(service->values().tunnelMtu, 1280);
    EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigCache));
    EXPECT_EQ(mirror1.requestCount() + mirror2.requestCount(), 0u);
}

TEST_F(RemoteConfigFetch, QueryStringForms) {
    primary.serveConfig(Response::json("{}"));
    EXPECT_EQ(runToEnd(service->fetch(4000)), std::optional<bool>(true));
    locale = FixedLocaleProvider(QStringLiteral("en_US.UTF-8"), {});
    package.buildNumber = 45;
    // The new service is built after the locale and the build number have changed, so the second
    // request carries both.
    makeService();
    EXPECT_EQ(runToEnd(service->fetch(4000)), std::optional<bool>(true));
    const auto requests = primary.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The locale "en" has no region and the build number is 0, so both parameters are left out.
    // With en_US.UTF-8 and 45 they appear as cc=us and b=45, the region in lower case.
    EXPECT_EQ(requests[0].query, "p=windows");
    EXPECT_EQ(requests[1].query, "cc=us&b=45&p=windows");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
}

TEST_F(RemoteConfigFetch, StopIsPromptWhileRequestsHang) {
    Response hang;
    hang.hangBeforeHead = true;
    primary.serveConfig(Response::json("{}", 503));
    mirror1.serveConfig(hang);
    // Declared before the waiting task and so destroyed after it, because finishInto writes into
    // done and quits the loop when the fetch ends.
    std::optional<bool> done;
    QEventLoop loop;
    // Without a budget the hanging mirror has 8 s; the primary refuses at once.
    auto waiting = finishInto(service->fetch(), done, loop);
    // Waits at most 50 times 100 ms, about 5 s, for the fetch to get past the primary and reach
    // the mirror. Stopping the mirror earlier would not test a request that hangs.
    for (int i = 0; i < 50 && mirror1.requestCount() == 0; ++i) {
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    ASSERT_EQ(mirror1.requestCount(), 1u);
    mirror1.stop(); // wakes the hanging handler; the client sees the connection end
    // If the fetch had already ended, its quit() would have come before this exec(), which would
    // then sit out the full 5 s.
    if (!done) {
        // Less than the mirror's 8 s, so a fetch that just waited for its time-out would normally
        // leave done empty and fail the check below.
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    EXPECT_EQ(done, std::optional<bool>(false));
}

} // namespace
} // namespace velk
