// The device id and the device session start-up in virtual time: every branch of the
// first mint, the stored credential with its 12-hour narrowing, and the server's re-key.
#include "backend_fixture.h"
#include "core/backend/device_session.h"
#include "core/model/preference_keys.h"
#include "core/platform/protected_preference.h"
#include "core/state/block_reports_state.h"
#include "core/state/dial_record.h"

#include <QRegularExpression>

namespace velk::test_support {
namespace {

using Reply = FakeNetwork::Reply;
namespace keys = prefkeys;

constexpr Millis kMinute = 60'000;
constexpr Millis kHour = 60 * kMinute;

// Keeps what a session works on outside the session, so a test can prepare it, destroy or replace
// the session and still look at the results. The preferences and the key folder last through
// relaunch(), while state is what one running process knows.
class DeviceSessionFixture : public BackendFixture {
protected:
    MemoryPreferences preferences;
    QTemporaryDir keyDir;
    SecretProtection protection{keyDir.path().toStdString()};
    SeededRandom random{7};
    DeviceSessionState state;
    DialRecord dialRecord;
    BlockReportsState blockReports;
    // Declared last, since make() hands it the members above: they exist before it and are
    // destroyed after it.
    std::unique_ptr<DeviceSession> session = make();

    std::unique_ptr<DeviceSession> make() {
        return std::make_unique<DeviceSession>(DeviceSession::Deps{
            .scheduler = scheduler,
            .preferences = &preferences,
            .protection = &protection,
            .secureRandom = random,
            .log = log,
            .endpoints = endpoints,
            .api = api,
            .state = state,
            .dialRecord = dialRecord,
            .blockReports = blockReports,
        });
    }

    // Another launch over the same preferences: fresh process state.
    void relaunch() {
        // Assigned in place because the session works on this very object. Only the state and the
        // session are new: dialRecord, blockReports, endpoints and the log carry on, so a loop
        // over cases has to set those itself where it matters.
        state = DeviceSessionState();
        session = make();
    }

    void start() {
        bool done = false;
        auto task = markDone(session->initDeviceSession(), done);
        // Replies without delays finish at this instant, so the clocks stay where they are.
        scheduler.advance(0);
        ASSERT_TRUE(done);
    }

    // Writes what an earlier launch would have left: the credential sealed, its mint time in
    // wall-clock milliseconds and its ready list in the clear.
    void storeCredential(const QString& credential, Millis at, const QStringList& ready) {
        ASSERT_TRUE(
            writeProtectedPreference(preferences, protection, keys::kDeviceUuid, credential));
        preferences.setInt(keys::kDeviceUuidAt, at);
        preferences.setStringList(keys::kDeviceUuidReady, ready);
    }

    std::optional<QString> storedCredential() {
        return readProtectedPreference(preferences, protection, keys::kDeviceUuid);
    }

    void answerSessions(const char* body) {
        // The body is copied into the handler and the URL is ignored, so the primary and the
        // mirrors give the same answer.
        network.setHandler([b = QByteArray(body)](const HttpRequest&) { return Reply::ok(b); });
    }

    int sessionRequests() const {
        int n = 0;
        for (const auto& r : network.requests())
            n += r.request.url.path() == "/v1/session";
        return n;
    }
};

using DeviceSession = DeviceSessionFixture;

TEST_F(DeviceSession, DeviceIdIsARandomV4UuidStoredOnce) {
    const QString id = ensureDeviceId(&preferences, &protection, random);
    static const QRegularExpression v4(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(v4.match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(readProtectedPreference(preferences, protection, keys::kDeviceId), id);
    EXPECT_EQ(ensureDeviceId(&preferences, &protection, random), id);

    // The cached form hands it to the configuration as its install key.
    EXPECT_EQ(session->ensureDeviceIdCached(), id);
    EXPECT_EQ(endpoints.installKey, id);

    // A failed write still gives an id for this run.
    MemoryPreferences failing;
    failing.setFailWrites(true);
    EXPECT_EQ(ensureDeviceId(&failing, &protection, random).size(), 36);
}

// The id mints the tunnel credential, so it is kept like the credential: never in the clear.
TEST_F(DeviceSession, DeviceIdIsStoredProtectedAndAClearOneIsMigrated) {
    // Reads the stored text as it is, without opening it; a missing key gives an empty string.
    const auto raw = [&] {
        return preferences.getString(keys::kDeviceId).value_or(QString());
    };
    const auto sealed = [](const QString& value) {
        const QByteArray bytes = value.toUtf8();
        return SecretProtection::isProtected(std::string_view(bytes.constData(), bytes.size()));
    };

    const QString made = ensureDeviceId(&preferences, &protection, random);
    EXPECT_TRUE(sealed(raw()));
    EXPECT_FALSE(raw().contains(made));

    // An older build's id in the clear is kept (the backend knows the device by it) and
    // written back protected.
    const QString old = "0f8fad5b-d9cb-469f-a165-70867728950e";
    preferences.setString(keys::kDeviceId, old);
    EXPECT_EQ(ensureDeviceId(&preferences, &protection, random), old);
    EXPECT_TRUE(sealed(raw()));
    EXPECT_FALSE(raw().contains(old));
    EXPECT_EQ(readProtectedPreference(preferences, protection, keys::kDeviceId), old);
    // A new session has nothing cached, so this id must come from the protected copy.
    relaunch();
    EXPECT_EQ(session->ensureDeviceIdCached(), old);

    // A protected value that no longer opens (another user's or machine's) is replaced.
    QTemporaryDir otherKeys;
    SecretProtection other{otherKeys.path().toStdString()};
    // other has its own key folder, so it cannot open what protection wrote; the id is drawn anew
    // and sealed with the other key.
    const QString fresh = ensureDeviceId(&preferences, &other, random);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(readProtectedPreference(preferences, other, keys::kDeviceId), fresh);

    // Without protection nothing is read or stored: the id lives for this run only.
    MemoryPreferences bare;
    bare.setString(keys::kDeviceId, "0f8fad5b-d9cb-469f-a165-70867728950e");
    const QString unstored = ensureDeviceId(&bare, nullptr, random);
    // The clear id is passed over as well, not only left unmigrated, and stays in the preferences
    // untouched.
    EXPECT_NE(unstored, old);
    EXPECT_EQ(bare.getString(keys::kDeviceId), old);
}

// The window is half open: it covers ages from 0 up to, but not including, 12 h = 43'200'000 ms.
// At 43'199'999 the list still applies and one millisecond later it does not. An age below zero or
// a mint time of zero or less gives an empty list too, and an empty list means no narrowing.
TEST_F(DeviceSession, NarrowingHoldsForTwelveHoursAfterTheMint) {
    const QStringList ready{"reality"};
    const Millis minted = 1'767'225'600'000;
    struct Case {
        const char* name;
        QStringList set;
        Millis mintedAt;
        Millis now;
        QStringList expected;
    };
    const Case cases[] = {
        {"empty set", {}, minted, minted + 1, {}},
        {"no mint time", ready, 0, minted, {}},
        {"negative mint time", ready, -5, minted, {}},
        {"at the mint", ready, minted, minted, ready},
        {"11 h 59 min", ready, minted, minted + 12 * kHour - kMinute, ready},
        {"last millisecond", ready, minted, minted + 12 * kHour - 1, ready},
        {"12 h", ready, minted, minted + 12 * kHour, {}},
        {"clock went back", ready, minted, minted - 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(narrowedReadyTransports(c.set, c.mintedAt, c.now), c.expected);
    }
}

TEST_F(DeviceSession, StoredCredentialIsNarrowedUntilTwelveHoursThenForGood) {
    const Millis now = scheduler.wallNow();
    // 12 h less a minute is 719 minutes, leaving the 1m that the log line names.
    storeCredential("cred-1", now - (12 * kHour - kMinute), {"reality"});
    answerSessions(R"({"vpn_uuid":"cred-1"})");
    start();

    EXPECT_EQ(state.deviceUuid, "cred-1");
    EXPECT_EQ(state.narrowedReadyTransports(scheduler.wallNow()), QStringList{"reality"});
    EXPECT_TRUE(logText().contains(
        "credential is 719m old — still narrowed to reality until the node's fallback sync "
        "has run (lifts on its own in 1m)"))
        << logText().toStdString();
    EXPECT_EQ(sessionRequests(), 1); // the re-check ran and found the same credential

    scheduler.jumpWallClock(kMinute);
    // The age is now exactly 12 h, so this call answers empty and also clears the list and the
    // mint time in the state; the wall-clock jump fires no timer that could have done it.
    EXPECT_TRUE(state.narrowedReadyTransports(scheduler.wallNow()).isEmpty());
    EXPECT_TRUE(state.freshUuidReadyTransports.isEmpty());
    EXPECT_EQ(state.deviceUuidMintedAt, 0);
    // Ended for good: a clock moved back does not bring it back.
    scheduler.jumpWallClock(-2 * kMinute);
    // The age would be 718 minutes, inside the window again, but there is no mint time left to
    // measure from.
    EXPECT_TRUE(state.narrowedReadyTransports(scheduler.wallNow()).isEmpty());
    EXPECT_EQ(state.deviceUuid, "cred-1");
}

TEST_F(DeviceSession, StoredCredentialPastItsWindowIsNotNarrowedNorLogged) {
    storeCredential("cred-1", scheduler.wallNow() - 13 * kHour, {"reality"});
    answerSessions(R"({"vpn_uuid":"cred-1"})");
    start();
    EXPECT_EQ(state.deviceUuid, "cred-1");
    EXPECT_TRUE(state.freshUuidReadyTransports.isEmpty());
    EXPECT_FALSE(logText().contains("still narrowed"));
}

// A first mint has three outcomes. A fresh credential with a ready list is used at once, narrowed
// to that list in lower case (Reality becomes reality). A fresh one without a list is stored with
// the five names below but not used in this launch, so deviceUuid stays empty. One that is not
// fresh is used without narrowing, and its ready list is ignored.
TEST_F(DeviceSession, FirstMintIsUsedNarrowedOrDeferredByItsFreshFlagAndReadyList) {
    struct Case {
        const char* name;
        const char* answer;
        QString deviceUuid;
        QStringList readyInState;
        bool mintedNow;
        std::optional<QStringList> readyStored;
        const char* logLine;
    };
    const QStringList five{"reality", "shadowsocks", "xhttp", "cdn", "webproxy"};
    const Case cases[] = {
        {"fresh with a ready list",
         R"({"vpn_uuid":"c-1","fresh":true,"ready":["Reality","cdn"]})",
         "c-1",
         {"reality", "cdn"},
         true,
         QStringList{"reality", "cdn"},
         nullptr},
        {"fresh without a ready list",
         R"({"vpn_uuid":"c-1","fresh":true,"ready":[]})",
         "",
         {},
         false,
         five,
         "credential minted but not yet announced as ready — using the shared identity this "
         "launch, as before"},
        {"not fresh",
         R"({"vpn_uuid":"c-1","fresh":false,"ready":["reality"]})",
         "c-1",
         {},
         false,
         std::nullopt,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a stored credential the session has to mint one; the stale list shows that each
        // case overwrites or removes what was there.
        preferences.remove(keys::kDeviceUuid);
        preferences.setStringList(keys::kDeviceUuidReady, {"stale"});
        relaunch();
        answerSessions(c.answer);
        start();
        EXPECT_EQ(state.deviceUuid, c.deviceUuid);
        EXPECT_EQ(state.freshUuidReadyTransports, c.readyInState);
        // The state has a mint time only in the narrowed case; the preferences get it in all
        // three.
        EXPECT_EQ(state.deviceUuidMintedAt, c.mintedNow ? scheduler.wallNow() : 0);
        EXPECT_EQ(storedCredential(), "c-1");
        EXPECT_EQ(preferences.getInt(keys::kDeviceUuidAt), scheduler.wallNow());
        // nullopt stands for an absent key, which is not the same as a stored empty list.
        EXPECT_EQ(preferences.getStringList(keys::kDeviceUuidReady), c.readyStored);
        if (c.logLine) {
            EXPECT_TRUE(logText().contains(c.logLine)) << logText().toStdString();
        }
    }
}

TEST_F(DeviceSession, CredentialIsStoredProtected) {
    answerSessions(R"({"vpn_uuid":"secret-credential-1","fresh":false})");
    start();
    const QString raw = preferences.getString(keys::kDeviceUuid).value_or(QString());
    EXPECT_TRUE(raw.startsWith(QString::fromLatin1(SecretProtection::kProtectedMarker.data(),
                                                   SecretProtection::kProtectedMarker.size())));
    EXPECT_FALSE(raw.contains("secret-credential-1"));
    EXPECT_EQ(storedCredential(), "secret-credential-1");
}

TEST_F(DeviceSession, FreshMintWithoutReadyListIsNarrowedToFiveAtTheNextLaunch) {
    answerSessions(R"({"vpn_uuid":"c-1","fresh":true})");
    // A missing ready key counts like an empty list, so the credential is put off to the next
    // launch.
    start();
    EXPECT_TRUE(state.deviceUuid.isEmpty());

    // Two hours give the 120m in the log and lie within the 12 h. The second launch starts from
    // the stored credential; its re-check gets the same id again, so the fresh flag in the answer
    // no longer matters.
    scheduler.jumpWallClock(2 * kHour);
    relaunch();
    start();
    EXPECT_EQ(state.deviceUuid, "c-1");
    EXPECT_EQ(state.narrowedReadyTransports(scheduler.wallNow()),
              (QStringList{"reality", "shadowsocks", "xhttp", "cdn", "webproxy"}));
    EXPECT_TRUE(logText().contains("credential is 120m old — still narrowed to "
                                   "reality/shadowsocks/xhttp/cdn/webproxy"));
}

TEST_F(DeviceSession, NoCredentialAnywhereLeavesEverythingAsItWas) {
    // The body carries a credential, but with status 503 it is not taken, and the next endpoint is
    // asked.
    network.setHandler([](const HttpRequest&) { return Reply::ok(R"({"vpn_uuid":"x"})", 503); });
    start();
    EXPECT_TRUE(state.deviceUuid.isEmpty());
    EXPECT_FALSE(preferences.contains(keys::kDeviceUuid));
    EXPECT_FALSE(preferences.contains(keys::kDeviceUuidAt));
    EXPECT_EQ(sessionRequests(), 4); // the primary and three mirrors
    // The device id was made and handed on even though the session failed.
    EXPECT_EQ(endpoints.installKey.size(), 36);
}

TEST_F(DeviceSession, ReKeyedCredentialIsAdoptedFromAMirror) {
    storeCredential("cred-old", scheduler.wallNow() - 30 * kHour, {});
    // These marks belong to the old credential; they are set here to show that adopting a new one
    // resets them.
    preferences.setBool(keys::kDeviceUuidConfirmed, true);
    dialRecord.credentialSuspended = true;
    dialRecord.credentialDialsWithoutTraffic = 5;
    network.addReply(url(kPrimary, "/v1/session"), Reply::fails(NetError::Kind::ConnectFailed));
    network.addReply(url(kMirror1, "/v1/session"),
                     Reply::ok(R"({"vpn_uuid":"cred-new","fresh":false,"ready":["xhttp","cdn"]})"));
    start();

    EXPECT_EQ(state.deviceUuid, "cred-new");
    // For a re-key the ready list alone decides: it narrows here though fresh is false, whereas a
    // first mint with that flag ignores its list. The window starts at the adoption, not at the
    // old mint 30 h ago.
    EXPECT_EQ(state.freshUuidReadyTransports, (QStringList{"xhttp", "cdn"}));
    EXPECT_EQ(state.deviceUuidMintedAt, scheduler.wallNow());
    EXPECT_FALSE(state.deviceUuidConfirmed);
    EXPECT_EQ(preferences.getBool(keys::kDeviceUuidConfirmed), false);
    EXPECT_FALSE(dialRecord.credentialSuspended);
    EXPECT_EQ(dialRecord.credentialDialsWithoutTraffic, 0);
    EXPECT_EQ(storedCredential(), "cred-new");
    EXPECT_EQ(preferences.getInt(keys::kDeviceUuidAt), scheduler.wallNow());
    EXPECT_EQ(preferences.getStringList(keys::kDeviceUuidReady), (QStringList{"xhttp", "cdn"}));
    EXPECT_TRUE(logText().contains("device credential was re-keyed by the server — adopted, "
                                   "narrowed to xhttp/cdn until the node's fallback sync has run"))
        << logText().toStdString();
}

TEST_F(DeviceSession, ReKeyWithoutReadinessHasNoNarrowing) {
    // One hour old, so the old credential is still narrowed to reality; that must not pass on to
    // the new one.
    storeCredential("cred-old", scheduler.wallNow() - kHour, {"reality"});
    answerSessions(R"({"vpn_uuid":"cred-new","fresh":true})");
    start();
    EXPECT_EQ(state.deviceUuid, "cred-new");
    EXPECT_TRUE(state.freshUuidReadyTransports.isEmpty());
    EXPECT_EQ(state.deviceUuidMintedAt, 0);
    // The key is there with an empty list, not removed.
    EXPECT_EQ(preferences.getStringList(keys::kDeviceUuidReady), QStringList());
    EXPECT_TRUE(logText().contains(
        "device credential was re-keyed by the server — adopted, no readiness reported"));
}

TEST_F(DeviceSession, SameOrNoAnswerOnReCheckChangesNothing) {
    // The same id and an empty id both mean there is nothing to adopt.
    for (const char* answer : {R"({"vpn_uuid":"cred-1"})", R"({"vpn_uuid":""})"}) {
        SCOPED_TRACE(answer);
        storeCredential("cred-1", scheduler.wallNow() - kHour, {"reality"});
        preferences.setBool(keys::kDeviceUuidConfirmed, true);
        dialRecord.credentialSuspended = true;
        // This clears the state but not dialRecord, so the confirmation and the narrowing below
        // must come from the preferences, while the suspension must simply survive the start.
        relaunch();
        answerSessions(answer);
        start();
        EXPECT_EQ(state.deviceUuid, "cred-1");
        EXPECT_TRUE(state.deviceUuidConfirmed);
        EXPECT_TRUE(dialRecord.credentialSuspended);
        EXPECT_EQ(state.freshUuidReadyTransports, QStringList{"reality"});
        EXPECT_FALSE(logText().contains("re-keyed"));
    }
}

TEST_F(DeviceSession, StartRestoresConfirmationAndTheBlockReportQueue) {
    preferences.setBool(keys::kDeviceUuidConfirmed, true);
    preferences.setStringList(keys::kPendingBlockReports, {"ip|198.51.100.7", "front|cdn.example"});
    preferences.setStringList(keys::kIpReportNet, {"198.51.100.7|wifi-a"});
    // Present before the start and absent after it: the stored queue replaces the one in memory
    // instead of being added to it.
    blockReports.pendingBlockReports = {"from|before"};
    answerSessions(R"({})");
    start();
    EXPECT_TRUE(state.deviceUuidConfirmed);
    EXPECT_EQ(blockReports.pendingBlockReports,
              (QStringList{"ip|198.51.100.7", "front|cdn.example"}));
    EXPECT_EQ(blockReports.ipReportNet.value("198.51.100.7"), "wifi-a");
}

TEST_F(DeviceSession, WithoutSecretProtectionTheCredentialIsUsedButNeverStored) {
    ::velk::DeviceSession::Deps deps{
        .scheduler = scheduler,
        .preferences = &preferences,
        .protection = nullptr,
        .secureRandom = random,
        .log = log,
        .endpoints = endpoints,
        .api = api,
        .state = state,
        .dialRecord = dialRecord,
        .blockReports = blockReports,
    };
    // The full name is needed, since DeviceSession means the fixture in this namespace.
    session = std::make_unique<::velk::DeviceSession>(deps);
    answerSessions(R"({"vpn_uuid":"cred-1","fresh":false})");
    start();
    EXPECT_EQ(state.deviceUuid, "cred-1");
    EXPECT_FALSE(preferences.contains(keys::kDeviceUuid));
}

// The session may go while its start-up or the detached re-check waits for the backend:
// neither touches the gone object nor the state afterwards (ASan would report it).
TEST_F(DeviceSession, DestroyedWhileWaitingForTheBackendTouchesNothingAfterwards) {
    Reply lateMint = Reply::ok(R"({"vpn_uuid":"cred-new","fresh":true,"ready":["reality"]})");
    // The reply comes 1000 ms after the request; the session is destroyed at 500, and the 60'000
    // that follow take the clock well past its arrival.
    lateMint.headDelay = 1000;
    network.setHandler([lateMint](const HttpRequest&) { return lateMint; });
    struct Case {
        const char* name;
        std::optional<QString> stored;
    };
    const Case cases[] = {
        {"the re-check of a stored credential", QString("cred-old")},
        {"the first mint", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preferences.remove(keys::kDeviceUuid);
        if (c.stored)
            storeCredential(*c.stored, scheduler.wallNow() - 30 * kHour, {});
        relaunch();
        auto task = session->initDeviceSession();
        scheduler.advance(500);
        session.reset();
        scheduler.advance(60'000);
        // With a stored credential the start has already taken it and only the re-check waits;
        // without one the start itself waits. The expected state is therefore the old credential
        // or an empty string.
        EXPECT_EQ(state.deviceUuid, c.stored.value_or(QString()));
        // A mint that arrives late is not written to the preferences either.
        EXPECT_EQ(storedCredential(), c.stored);
        EXPECT_FALSE(logText().contains("re-keyed")) << logText().toStdString();
    }
}

} // namespace
} // namespace velk::test_support
