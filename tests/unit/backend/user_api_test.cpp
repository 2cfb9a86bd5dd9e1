// The user API client in virtual time: time-outs, status handling, the bounded body, and
// the session's order of bases.
#include "backend_fixture.h"

#include <QJsonArray>

namespace velk::test_support {
namespace {

using Reply = FakeNetwork::Reply;

// Gives four calls with different result types one signature, so the destruction test can run them
// from a table. After the await, the helpers use only the awaited result and not the api
// reference, which may be dangling by then.
class UserApiTest : public BackendFixture {
protected:
    // The calls reduced to "gave an answer", for a client that goes away mid-call.
    static QCoro::Task<bool> sessionAnswered(::velk::UserApi& api) {
        auto task = api.sessionInfo("device-0001", {QString::fromLatin1(kMirror1)});
        co_return (co_await std::move(task)).has_value();
    }
    static QCoro::Task<bool> linkAnswered(::velk::UserApi& api) {
        auto task = api.telegramLinkUrl("device-0001");
        co_return (co_await std::move(task)).has_value();
    }
    static QCoro::Task<bool> fleetAnswered(::velk::UserApi& api) {
        // This call already answers with a bool, and false is also its failure value, so it is
        // passed on as it is.
        auto task = api.fleetTierStatus("device-0001");
        co_return co_await std::move(task);
    }
    static QCoro::Task<bool> pingAnswered(::velk::UserApi& api) {
        auto task = api.ping("device-0001", "windows", "1.0");
        co_await std::move(task);
        co_return false; // nothing of a ping's answer is used
    }
};

// Named after the module.
using UserApi = UserApiTest;

// A 2xx whose body is not a JSON object still counts as success, with an empty object, so callers
// must check for the members they need. Malformed UTF-8 is the exception: it is an error even at
// status 200.
TEST_F(UserApi, SendToAnswersTheObjectOfA2xxElseWhyItFailed) {
    using Kind = ApiError::Kind;
    struct Case {
        const char* name;
        Reply reply;
        Result<QJsonObject, ApiError> expected;
    };
    // A status error keeps the body when that parses as an object, as in the 503 case, and
    // otherwise carries none. A refused connection has no status to report and gives
    // Kind::Network.
    const Case cases[] = {
        {"2xx object", Reply::ok(R"({"a":1})", 201), jsonOf(R"({"a":1})")},
        {"2xx not JSON", Reply::ok("<html>gateway</html>"), QJsonObject()},
        {"2xx array", Reply::ok("[1,2]"), QJsonObject()},
        {"2xx empty body", Reply::ok(""), QJsonObject()},
        {"503 with a body", Reply::ok(R"({"vpn_uuid":"u-1","why":"busy"})", 503),
         fail(ApiError{Kind::Status, 503, jsonOf(R"({"vpn_uuid":"u-1","why":"busy"})")})},
        {"404 not JSON", Reply::ok("nope", 404), fail(ApiError{Kind::Status, 404})},
        {"a 3xx is not followed", Reply::ok("", 302), fail(ApiError{Kind::Status, 302})},
        {"malformed UTF-8", Reply::ok(QByteArray("{\"url\":\"\xff\xfe\"}")),
         fail(ApiError{Kind::NotUtf8, 200})},
        {"connect refused", Reply::fails(NetError::Kind::ConnectFailed),
         fail(ApiError{Kind::Network})},
    };
    const QUrl target = url(kPrimary, "/v1/x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        network.addReply(target, c.reply);
        const auto answer =
            run(api.sendTo(QString::fromLatin1(kPrimary), "POST", "/v1/x", QJsonObject()));
        ASSERT_TRUE(answer);
        // Fatal, because the branch below reads value() or error() according to the expected
        // outcome and needs the answer to be of the same sort.
        ASSERT_EQ(answer->ok(), c.expected.ok());
        if (c.expected.ok())
            EXPECT_EQ(answer->value(), c.expected.value());
        else
            EXPECT_EQ(answer->error(), c.expected.error());
        EXPECT_EQ(network.openConnections(), 0);
    }
}

TEST_F(UserApi, RequestCarriesJsonBodyMethodAndTimeouts) {
    network.addReply(url(kPrimary, "/v1/p"), Reply::ok("{}"));
    network.addReply(url(kPrimary, "/v1/g"), Reply::ok("{}"));
    run(api.sendTo(QString::fromLatin1(kPrimary), "PUT", "/v1/p", jsonOf(R"({"k":"v"})")));
    // std::nullopt means no body at all, unlike an empty QJsonObject; the GET must then go out
    // without a content type header too.
    run(api.sendTo(QString::fromLatin1(kPrimary), "GET", "/v1/g", std::nullopt));
    ASSERT_EQ(network.requests().size(), 2);

    const HttpRequest& post = network.requests()[0].request;
    EXPECT_EQ(post.method, "POST"); // anything but GET is a POST
    EXPECT_EQ(jsonOf(post.body), jsonOf(R"({"k":"v"})"));
    bool jsonType = false;
    for (const auto& [name, value] : post.headers)
        jsonType |= name.toLower() == "content-type" &&
                    value.toLower().startsWith("application/json") && value.contains("utf-8");
    EXPECT_TRUE(jsonType);
    EXPECT_EQ(post.connectTimeout, 8000);
    EXPECT_EQ(post.headTimeout, 12000);
    // Just the presence of the body limits is checked here; their effect is measured in the next
    // test.
    EXPECT_GT(post.bodyTimeout, 0);
    EXPECT_GT(post.maxBodyBytes, 0);

    const HttpRequest& get = network.requests()[1].request;
    EXPECT_EQ(get.method, "GET");
    EXPECT_TRUE(get.body.isEmpty());
    EXPECT_TRUE(get.headers.isEmpty());
}

// After the head the body is bounded in time and size: a body that trickles, never ends
// or never stops growing ends the call as a failure, with the connection closed.
TEST_F(UserApi, BodyThatTricklesNeverEndsOrOverflowsIsAFailure) {
    // A chunk arrives every 500 ms, so a time-out that restarted with each chunk would not fire.
    // The closing {} makes the whole body valid JSON, which leaves the overall body deadline as
    // the one reason to fail.
    Reply trickle = Reply::ok("");
    trickle.connectDelay = 100;
    trickle.headDelay = 200;
    for (int i = 0; i < 120; ++i)
        trickle.chunks.append({500, " "}); // valid JSON whitespace, 60 s in all
    trickle.chunks.append({0, "{}"});
    Reply endless = Reply::ok("");
    endless.connectDelay = 100;
    endless.headDelay = 200;
    endless.chunks = {{0, "{\"vpn_uuid\":"}};
    endless.endDelay = FakeNetwork::kNever;
    // One byte over the cap, and all of it blanks. Within the cap such a body would count as a
    // success with an empty object, so the expected failure can only come from its size.
    Reply huge = Reply::ok(QByteArray(::velk::UserApi::kMaxBodyBytes + 1, ' '));
    huge.connectDelay = 100;
    huge.headDelay = 200;
    struct Case {
        const char* name;
        Reply reply;
        Millis endsAt; // from the start of the call
    };
    // The 300 ms are 100 for the connect plus 200 for the head, so the body time-out is counted
    // from the head and not from the start of the call. The oversized body fails as soon as it
    // arrives, without waiting for that time-out.
    const Case cases[] = {
        {"trickling", trickle, 300 + ::velk::UserApi::kBodyTimeout},
        {"endless", endless, 300 + ::velk::UserApi::kBodyTimeout},
        {"over the cap", huge, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        network.addReply(url(kPrimary, "/v1/session"), c.reply);
        const Millis start = scheduler.now();
        std::optional<Result<QJsonObject, ApiError>> out;
        auto task = captureInto(api.send("POST", "/v1/session", QJsonObject()), out);
        scheduler.advance(c.endsAt - 1);
        EXPECT_FALSE(out) << "ended early";
        scheduler.advance(1);
        ASSERT_TRUE(out) << "still waiting at " << scheduler.now() - start;
        // The outer optional says that the call ended; the Result inside it must be a failure.
        ASSERT_FALSE(*out);
        EXPECT_EQ(out->error().kind, ApiError::Kind::Network);
        EXPECT_EQ(network.openConnections(), 0);
        // 120 s is twice the length of the trickle, so whatever is still scheduled for this case
        // falls due before the next one starts.
        scheduler.advance(120'000);
    }
}

TEST_F(UserApi, ConnectAndHeadHaveTheirOwnDeadlines) {
    Reply connectHang;
    connectHang.connectDelay = FakeNetwork::kNever;
    Reply headHang = Reply::silent();
    headHang.connectDelay = 1000;
    // The head deadline starts once the connection is up: connected at 1000, the call ends at
    // 13000. Counted from the start of the call it would end at 12000.
    const std::pair<Reply, Millis> cases[] = {{connectHang, 8000}, {headHang, 1000 + 12000}};
    for (const auto& [reply, endsAt] : cases) {
        network.addReply(url(kPrimary, "/v1/x"), reply);
        const Millis start = scheduler.now();
        std::optional<Result<QJsonObject, ApiError>> out;
        auto task = captureInto(api.send("POST", "/v1/x", QJsonObject()), out);
        scheduler.advance(endsAt - 1);
        EXPECT_FALSE(out);
        scheduler.advance(1);
        ASSERT_TRUE(out) << scheduler.now() - start;
        ASSERT_FALSE(*out);
        EXPECT_EQ(out->error().kind, ApiError::Kind::Network);
        EXPECT_EQ(network.openConnections(), 0);
    }
}

TEST_F(UserApi, SessionNeedsADeviceIdOfEightCharacters) {
    // Any request would get a valid credential, so the failure for the seven-character id can only
    // come from the check made before sending.
    network.setHandler([](const HttpRequest&) { return Reply::ok(R"({"vpn_uuid":"u-1"})"); });
    EXPECT_FALSE(*run(api.sessionInfo("1234567", {})));
    EXPECT_TRUE(network.requests().isEmpty());

    // Eight characters are just enough. With no mirrors given, the client's own base is the one
    // asked.
    const auto mint = run(api.sessionInfo("12345678", {}));
    ASSERT_TRUE(*mint);
    EXPECT_EQ((*mint)->vpnUuid, "u-1");
    ASSERT_EQ(network.requests().size(), 1);
    EXPECT_EQ(network.requests()[0].request.url, url(kPrimary, "/v1/session"));
    EXPECT_EQ(jsonOf(network.requests()[0].request.body),
              jsonOf(R"({"device_id":"12345678","refetch":true})"));
}

TEST_F(UserApi, SessionMovesToTheMirrorsOnFailureOrWithoutACredential) {
    // A 503 that carries a credential is still a failure; a 200 without one is skipped.
    network.addReply(url(kPrimary, "/v1/session"), Reply::ok(R"({"vpn_uuid":"u-bad"})", 503));
    // An empty credential in a 200 counts as none, so the search goes on to mirror 2, whose answer
    // ends it. Mirror 3 would also mint, but it must not be asked.
    network.addReply(url(kMirror1, "/v1/session"), Reply::ok(R"({"vpn_uuid":""})"));
    network.addReply(url(kMirror2, "/v1/session"),
                     Reply::ok(R"({"vpn_uuid":"u-2","fresh":true,"ready":["Reality"]})"));
    network.addReply(url(kMirror3, "/v1/session"), Reply::ok(R"({"vpn_uuid":"u-3"})"));
    const auto mint = run(api.sessionInfo("device-0001", {kMirror1, kMirror2, kMirror3}));
    ASSERT_TRUE(*mint);
    EXPECT_EQ((*mint)->vpnUuid, "u-2");
    EXPECT_TRUE((*mint)->fresh);
    // The server's "Reality" comes back in lower case, so callers can compare the names without
    // regard to how they were sent.
    EXPECT_EQ((*mint)->ready, QStringList{"reality"});
    EXPECT_EQ(requestedUrls(), (QStringList{url(kPrimary, "/v1/session").toString(),
                                            url(kMirror1, "/v1/session").toString(),
                                            url(kMirror2, "/v1/session").toString()}));
}

TEST_F(UserApi, SessionGivesNothingWhenEveryBaseFails) {
    network.setHandler(
        [](const HttpRequest&) { return Reply::fails(NetError::Kind::ConnectFailed); });
    EXPECT_FALSE(*run(api.sessionInfo("device-0001", {kMirror1, kMirror2})));
    // The primary and the two mirrors are tried once each; there is no second round.
    EXPECT_EQ(network.requests().size(), 3);
}

TEST_F(UserApi, SessionMintIsReadTolerantly) {
    struct Case {
        const char* body;
        std::optional<SessionMint> expected;
    };
    // Without a usable vpn_uuid there is no mint at all, while faults in the other members fall
    // back to defaults. fresh needs a literal true, so "true" and 1 read as false, and a ready
    // that is not an array gives an empty list.
    const Case cases[] = {
        {R"({})", std::nullopt},
        {R"({"vpn_uuid":""})", std::nullopt},
        {R"({"vpn_uuid":null})", std::nullopt},
        {R"({"vpn_uuid":"u","fresh":true})", SessionMint{"u", true, {}}},
        {R"({"vpn_uuid":"u","fresh":"true"})", SessionMint{"u", false, {}}},
        {R"({"vpn_uuid":"u","fresh":1})", SessionMint{"u", false, {}}},
        {R"({"vpn_uuid":1234,"ready":"reality"})", SessionMint{"1234", false, {}}},
        {R"({"vpn_uuid":"u","ready":[" Reality ","",7,"  ","XHTTP",null]})",
         SessionMint{"u", false, {"reality", "xhttp"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto mint = ::velk::UserApi::parseSessionMint(jsonOf(c.body));
        ASSERT_EQ(mint.has_value(), c.expected.has_value());
        // Both sides are empty here, as the assertion above has established, so there is nothing
        // to compare.
        if (!mint)
            continue;
        EXPECT_EQ(mint->vpnUuid, c.expected->vpnUuid);
        EXPECT_EQ(mint->fresh, c.expected->fresh);
        EXPECT_EQ(mint->ready, c.expected->ready);
    }
}

TEST_F(UserApi, TelegramLinkNeedsAUrlInA2xxObject) {
    const QUrl target = url(kPrimary, "/v1/tg/link-token");
    // The first reply is a bare link, not an object, so it yields no url member. The 500 shows
    // that a good url is ignored when the status is a failure.
    const std::pair<Reply, std::optional<QString>> cases[] = {
        {Reply::ok("https://t.me/velk?start=abc"), std::nullopt}, // not JSON
        {Reply::ok(R"({"url":""})"), std::nullopt},
        {Reply::ok(R"({"url":"https://t.me/x"})", 500), std::nullopt},
        {Reply::ok(R"({"url":"https://t.me/x"})"), QString("https://t.me/x")},
    };
    for (const auto& [reply, expected] : cases) {
        network.addReply(target, reply);
        EXPECT_EQ(*run(api.telegramLinkUrl("device-0001")), expected);
    }
    // Runs over the failed calls too: each request carries the id as deviceId, where the session
    // call names it device_id.
    for (const auto& r : network.requests())
        EXPECT_EQ(jsonOf(r.request.body), jsonOf(R"({"deviceId":"device-0001"})"));
}

TEST_F(UserApi, FleetStatusIsSyncedOnlyForALiteralTrue) {
    const QUrl target = url(kPrimary, "/v1/user/fleet-status");
    // A failed status or connection also gives false, so a caller can't tell "not synced" from
    // "could not ask". The 502 case has synced set to true to show that the status is looked at
    // first.
    const std::pair<Reply, bool> cases[] = {
        {Reply::ok(R"({"synced":true})"), true},
        {Reply::ok(R"({"synced":"true"})"), false},
        {Reply::ok(R"({"synced":false})"), false},
        {Reply::ok(R"({"synced":true})", 502), false},
        {Reply::fails(NetError::Kind::ConnectTimeout), false},
    };
    for (const auto& [reply, expected] : cases) {
        network.addReply(target, reply);
        EXPECT_EQ(*run(api.fleetTierStatus("device-0001")), expected);
    }
    // Five cases and five requests: a failure is not retried.
    ASSERT_EQ(network.requests().size(), 5);
    EXPECT_EQ(jsonOf(network.requests()[0].request.body), jsonOf(R"({"deviceId":"device-0001"})"));
}

TEST_F(UserApi, PingSendsItsFourMembers) {
    network.setHandler([](const HttpRequest&) { return Reply::ok("{}"); });
    bool done = false;
    // An empty version is sent as "unknown" instead of being left out, so the body keeps its four
    // members.
    auto first = markDone(api.ping("device-0001", "windows", ""), done);
    scheduler.advance(1000);
    EXPECT_TRUE(done);
    auto second = markDone(api.ping("device-0001", "windows", "1.4.0+12"), done);
    scheduler.advance(1000);
    ASSERT_EQ(network.requests().size(), 2);
    EXPECT_EQ(network.requests()[0].request.url, url(kPrimary, "/v1/user/ping"));
    EXPECT_EQ(
        jsonOf(network.requests()[0].request.body),
        jsonOf(
            R"({"deviceId":"device-0001","platform":"windows","appVersion":"unknown","app":"velkvpn"})"));
    // A version that is given goes out unchanged, including its + suffix.
    EXPECT_EQ(jsonOf(network.requests()[1].request.body).value("appVersion"), "1.4.0+12");
}

// The client may go while a call is in flight (a caller that stopped waiting leaves the
// call running): the call ends with its failure value, sends nothing more and touches
// nothing of the client afterwards (ASan would report it).
TEST_F(UserApi, DestroyedMidCallEndsTheCallWithoutTouchingTheClient) {
    struct Case {
        const char* name;
        QCoro::Task<bool> (*call)(::velk::UserApi&); // true: the call gave an answer
    };
    const Case cases[] = {
        {"session", &UserApiTest::sessionAnswered},
        {"link token", &UserApiTest::linkAnswered},
        {"fleet status", &UserApiTest::fleetAnswered},
        {"ping", &UserApiTest::pingAnswered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetwork net(scheduler);
        // The primary refuses late; a mirror would mint at once.
        Reply refused =
            Reply::ok(R"({"vpn_uuid":"u-1","url":"https://t.me/x","synced":true})", 503);
        // The head is due at 1000 ms and the client goes at 500, so the call is still waiting for
        // it at that moment. The body has the members of every successful answer, so a call that
        // took it for a success would return true.
        refused.headDelay = 1000;
        net.addReply(url(kPrimary, "/v1/session"), refused);
        net.addReply(url(kPrimary, "/v1/tg/link-token"), refused);
        net.addReply(url(kPrimary, "/v1/user/fleet-status"), refused);
        net.addReply(url(kPrimary, "/v1/user/ping"), refused);
        // A session call that went on after losing its client would mint here, giving true and a
        // second request.
        net.addReply(url(kMirror1, "/v1/session"), Reply::ok(R"({"vpn_uuid":"u-2"})"));
        auto client = std::make_unique<::velk::UserApi>(net, QString::fromLatin1(kPrimary));
        std::optional<bool> answered;
        auto task = captureInto(c.call(*client), answered);
        scheduler.advance(500);
        client.reset();
        // Far longer than the 12 s head time-out, so a call that neither stops nor gets its reply
        // would still have run out by now.
        scheduler.advance(60'000);
        ASSERT_TRUE(answered) << "the call never ended";
        EXPECT_FALSE(*answered);
        EXPECT_EQ(net.requests().size(), 1);
        EXPECT_EQ(net.openConnections(), 0);
    }
}

// Where text is expected a number reads as its digits while a double holds it exactly;
// beyond that (1e300 from a mirror) it is no identifier and reads as absent, and it never
// reaches an integer conversion.
TEST_F(UserApi, HugeNumbersWhereTextIsExpectedReadAsAbsent) {
    struct Case {
        const char* body;
        std::optional<QString> vpnUuid;
    };
    // The accepted range ends at 2^53 - 1. From 2^53 on, neighbouring integers share a double:
    // 2^53 + 1 would read as 2^53, so the digits could belong to another identifier. The sign is
    // kept, as -42 shows.
    const Case cases[] = {
        {R"({"vpn_uuid":1e300})", std::nullopt},
        {R"({"vpn_uuid":-1e300})", std::nullopt},
        {R"({"vpn_uuid":9223372036854775808})", std::nullopt}, // 2^63
        {R"({"vpn_uuid":9007199254740992})", std::nullopt},    // 2^53
        {R"({"vpn_uuid":9007199254740991})", QString("9007199254740991")},
        {R"({"vpn_uuid":-42})", QString("-42")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto mint = ::velk::UserApi::parseSessionMint(jsonOf(c.body));
        // A missing mint and a missing credential are the same thing here, so the mint is reduced
        // to its vpnUuid before comparing.
        EXPECT_EQ(mint ? std::optional<QString>(mint->vpnUuid) : std::nullopt, c.vpnUuid);
    }

    const QUrl target = url(kPrimary, "/v1/tg/link-token");
    // The same reading applies to url: a huge number of either sign gives no link, although the
    // status is 200 and the body is a proper object.
    for (const char* body : {R"({"url":1e300})", R"({"url":-1e300})"}) {
        SCOPED_TRACE(body);
        network.addReply(target, Reply::ok(body));
        EXPECT_EQ(*run(api.telegramLinkUrl("device-0001")), std::nullopt);
    }
}

} // namespace
} // namespace velk::test_support
