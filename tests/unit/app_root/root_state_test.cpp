/*
 * Tests how the root state ties application lifecycle, configuration fetches, backend pings and
 * the VPN controller together. The fixture hands it callbacks that record each call in counters
 * and lists, while the controller is the real one over a scripted channel. A test calls start(),
 * often connect(), then moves virtual time or sends a lifecycle state and compares the records
 * with a baseline taken beforehand. Time limits are tried on both sides, and some tests destroy or
 * dispose the root to see that its timers and pending fetches no longer act.
 */
#include "controller_fixture.h"
#include "core/app_root/root_state.h"
#include "core/app_root/vpn_wiring.h"
#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"
#include "core/settings/settings_store.h"
#include "core/state/dial_record.h"
#include "core/state/probe_state.h"
#include "core/state/route_notes.h"

namespace velk::test_support {
namespace {

constexpr Millis kMinute = 60'000;

// The root state over the real controller (built by buildVpnController over the real
// bridge and a scripted channel); the configuration fetch, the ping and the passive
// evidence are recorded by the test.
class RootStateTest : public ControllerFixture {
protected:
    // The callbacks capture the fixture and are used for as long as the root lives, so the
    // fixture's members have to outlive it.
    RootStateDeps deps() {
        return RootStateDeps{
            .scheduler = scheduler,
            .routeNotes = routeNotes,
            .buildVpnController = [this] { return makeController(); },
            .fetchRemoteConfig = [this] { return fetch(); },
            .cdnForced = [this] { return cdnForced; },
            .egressIp = [this] { return egress; },
            .deviceId = [] { return QStringLiteral("device-0001"); },
            .ping = [this](QString id, QString platform, QString version) -> QCoro::Task<void> {
                // This lambda is no coroutine itself: it records the call at once and returns a
                // finished task, so the entry is there even if the caller never awaits it.
                pings.push_back(id + QLatin1Char(' ') + platform + QLatin1Char(' ') + version);
                return done();
            },
            .appVersionText = [this] { return versionText; },
            .initDeviceSession =
                [this] {
                    ++deviceSessionStarts;
                    return done();
                },
            .noteEgress = [this](const QString& e) { notedEgress.push_back(e); },
            .rememberLineExitIp = [this] { ++lineExitNotes; },
            .reportForeignTunnel = [this](bool whileConnected) -> QCoro::Task<void> {
                foreignReports.push_back(whileConnected);
                return done();
            },
            .portTierChecks = [this](VpnController&) { ++tierChecks; },
        };
    }

    std::unique_ptr<VpnController> makeController() {
        // The raw pointer is kept for the tests, since ownership moves into the networkMonitor
        // callback below.
        auto feedOwned = std::make_unique<FakeNetworkFeed>();
        feed = feedOwned.get();
        auto made = buildVpnController(VpnWiring{
            .bridge = {.scheduler = scheduler,
                       .channel = channel,
                       .links = links,
                       .remoteConfig = remote,
                       .lookups = lookups,
                       .deployment = deployment,
                       .groupTrace = groupTrace,
                       .log = log,
                       .secureRandom = random,
                       .preferences = nullptr,
                       .protection = nullptr},
            .dialFlags = dialFlags,
            .settings = [this] { return settings.get(); },
            .remoteConfig = remote,
            .probe = probeState,
            .probeRxMeter = meter,
            .tunnelProbe = [this]() -> QCoro::Task<bool> { return answerAfter(true, 0); },
            .networkMonitor = [fo = std::make_shared<std::unique_ptr<FakeNetworkFeed>>(std::move(
                                   feedOwned))]() mutable -> std::unique_ptr<NetworkChangeFeed> {
                // The shared_ptr keeps the lambda copyable, which a captured unique_ptr would not.
                // The feed can be handed out only once; a second call would return null.
                return std::move(*fo);
            },
            .recordUsage = [](std::int64_t, std::int64_t) {},
            .penalizeLastDialedEndpoint = [] {},
            .resetTransportChain =
                [this](bool user, bool voidEvidence) {
                    chainResets.emplace_back(user, voidEvidence);
                },
            .chainHasUntriedMember = [] { return false; },
            .onNetworkChanged = [] {},
        });
        if (!made)
            return nullptr;
        // Moving the unique_ptr out does not move the controller, so the address of its bridge
        // stays valid after the return.
        bridgePtr = &(*made)->bridge();
        return std::move(*made);
    }

    static QCoro::Task<void> done() { co_return; }

    // A fetch that takes fetchTakes of virtual time and may flip CDN mode as it applies.
    QCoro::Task<bool> fetch() {
        // Counted before the pause, so fetches tells how many were begun, not how many ended.
        ++fetches;
        if (fetchTakes > 0) {
            auto pause = sleep(scheduler, fetchTakes);
            co_await std::move(pause);
        }
        // The mode changes only after the pause, so a caller sees the old value when it starts the
        // fetch and the new one when the fetch ends.
        if (flipCdnOnFetch)
            cdnForced = !cdnForced;
        co_return true;
    }

    void start() {
        root = std::make_unique<VelkVpnAppState>(deps());
        // initState() builds the controller through makeController(), so whatever the controller
        // should find, such as settings, must be in place before start(). runDue() then runs the
        // work already due without moving the clock.
        ASSERT_TRUE(root->initState());
        scheduler.runDue();
    }
    VpnController& vpnOf() { return *root->vpn(); }
    void connect() {
        // The service's answer is set before the tap, so that the controller finds the tunnel up
        // within the second that follows. A failed assertion here returns from the helper only,
        // and the calling test goes on.
        serviceSays("connected");
        vpnOf().toggle();
        scheduler.advance(1'000);
        ASSERT_EQ(vpnOf().state(), VpnState::connected);
    }
    void resume() { root->didChangeAppLifecycleState(Qt::ApplicationActive); }
    int statusCalls() const { return channel.count(QStringLiteral("status")); }

    RouteNotes routeNotes;
    ProbeState probeState;
    ProbeRxMeter meter;
    DialRecord dialRecord;
    std::unique_ptr<MemoryPreferences> preferences;
    // Declared after preferences, so it is destroyed before them: the store works on a pointer to
    // them. It stays null unless a test fills it, and the controller then gets a null store.
    std::unique_ptr<SettingsStore> settings;
    bool cdnForced = false;
    bool flipCdnOnFetch = false;
    Millis fetchTakes = 0;
    QString egress = QStringLiteral("198.51.100.7");
    QString versionText;
    int fetches = 0;
    int deviceSessionStarts = 0;
    int lineExitNotes = 0;
    int tierChecks = 0;
    QStringList pings;
    QStringList notedEgress;
    std::vector<bool> foreignReports;
    std::vector<std::pair<bool, bool>> chainResets;
    // Declared last and so destroyed first, because its callbacks reach into the members above.
    std::unique_ptr<VelkVpnAppState> root;
};

TEST_F(RootStateTest, StartUpPingsOnceStartsTheSessionAndSyncsWithTheService) {
    start();
    // No version has been set, so the ping carries "unknown" in its place.
    EXPECT_EQ(pings, QStringList{QStringLiteral("device-0001 windows unknown")});
    EXPECT_EQ(deviceSessionStarts, 1);
    // The sync after the first frame reads the service once.
    EXPECT_GE(statusCalls(), 1);
    // Start-up itself does not fetch; the first fetch comes with the refresh timer, one full
    // period later.
    EXPECT_EQ(fetches, 0);

    const int before = fetches;
    scheduler.advance(VelkVpnAppState::kRemoteRefreshPeriod);
    EXPECT_EQ(fetches, before + 1);
    // value() gives an empty string for an index out of range, so an empty list fails the
    // comparison and does not crash the test.
    EXPECT_EQ(notedEgress.value(notedEgress.size() - 1), QStringLiteral("198.51.100.7"));
    scheduler.advance(VelkVpnAppState::kRemoteRefreshPeriod);
    EXPECT_EQ(fetches, before + 2);
}

TEST_F(RootStateTest, TheVersionOfThePingIsTheConfigurationsOnceKnown) {
    versionText = QStringLiteral("1.4.0+12");
    start();
    EXPECT_EQ(pings, QStringList{QStringLiteral("device-0001 windows 1.4.0+12")});
}

TEST_F(RootStateTest, AResumeWithinThirtySecondsSyncsButDoesNotFetch) {
    start();
    // Sets the throttle's starting point. The first resume comes 1 + 20 = 21 s later, within the
    // 30 s, and the second after 31 s, when a fetch is allowed again.
    root->refreshRemoteConfig();
    scheduler.advance(1'000);
    const int fetchesBefore = fetches;
    const int statusBefore = statusCalls();
    scheduler.advance(20'000);
    resume();
    scheduler.runDue();
    EXPECT_EQ(fetches, fetchesBefore);
    EXPECT_GT(statusCalls(), statusBefore);

    // Past the throttle a resume fetches again.
    scheduler.advance(10'000);
    resume();
    EXPECT_EQ(fetches, fetchesBefore + 1);
}

TEST_F(RootStateTest, ResumesPingAgainOnlyAfterFifteenMinutes) {
    start();
    pings.clear();
    resume(); // t0: the first resume always bootstraps
    scheduler.advance(10 * kMinute);
    resume(); // t0 + 10 min
    scheduler.advance(6 * kMinute);
    resume(); // t0 + 16 min
    // The pings are those at t0 and t0 + 16 min. The interval runs from the last ping, not the
    // last resume; counted from the resume at t0 + 10 min, only 6 minutes would have passed.
    EXPECT_EQ(pings.size(), 2);
}

TEST_F(RootStateTest, ResumeAfterASuspensionCountsTheTimeAsleep) {
    start();
    pings.clear();
    resume();
    // The wall clock moves by 16 minutes while no timer runs, so the 15 minutes must be measured
    // on that clock for the second ping to come.
    scheduler.jumpWallClock(16 * kMinute); // no timers ran while the machine slept
    resume();
    EXPECT_EQ(pings.size(), 2);
}

TEST_F(RootStateTest, OtherLifecycleStatesChangeNothing) {
    start();
    const int fetchesBefore = fetches;
    const auto pingsBefore = pings.size();
    // Goes past the 30 s throttle, so that a fetch set off by one of these states would not be
    // held back and hidden.
    scheduler.advance(31'000);
    // Taken after the wait, because the status may be read again as time passes.
    const int statusAfterWait = statusCalls();
    for (auto s : {Qt::ApplicationInactive, Qt::ApplicationHidden, Qt::ApplicationSuspended})
        root->didChangeAppLifecycleState(s);
    EXPECT_EQ(fetches, fetchesBefore);
    EXPECT_EQ(pings.size(), pingsBefore);
    EXPECT_EQ(statusCalls(), statusAfterWait);
}

struct CdnFlipCase {
    const char* name;
    bool connected;
    int reconnects;
};

// The case's name, so that the CTest name carries no byte dump of the parameter.
void PrintTo(const CdnFlipCase& c, std::ostream* out) {
    *out << c.name;
}

class RootCdnFlipTest : public RootStateTest, public ::testing::WithParamInterface<CdnFlipCase> {};

TEST_P(RootCdnFlipTest, AFetchThatFlipsCdnModeReconnectsOnlyAConnectedTunnel) {
    start();
    if (GetParam().connected)
        connect();
    // Waits out the throttle, so that it cannot be what keeps the fetch from running.
    scheduler.advance(VelkVpnAppState::kRemoteRefreshThrottle);
    flipCdnOnFetch = true;
    fetchTakes = 2'000;
    root->refreshRemoteConfig(true);
    // Covers the 2 s of the fetch and leaves time for a reconnect to follow.
    scheduler.advance(10'000);
    flipCdnOnFetch = false;
    EXPECT_EQ(dialsWith(QString::fromLatin1(VelkVpnAppState::kCdnModeFlipped)),
              GetParam().reconnects);
    // A second fetch with no flip does not reconnect again.
    scheduler.advance(VelkVpnAppState::kRemoteRefreshThrottle);
    root->refreshRemoteConfig(true);
    scheduler.advance(10'000);
    // dialsWith() still includes the first reconnect, so an unchanged total means the second fetch
    // added none.
    EXPECT_EQ(dialsWith(QString::fromLatin1(VelkVpnAppState::kCdnModeFlipped)),
              GetParam().reconnects);
}

// The generated test names may hold only letters, digits and underscores, so a case's name must
// have no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Cases, RootCdnFlipTest,
                         ::testing::Values(CdnFlipCase{"connected", true, 1},
                                           CdnFlipCase{"disconnected", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootStateTest, AFetchThatEndsAfterDisposeTouchesNothing) {
    start();
    connect();
    scheduler.advance(VelkVpnAppState::kRemoteRefreshThrottle);
    flipCdnOnFetch = true;
    fetchTakes = 5'000;
    const auto notesBefore = notedEgress.size();
    root->refreshRemoteConfig(true);
    // The fetch is still in its 5 s pause and resumes within the advance below. A root still alive
    // would then have noted the egress address.
    root.reset();
    scheduler.advance(10'000);
    EXPECT_EQ(notedEgress.size(), notesBefore);
}

struct PlacementCase {
    const char* name;
    Millis gap;
    int forced;
};

void PrintTo(const PlacementCase& c, std::ostream* out) {
    *out << c.name;
}

class RootPlacementTest : public RootStateTest,
                          public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(RootPlacementTest, ADisconnectForcesAPlacementRefreshAtMostEveryTwoMinutes) {
    start();
    connect();
    vpnOf().toggle(); // the first disconnect always forces one
    scheduler.advance(1'000);
    const auto firstForced = root->lastPlacementFetchAt();
    ASSERT_TRUE(firstForced);
    scheduler.advance(2'000); // past the stop gesture
    connect();
    // Stops 1 s short of the gap, since the disconnect is read within the second after the tap.
    // With a gap of 121,000 the tap falls 120,000 ms after the first forced fetch, which is just
    // enough; with 60,000 it falls at 59,000 and is refused.
    scheduler.advance(*firstForced + GetParam().gap - 1'000 - scheduler.wallNow());
    // Taken after the long wait, so that fetches made during it do not count.
    const int before = fetches;
    vpnOf().toggle(); // the user stops; the service reads disconnected within a second
    scheduler.advance(1'000);
    ASSERT_EQ(vpnOf().state(), VpnState::disconnected);
    EXPECT_EQ(fetches - before, GetParam().forced);
    // A refused fetch leaves the time stamp alone, so it does not push the next permitted one
    // further away.
    EXPECT_EQ(root->lastPlacementFetchAt() != firstForced, GetParam().forced == 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RootPlacementTest,
                         ::testing::Values(PlacementCase{"after60s", 60'000, 0},
                                           PlacementCase{"after121s", 121'000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RootPlacement, TheGapIsTwoMinutesInclusive) {
    // With no earlier fetch there is no gap to keep, so even time 0 is accepted. The next two
    // lines differ by one millisecond around the limit.
    EXPECT_TRUE(shouldTakePlacementFetch(std::nullopt, 0));
    EXPECT_FALSE(shouldTakePlacementFetch(1'000, 1'000 + 119'999));
    EXPECT_TRUE(shouldTakePlacementFetch(1'000, 1'000 + 120'000));
}

TEST_F(RootStateTest, TheListenerNotesUpTimeAndTheDisconnectsEvidence) {
    start();
    const int exitNotesAtStart = lineExitNotes;
    connect();
    ASSERT_TRUE(routeNotes.notDisconnectedAt);
    EXPECT_LE(*routeNotes.notDisconnectedAt, scheduler.wallNow());
    EXPECT_GT(tierChecks, 0);
    vpnOf().toggle();
    scheduler.advance(1'000);
    EXPECT_GT(lineExitNotes, exitNotesAtStart);
    ASSERT_FALSE(foreignReports.empty());
    // The last report comes from the disconnect, so its whileConnected flag is false.
    EXPECT_FALSE(foreignReports.back());
}

TEST_F(RootStateTest, DisposeLeavesTheTunnelRunning) {
    start();
    connect();
    const int stops = stopCalls();
    const int fetchesBefore = fetches;
    root->dispose();
    // Taken after dispose(), so a single later poll would show. Two whole refresh periods follow,
    // in which a surviving timer would have fetched twice.
    const int polls = statusCalls();
    scheduler.advance(VelkVpnAppState::kRemoteRefreshPeriod * 2);
    EXPECT_EQ(stopCalls(), stops);
    EXPECT_EQ(root->vpn(), nullptr);
    // Neither the refresh timer nor the bridge's status poll outlives the root.
    EXPECT_EQ(fetches, fetchesBefore);
    EXPECT_EQ(statusCalls(), polls);
}

TEST_F(RootStateTest, AUserTapResetsTheChainWithEvidenceVoided) {
    start();
    connect();
    ASSERT_FALSE(chainResets.empty());
    // The pair is (user, voidEvidence), as makeController() records it. The first entry stems from
    // the tap inside connect().
    EXPECT_EQ(chainResets.front(), std::make_pair(true, true));
}

TEST_F(RootStateTest, AFailedSettingsStoreLeavesTheControllerOnDefaults) {
    auto failed = SettingsStore::init(nullptr, locale, deployment);
    ASSERT_FALSE(failed);
    // settings is still null here, so the controller's settings callback returns null and the
    // intent reads as false.
    start();
    EXPECT_FALSE(vpnOf().connectIntent());
    connect(); // a connect without a store to write the intent to
    EXPECT_EQ(vpnOf().state(), VpnState::connected);
}

TEST_F(RootStateTest, ALoadedSettingsStoreFeedsTheIntent) {
    auto opened = MemoryPreferences::open();
    ASSERT_TRUE(opened);
    preferences = std::move(*opened);
    auto store = SettingsStore::init(preferences.get(), locale, deployment);
    ASSERT_TRUE(store);
    // Has to be in place before start(), which builds the controller that reads the stored intent.
    settings = std::move(*store);
    settings->setConnectIntent(true);
    start();
    EXPECT_TRUE(vpnOf().connectIntent());
    connect();
    vpnOf().toggle();
    scheduler.advance(1'000);
    // The second tap is the user's stop, and it must reach the store itself, not just the
    // controller.
    EXPECT_FALSE(settings->connectIntent());
}

} // namespace
} // namespace velk::test_support
