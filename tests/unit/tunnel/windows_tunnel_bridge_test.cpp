/*
 * Tests the tunnel bridge from staging a session to its destruction, against a fake channel and a
 * scheduler whose clock moves when a test advances it. A post looks up a link and options and
 * stages a config, a start sends that config over the channel, and from then on status polls fill
 * the states list and stats replies fill the samples list. Replies queued for a method are used in
 * order, then its default applies, so a test sets them up before the call that takes them. The
 * exact millisecond counts work because retries and polls run on that same clock. The later tests
 * stop, dispose or destroy the bridge while calls are still waiting and check that late replies
 * change nothing.
 */
#include "bridge_fixture.h"
#include "core/platform/protected_preference.h"
#include "staged_config.h"

#include <QRegularExpression>

namespace velk::test {
namespace {

using Kind = TunnelError::Kind;
using State = VpnState;

// The host and the port 8444 both differ from those of the share link, so serverAddress() alone
// tells which of the two endpoints a session took.
const QString kHy2Document = QStringLiteral(R"({"servers": [{"id": "hk-1"}],
    "hysteria2": {"server": "hy.example", "port": 8444, "password": "hy2-secret-pass"}})");

// The UDP-first override needs a device uuid: the same options with an empty one stay on the
// link's address.
const char* const kDevice = "1503b9d0-7d5f-4286-b355-216b6cb97851";

class Bridge : public BridgeFixture {};

// --- postSession ---

TEST_F(Bridge, PostSessionStagesADocumentTheServiceAccepts) {
    ASSERT_TRUE(post().ok());
    EXPECT_EQ(links.linksAskedFor, QStringList{QStringLiteral("hk-1")});
    EXPECT_EQ(bridge->serverAddress(), QStringLiteral("43.198.27.15:443"));

    // The check for the last key relies on the parsed document keeping insertion order. With
    // sorted keys "inbounds" would come after "experimental" and the check would fail.
    const auto doc = staged();
    // The control API is the last key; its secret is 48 lower-case hex digits.
    ASSERT_EQ(std::prev(doc.end()).key(), "experimental");
    EXPECT_EQ(doc["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9191");
    const QString secret =
        QString::fromStdString(doc["experimental"]["clash_api"]["secret"].get<std::string>());
    // The pattern is anchored at both ends, so a longer secret or one with upper-case digits fails
    // too.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{48}$")).match(secret).hasMatch())
        << secret.toStdString();

    // The tun inbound gets the IPv6 address after its own.
    const auto& address = doc["inbounds"][0]["address"];
    // With at least two entries, back() is an address added after the inbound's own and not the
    // sole one.
    ASSERT_GE(address.size(), 2u);
    EXPECT_EQ(address.back(), "fdfe:dcba:9876::1/126");
    EXPECT_TRUE(bridge->tunCarriesIpv6());

    // The check runs on the exact staged text, the same string a start sends as "config", and not
    // on the parsed copy above.
    const auto verdict = service::validateConfig(bridge->stagedConfig()->toStdString());
    EXPECT_TRUE(verdict.ok()) << (verdict.ok() ? "" : verdict.error());

    // Persisted protected, never in the clear, and read back as the same text.
    EXPECT_NE(preferences.getString(QStringLiteral("win_clash_secret")), secret);
    // The inequality above would also hold if nothing had been stored. This read shows that the
    // value is there and can be recovered.
    EXPECT_EQ(readProtectedPreference(preferences, protection, QStringLiteral("win_clash_secret")),
              secret);
    // Never shown: the trail redacts it.
    log.add(QStringLiteral("tunnel: secret ") + secret);
    EXPECT_FALSE(log.dump().contains(secret));
}

TEST_F(Bridge, EverySessionHasAFreshSecret) {
    ASSERT_TRUE(post().ok());
    // auto drops the reference and copies the string, so the first secret survives the second
    // post, which replaces the staged config.
    const auto first = staged()["experimental"]["clash_api"]["secret"];
    ASSERT_TRUE(post().ok());
    EXPECT_NE(staged()["experimental"]["clash_api"]["secret"], first);
}

TEST_F(Bridge, AFailedPostSessionKeepsThePreviousSession) {
    ASSERT_TRUE(post().ok());
    // One snapshot serves both cases: each failure is compared with the session from before the
    // first of them, so a partial change by either would show.
    const auto before = bridge->stagedConfig();

    struct Case {
        const char* name;
        std::optional<QString> link;
        Kind kind;
    };
    for (const Case& c :
         {Case{"no link", std::nullopt, Kind::NoLink},
          Case{"unparsable link", QStringLiteral("vless://nothing"), Kind::BadLink}}) {
        // An empty optional makes the link lookup fail, while a text that is not a usable link
        // passes the lookup and fails in parsing. The two must stay apart as NoLink and BadLink.
        links.link = c.link;
        const auto result = post();
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(bridge->stagedConfig(), before) << c.name;
    }
}

TEST_F(Bridge, FailedLookupsFallBackToDefaults) {
    // The bypass lookup fails while the options lookup succeeds. The post must still succeed, and
    // the kill switch must come through, so one failed lookup does not discard the other's answer.
    links.bypass = std::nullopt;
    TunnelOptions killing;
    killing.killSwitch = true;
    links.options = killing;
    ASSERT_TRUE(post().ok());
    EXPECT_TRUE(bridge->killSwitch());

    // Now the options lookup fails. The default has to replace the true left by the previous post,
    // otherwise a kill switch would leak from one session into the next.
    links.options = std::nullopt;
    ASSERT_TRUE(post().ok());
    EXPECT_FALSE(bridge->killSwitch());
}

TEST_F(Bridge, UdpFirstOverrideTakesTheHysteria2BlockUnlessAnotherTransportIsForced) {
    // Supplies the hysteria2 block that the override draws its server and port from.
    ASSERT_TRUE(apply(velk::test_support::jsonObject(kHy2Document.toUtf8().constData())));
    struct Case {
        const char* protocol;
        const char* deviceUuid;
        const char* forced;
        const char* serverAddress;
    };
    const Case cases[] = {
        {"udp", kDevice, "", "hy.example:8444"},
        {"udp", kDevice, "hysteria2", "hy.example:8444"},
        {"udp", kDevice, "tuic", "43.198.27.15:443"},
        {"udp", kDevice, "webproxy", "43.198.27.15:443"},
        {"udp", "", "", "43.198.27.15:443"},
        {"auto", kDevice, "", "43.198.27.15:443"},
    };
    // The cases share one bridge, so the address must follow the latest options. The third case,
    // for example, has to return to the link's address after the second took the hysteria2 one.
    for (const Case& c : cases) {
        TunnelOptions options;
        options.protocol = QString::fromLatin1(c.protocol);
        options.deviceUuid = QString::fromLatin1(c.deviceUuid);
        options.forcedTransport = QString::fromLatin1(c.forced);
        links.options = options;
        ASSERT_TRUE(post().ok()) << c.protocol << "/" << c.forced;
        EXPECT_EQ(bridge->serverAddress(), QString::fromLatin1(c.serverAddress))
            << c.protocol << "/" << c.deviceUuid << "/" << c.forced;
    }
}

TEST_F(Bridge, FailoverLinksAreAskedForOnlyWithHealthFailoverAndNoOverride) {
    // One usable link and one that does not parse: the second must be skipped without failing the
    // post.
    links.failover = QStringList{kRealityShareLink, QStringLiteral("not a link")};
    ASSERT_TRUE(post().ok());
    EXPECT_TRUE(links.failoverAskedFor.isEmpty()) << "health failover is off by default";

    // The flags arrive with a new document, so the next post sees them while the one above ran on
    // the defaults.
    ASSERT_TRUE(apply(velk::test_support::jsonObject(
        R"({"servers": [{"id": "hk-1"}], "ne_health_failover": true, "ne_failover_transports": true,
            "hysteria2": {"server": "hy.example", "password": "hy2-secret-pass"}})")));
    ASSERT_TRUE(post(QStringLiteral("grp:asia")).ok()) << "an unparsable failover link is skipped";
    // The failover lookup gets the id that was passed to the post, here a group, and not the id of
    // a single server.
    EXPECT_EQ(links.failoverAskedFor, QStringList{QStringLiteral("grp:asia")});

    TunnelOptions udp;
    udp.protocol = QStringLiteral("udp");
    udp.deviceUuid = QString::fromLatin1(kDevice);
    links.options = udp;
    ASSERT_TRUE(post().ok());
    // The list grows across posts, so a size of 1 is the entry of the group post above and shows
    // that this post added none.
    EXPECT_EQ(links.failoverAskedFor.size(), 1) << "not asked under the UDP-first override";
}

// --- start ---

TEST_F(Bridge, StartWithoutASessionFailsAndEmitsNothing) {
    // The bridge has no staged config yet, so the start must end before it reaches the channel or
    // opens a start window.
    const auto result = startNow();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, Kind::NotStaged);
    EXPECT_EQ(result.error().message,
              QStringLiteral("postSession() must be called before start()"));
    EXPECT_TRUE(states.empty());
    // Counts calls of every method, so a stray status read would fail here as well as a start.
    EXPECT_EQ(channel.calls().size(), 0u);
    EXPECT_FALSE(bridge->isPolling());
}

TEST_F(Bridge, StartSendsTheSessionAndPollsTheService) {
    // Options are read while the session is posted, so they have to be in place before post() and
    // not just before the start.
    TunnelOptions options;
    options.killSwitch = true;
    links.options = options;
    ASSERT_TRUE(post().ok());
    channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
    ASSERT_TRUE(startNow().ok());

    ASSERT_EQ(channel.count(QStringLiteral("start")), 1);
    const auto args = channel.callsOf(QStringLiteral("start"))[0].arguments;
    EXPECT_EQ(*channel::findString(args, "serverAddress"), "43.198.27.15:443");
    EXPECT_EQ(QString::fromStdString(*channel::findString(args, "config")), bridge->stagedConfig());
    // The secret is sent next to the config and must equal the one inside it, since the control
    // API configured there expects that value.
    EXPECT_EQ(*channel::findString(args, "clashSecret"),
              staged()["experimental"]["clash_api"]["secret"].get<std::string>());
    // find() gives a pointer to the entry, null when the key is absent, hence the assertion before
    // it is read.
    const auto* kill = channel::find(*args.get<channel::Map>(), "killSwitch");
    ASSERT_NE(kill, nullptr);
    EXPECT_EQ(*kill, channel::Value(true));
    EXPECT_TRUE(states.empty()) << "sending a start is no reading of the service";
    // An accepted start does not close the start window. A later reading or the window's time
    // limit does, so both flags are true here.
    EXPECT_TRUE(bridge->isPolling());
    EXPECT_TRUE(bridge->isStarting());
}

// A start answered "stopping" is sent again 470 ms later. The first call is at 0 ms and the 33rd,
// the last, at 32 x 470 = 15,040 ms; after that the "stopping" reply becomes the start's error.
TEST_F(Bridge, StoppingIsRetriedEvery470MsUpTo33Calls) {
    struct Case {
        int stoppingReplies;
        bool succeeds;
    };
    // The two cases sit on either side of the limit. With 32 "stopping" replies the 33rd call
    // takes the queued success; with 33 the last call takes a "stopping" too and the success is
    // not reached.
    for (const Case c : {Case{32, true}, Case{33, false}}) {
        restartBridge();
        // The call count and the times below are for one case, so the calls recorded by the
        // previous one must go first.
        channel.clearCalls();
        ASSERT_TRUE(post().ok());
        channel.queueRepeated(
            QStringLiteral("start"),
            FakeTunnelChannel::error(QStringLiteral("stopping"),
                                     QStringLiteral("The tunnel service is restarting.")),
            c.stoppingReplies);
        channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
        channel.setDefault(QStringLiteral("status"), status("connecting"));
        // The clock runs on from case to case, so call times are measured from here and not from
        // zero.
        const Millis t0 = scheduler.now();
        auto result = startAsync();
        // One millisecond before the last call is due the start must still be waiting. The next
        // single step both sends that call and settles the result.
        scheduler.advance(32 * 470 - 1);
        EXPECT_FALSE(result->has_value()) << c.stoppingReplies;
        scheduler.advance(1);
        ASSERT_TRUE(result->has_value()) << c.stoppingReplies;

        const auto calls = channel.callsOf(QStringLiteral("start"));
        ASSERT_EQ(calls.size(), 33u) << c.stoppingReplies;
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].at - t0, static_cast<Millis>(i) * 470) << "call " << i;
        // changes() folds repeated readings into one, unlike states, which keeps them. Polling
        // thus runs while the start is still being retried.
        EXPECT_EQ(result->value().ok(), c.succeeds);
        // Every poll while the start waited read the service as it was.
        EXPECT_EQ(changes(), std::vector<State>{State::connecting});
        if (!c.succeeds) {
            EXPECT_EQ(result->value().error().kind, Kind::StartFailed);
            EXPECT_EQ(result->value().error().message,
                      QStringLiteral("The tunnel service is restarting."));
            // A start that gives up also closes the start window, so a later "disconnected"
            // reading can end the poll.
            EXPECT_FALSE(bridge->isStarting());
        }
        channel.clearDefault(QStringLiteral("start"));
        scheduler.advance(40'000); // let the poll settle before the next case
        channel.clearDefault(QStringLiteral("status"));
    }
}

// Shows how a failed start becomes the reason given to the caller. A missing service, an
// unwritable config and a missing plugin all read "reinstall_required". Other error replies keep
// their message unchanged, down to the trailing line break, or become "connect_failed" when it is
// absent or empty. A failure that is no error reply stays a Channel error.
TEST_F(Bridge, StartErrorsMapToTheirReason) {
    struct Case {
        const char* name;
        ChannelReply reply;
        Kind kind;
        // Empty for the case that is no StartFailed; it is read just in that branch below.
        std::optional<QString> lastError;
    };
    const Case cases[] = {
        {"service missing",
         FakeTunnelChannel::error(QStringLiteral("service_missing"),
                                  QStringLiteral("The Velk VPN tunnel service is not installed.")),
         Kind::StartFailed, QStringLiteral("reinstall_required")},
        {"config unwritable",
         FakeTunnelChannel::error(
             QStringLiteral("config_unwritable"),
             QStringLiteral("Could not write the VPN config. Reinstall Velk VPN.")),
         Kind::StartFailed, QStringLiteral("reinstall_required")},
        {"os error",
         FakeTunnelChannel::error(QStringLiteral("start_failed"),
                                  QStringLiteral("StartService (error 5): Access is denied.\r\n")),
         Kind::StartFailed, QStringLiteral("StartService (error 5): Access is denied.\r\n")},
        {"no message", FakeTunnelChannel::error(QStringLiteral("start_failed")), Kind::StartFailed,
         QStringLiteral("connect_failed")},
        {"empty message", FakeTunnelChannel::error(QStringLiteral("start_failed"), QString()),
         Kind::StartFailed, QStringLiteral("connect_failed")},
        {"plugin missing", FakeTunnelChannel::failure(ChannelError::Kind::PluginMissing),
         Kind::StartFailed, QStringLiteral("reinstall_required")},
        {"not an error reply", FakeTunnelChannel::failure(ChannelError::Kind::NotImplemented),
         Kind::Channel, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh bridge, as the session and start window of the previous one
        // would blur the flags checked below.
        restartBridge();
        ASSERT_TRUE(post().ok());
        channel.queue(QStringLiteral("start"), c.reply);
        const auto result = startNow();
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_TRUE(states.empty()) << c.name << ": the service was never read";
        if (c.kind == Kind::StartFailed) {
            EXPECT_EQ(result.error().message, *c.lastError) << c.name;
            // StartFailed ends the attempt, so the start window closes along with it.
            EXPECT_FALSE(bridge->isStarting()) << c.name;
        } else {
            // Passed on unchanged: the start window and the poll go on.
            EXPECT_TRUE(bridge->isStarting()) << c.name;
        }
        // The Channel case leaves its start window and poll open. Disposing ends them before the
        // fixture is used again.
        bridge->dispose();
    }
}

TEST_F(Bridge, ConnectWhileASessionRunsIsExplainedInTheTrail) {
    // A single "connected" reading, taken by the refresh, makes the bridge regard a session as
    // running before the start is asked for.
    channel.queue(QStringLiteral("status"), status("connected"));
    // The last argument marks the stats reply as not ok, so these reads yield no sample and stay
    // out of the way.
    channel.setDefault(QStringLiteral("stats"), FakeTunnelChannel::stats(0, 0, 0, false));
    EXPECT_TRUE(refreshNow());
    ASSERT_TRUE(post().ok());
    channel.queue(QStringLiteral("start"), FakeTunnelChannel::error(QStringLiteral("stopping"),
                                                                    QStringLiteral("restarting")));
    channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
    auto result = startAsync();
    // Just enough for the second start call. The first poll tick is due at 1,000 ms, so no new
    // status reading can change the observed state before the checks.
    scheduler.advance(470);
    ASSERT_TRUE(result->has_value() && result->value().ok());
    EXPECT_TRUE(log.dump().contains(QStringLiteral(
        "tunnel: connect requested while the session is connected — the broker will STOP it "
        "and raise it on the new config. The disconnect that follows is this call, not a drop.")))
        << log.dump().toStdString();
    // connecting is not an observation: it does not change what the line would say.
    EXPECT_EQ(bridge->observedState(), State::connected);
}

// Guards against a start that is accepted but no longer watched. Readings of the old engine close
// the start window and then stop the poll while the start is still retrying, so acceptance has to
// begin both anew.
TEST_F(Bridge, AStartThatWaitedOutTheOldEngineIsStillSeenComingUp) {
    channel.setDefault(QStringLiteral("stats"), FakeTunnelChannel::stats(0, 0, 0, false));
    ASSERT_TRUE(post().ok());
    // The previous engine still reads "connected", then goes down while this start waits.
    for (int i = 0; i < 5; ++i) // calls at 0, 470, 940, 1410 and 1880; accepted at 2350
        channel.queue(
            QStringLiteral("start"),
            FakeTunnelChannel::error(QStringLiteral("stopping"), QStringLiteral("restarting")));
    channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
    channel.queue(QStringLiteral("status"), status("connected"));
    channel.queue(QStringLiteral("status"), status("disconnected"));
    // Takes over once the two queued readings are used up and stands for the new engine coming up.
    channel.setDefault(QStringLiteral("status"), status("connected"));
    auto result = startAsync();
    scheduler.advance(1'000); // status "connected" ends the start window
    scheduler.advance(1'000); // "disconnected": nothing is starting any more, polling ends
    // Reaches 2,500 ms, past the sixth call at 2,350 ms, which takes the queued success.
    scheduler.advance(500);
    ASSERT_TRUE(result->has_value() && result->value().ok());
    // Polling begun again at 2,350 ms has its next tick at 3,350 ms, within the 3,500 ms reached
    // here. Without the restart the last state would still be "disconnected".
    scheduler.advance(1'000);
    EXPECT_TRUE(bridge->isPolling());
    EXPECT_EQ(states.back(), State::connected);
    bridge->dispose();
}

TEST_F(Bridge, NoTrailLineWhenNothingRuns) {
    ASSERT_TRUE(post().ok());
    channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
    ASSERT_TRUE(startNow().ok());
    // Looks for a short part of the line, so the test does not depend on the state named in it.
    EXPECT_FALSE(log.dump().contains(QStringLiteral("connect requested")));
}

// --- polling ---

TEST_F(Bridge, PollingSurvivesDisconnectedReadingsFor32SecondsOfAStart) {
    ASSERT_TRUE(post().ok());
    channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
    channel.setDefault(QStringLiteral("status"), status("disconnected"));
    ASSERT_TRUE(startNow().ok());

    // The first tick comes one second after the start, so the ticks at 1 to 31 s make 31 readings.
    // Outside a start window the first "disconnected" would have ended the poll.
    scheduler.advance(31'000);
    EXPECT_TRUE(bridge->isPolling());
    EXPECT_EQ(channel.count(QStringLiteral("status")), 31);
    // The window ends at 32 s, before that tick's reading is taken.
    scheduler.advance(1'000);
    // The tick at 32 s still takes its reading, the 32nd. With the window already over, that
    // "disconnected" ends the poll.
    EXPECT_FALSE(bridge->isPolling());
    scheduler.advance(10'000);
    EXPECT_EQ(channel.count(QStringLiteral("status")), 32) << "no tick after the stop";
    EXPECT_EQ(states, std::vector<State>(32, State::disconnected)) << "every reading reported";
}

TEST_F(Bridge, ConnectingFor40SecondsKeepsPollingUntilTheFirstDisconnectedReading) {
    ASSERT_TRUE(post().ok());
    channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
    channel.setDefault(QStringLiteral("status"), status("connecting"));
    ASSERT_TRUE(startNow().ok());
    scheduler.advance(40'000);
    EXPECT_TRUE(bridge->isPolling());
    // The 32 s window is over by now, yet polling goes on: "connecting" keeps the poll alive by
    // itself, and just a "disconnected" reading outside the window ends it.
    EXPECT_FALSE(bridge->isStarting());
    // Stats are read after a "connected" status and not while the engine is still coming up.
    EXPECT_EQ(channel.count(QStringLiteral("stats")), 0);

    // The capital letter is deliberate: status texts are matched without regard to case, as with
    // "CONNECTED" in the next test.
    channel.setDefault(QStringLiteral("status"), status("Disconnected"));
    scheduler.advance(1'000);
    EXPECT_FALSE(bridge->isPolling());
    EXPECT_EQ(changes(), (std::vector<State>{State::connecting, State::disconnected}));
}

TEST_F(Bridge, ConnectedEndsTheStartWindowAndReadsStatsEveryTick) {
    ASSERT_TRUE(post().ok());
    channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
    // The ticks at 1 and 2 s read "connecting" and those at 3, 4 and 5 s the default, which gives
    // three stats reads in five seconds.
    channel.queueRepeated(QStringLiteral("status"), status("connecting"), 2);
    channel.setDefault(QStringLiteral("status"), status("CONNECTED"));
    channel.setDefault(QStringLiteral("stats"), FakeTunnelChannel::stats(10, 5, 3));
    ASSERT_TRUE(startNow().ok());
    scheduler.advance(5'000);
    EXPECT_FALSE(bridge->isStarting());
    EXPECT_EQ(channel.count(QStringLiteral("stats")), 3);
    // Every reading is reported, repeats included.
    EXPECT_EQ(states, (std::vector<State>{State::connecting, State::connecting, State::connected,
                                          State::connected, State::connected}));
    EXPECT_EQ(samples.size(), 3u);

    // A failed status read ends the tick and nothing else.
    channel.setDefault(QStringLiteral("status"),
                       FakeTunnelChannel::failure(ChannelError::Kind::NoReply));
    // Three more ticks fail to read the status. The poll must survive them, and no stats may be
    // read without a fresh "connected".
    scheduler.advance(3'000);
    EXPECT_TRUE(bridge->isPolling());
    EXPECT_EQ(channel.count(QStringLiteral("stats")), 3);

    // The service stopped: disconnected once, and the poll ends.
    channel.setDefault(QStringLiteral("status"), status("disconnected"));
    scheduler.advance(1'000);
    EXPECT_FALSE(bridge->isPolling());
    EXPECT_EQ(states.back(), State::disconnected);
}

// --- stats ---

TEST_F(Bridge, RatesComeFromSuccessiveSamples) {
    channel.setDefault(QStringLiteral("status"), status("connected"));
    // The refresh takes this first reply at 0 s and the ticks at 1 to 5 s take the other five in
    // order. The arguments are bytes down, bytes up and seconds connected.
    channel.queue(QStringLiteral("stats"), FakeTunnelChannel::stats(1'000, 100, 5));
    channel.queue(QStringLiteral("stats"), FakeTunnelChannel::stats(0, 0, 0, false));
    channel.queue(QStringLiteral("stats"), FakeTunnelChannel::stats(1'001'000, 300, 7));
    channel.queue(QStringLiteral("stats"),
                  FakeTunnelChannel::stats(500, 10, 8));                  // engine restarted
    channel.queue(QStringLiteral("stats"), FakeTunnelChannel::success()); // empty reply
    channel.queue(QStringLiteral("stats"), FakeTunnelChannel::stats(2'500, 1'010, 10));
    EXPECT_TRUE(refreshNow()); // sample 1 at 0 s
    scheduler.advance(5'000);  // ticks at 1..5 s

    // Six replies give four samples, as the one that is not ok and the empty one are skipped.
    ASSERT_EQ(samples.size(), 4u);
    // The first sample has no baseline, so both rates are 0. The totals need none: 1,000 + 100 =
    // 1,100.
    EXPECT_EQ(samples[0], (VpnStats{0, 0, 1'100, 1'000, QStringLiteral("00:00:05")}));
    // "ok" false at 1 s left the baseline: 2.0 s and 1,000,000 bytes.
    EXPECT_EQ(samples[1],
              (VpnStats{100, 500'000, 1'001'300, 1'001'000, QStringLiteral("00:00:07")}));
    // Counters below the previous ones, 500 after 1,001,000, mean a rate of 0 and not a negative
    // one. The sample still becomes the new baseline, so the last one gets (2,500 - 500) / 2 s =
    // 1,000 down and (1,010 - 10) / 2 s = 500 up.
    EXPECT_EQ(samples[2], (VpnStats{0, 0, 510, 500, QStringLiteral("00:00:08")}));
    // The empty reply at 4 s left the baseline of 3 s too.
    EXPECT_EQ(samples[3], (VpnStats{500, 1'000, 3'510, 2'500, QStringLiteral("00:00:10")}));

    const auto args = channel.callsOf(QStringLiteral("stats"))[0].arguments;
    EXPECT_EQ(*channel::findString(args, "clashSecret"), "") << "no session, nothing adopted";
}

TEST_F(Bridge, NonConnectedReadingResetsTheRateBaseline) {
    // The refresh reads "connected" at 0 s, then the ticks read "connecting" at 1 s and
    // "connected" at 2 s.
    channel.queue(QStringLiteral("status"), status("connected"));
    channel.queue(QStringLiteral("status"), status("connecting"));
    channel.setDefault(QStringLiteral("status"), status("connected"));
    channel.queue(QStringLiteral("stats"), FakeTunnelChannel::stats(1'000, 0, 1));
    channel.setDefault(QStringLiteral("stats"), FakeTunnelChannel::stats(9'000, 0, 3));
    EXPECT_TRUE(refreshNow());
    scheduler.advance(2'000);
    // The "connecting" tick reads no stats, so the samples are those of 0 s and 2 s.
    ASSERT_EQ(samples.size(), 2u);
    // With the old baseline kept, this would be (9,000 - 1,000) / 2 s = 4,000.
    EXPECT_EQ(samples[1].downloadRate, 0) << "the connecting reading dropped the baseline";
}

// The names are the texts of the connect log and the simulator's results.
TEST(VpnStateTest, NamesAreTheLogTexts) {
    EXPECT_EQ(vpnStateName(State::disconnected), QStringLiteral("disconnected"));
    EXPECT_EQ(vpnStateName(State::connecting), QStringLiteral("connecting"));
    EXPECT_EQ(vpnStateName(State::connected), QStringLiteral("connected"));
}

// Hours are padded to two digits but neither wrap at a day nor stop at 99: 360,000 s is
// "100:00:00". A negative duration reads as zero.
TEST(VpnStatsTest, DurationText) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    for (const Case c :
         {Case{0, "00:00:00"}, Case{59, "00:00:59"}, Case{61, "00:01:01"}, Case{3'661, "01:01:01"},
          Case{359'999, "99:59:59"}, Case{360'000, "100:00:00"}, Case{-4, "00:00:00"}})
        EXPECT_EQ(formatDuration(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

TEST(VpnStatsTest, RatesAreRoundedAndClamped) {
    struct Case {
        // Empty when there is no earlier sample to measure from; the rate is then 0, as it is for
        // a zero or negative time.
        std::optional<double> elapsed;
        std::optional<std::int64_t> prev;
        std::int64_t now;
        std::int64_t rate;
    };
    // From -big to big the difference is 2^64 - 2, more than a signed 64-bit integer holds, and
    // dividing by 0.001 s makes it larger still. The case fails if the subtraction wraps or the
    // result is converted without a limit.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    for (const Case c : {
             Case{2.0, 0, 1'000'000, 500'000}, Case{3.0, 0, 1'000, 333}, Case{3.0, 0, 2'000, 667},
             Case{1.0, 500, 100, 0},                        // backwards
             Case{0.0, 0, 100, 0},                          // no elapsed time
             Case{-1.0, 0, 100, 0},                         // clock went back
             Case{std::nullopt, 0, 100, 0},                 // first sample
             Case{1.0, std::nullopt, 100, 0},               // no baseline
             Case{0.001, -big, big, std::int64_t{1} << 62}, // clamped to 2^62
         }) {
        // Upload and download get the same numbers, so one table checks both directions. Rounding
        // is to the nearest: 2,000 / 3 gives 667 and 1,000 / 3 gives 333.
        const VpnStats s = computeVpnStats(c.elapsed, 0, c.prev, c.prev, c.now, c.now);
        EXPECT_EQ(s.downloadRate, c.rate) << c.now;
        EXPECT_EQ(s.uploadRate, c.rate) << c.now;
    }
}

// --- refreshStatus, stop ---

TEST_F(Bridge, ARestartedAppAdoptsTheStoredSecret) {
    ASSERT_TRUE(post().ok());
    // Must be read before the restart, since the staged config goes with the old bridge.
    const std::string secret = staged()["experimental"]["clash_api"]["secret"].get<std::string>();
    // The new bridge has no session of its own. It can learn the secret of the running engine just
    // from the stored preference.
    restartBridge();

    channel.queue(QStringLiteral("status"), status("connected"));
    channel.queue(QStringLiteral("stats"), FakeTunnelChannel::stats(4'000, 1'000, 3'725));
    EXPECT_TRUE(refreshNow());
    EXPECT_EQ(states, std::vector<State>{State::connected});
    EXPECT_TRUE(bridge->isPolling());
    ASSERT_EQ(samples.size(), 1u);
    // The first sample after a restart has no baseline, so the rates are 0, while the duration
    // comes from the service: 3,725 s = 1 h 2 min 5 s.
    EXPECT_EQ(samples[0], (VpnStats{0, 0, 5'000, 4'000, QStringLiteral("01:02:05")}));
    EXPECT_EQ(
        *channel::findString(channel.callsOf(QStringLiteral("stats"))[0].arguments, "clashSecret"),
        secret);
}

// The reading is still reported, but outside a start window "disconnected" leaves nothing to
// watch, so neither a poll nor a stats read follows.
TEST_F(Bridge, RefreshThatReadsDisconnectedDoesNotPoll) {
    channel.queue(QStringLiteral("status"), status("disconnected"));
    EXPECT_TRUE(refreshNow());
    EXPECT_FALSE(bridge->isPolling());
    EXPECT_EQ(states, std::vector<State>{State::disconnected});
    EXPECT_EQ(channel.count(QStringLiteral("stats")), 0);
}

TEST_F(Bridge, StopForgetsTheSessionWhetherOrNotItSucceeds) {
    // Both outcomes must leave the same end state. If a failed stop kept the session, the bridge
    // would go on polling and could be started again on the old config.
    for (const bool succeeds : {true, false}) {
        restartBridge();
        ASSERT_TRUE(post().ok());
        channel.queue(QStringLiteral("start"), FakeTunnelChannel::success());
        ASSERT_TRUE(startNow().ok());
        channel.queue(QStringLiteral("stop"),
                      succeeds
                          ? FakeTunnelChannel::success()
                          : FakeTunnelChannel::error(QStringLiteral("stop_failed"),
                                                     QStringLiteral("OpenSCManager (error 5): ")));
        const auto result = stopNow();
        EXPECT_EQ(result.ok(), succeeds);
        if (!succeeds) {
            EXPECT_EQ(result.error().kind, Kind::Channel);
            // The system's text is passed on unchanged, trailing colon and space included.
            EXPECT_EQ(result.error().message, QStringLiteral("OpenSCManager (error 5): "));
        }
        EXPECT_TRUE(states.empty()) << "no reading was taken before the stop";
        EXPECT_EQ(bridge->observedState(), State::disconnected);
        EXPECT_FALSE(bridge->isPolling());
        EXPECT_FALSE(bridge->isStarting());
        EXPECT_EQ(bridge->stagedConfig(), std::nullopt);
        // A start after a stop needs a new postSession(), as on a bridge that has had no session.
        EXPECT_EQ(startNow().error().kind, Kind::NotStaged);
    }
}

TEST_F(Bridge, AStopDuringStartRetriesEndsThem) {
    ASSERT_TRUE(post().ok());
    // As a default, "stopping" does not run out, so without the stop the start would go on to its
    // 33rd call.
    channel.setDefault(
        QStringLiteral("start"),
        FakeTunnelChannel::error(QStringLiteral("stopping"), QStringLiteral("restarting")));
    channel.setDefault(QStringLiteral("stop"), FakeTunnelChannel::success());
    auto result = startAsync();
    scheduler.advance(1'000); // calls at 0, 470 and 940
    ASSERT_TRUE(stopNow().ok());
    // Longer than the whole retry span of 15,040 ms, so a retry that survived the stop would show
    // up in the count below.
    scheduler.advance(20'000);
    ASSERT_TRUE(result->has_value());
    // The waiting start is completed with its own kind, so its caller can tell a stop from a
    // failure.
    EXPECT_EQ(result->value().error().kind, Kind::Stopped);
    EXPECT_EQ(channel.count(QStringLiteral("start")), 3);
    EXPECT_EQ(bridge->observedState(), State::disconnected);
}

TEST_F(Bridge, FetchTunnelLogs) {
    struct Case {
        ChannelReply reply;
        std::optional<QString> logs;
    };
    // Text that is empty or just white space counts as no logs, the same as a failed call. Real
    // text is returned whole, with its final line break.
    const Case cases[] = {
        {FakeTunnelChannel::success("line one\nline two\n"),
         QStringLiteral("line one\nline two\n")},
        {FakeTunnelChannel::success(""), std::nullopt},
        {FakeTunnelChannel::success(" \r\n\t"), std::nullopt},
        {FakeTunnelChannel::success(), std::nullopt},
        {FakeTunnelChannel::failure(ChannelError::Kind::PluginMissing), std::nullopt},
        {FakeTunnelChannel::error(QStringLiteral("oops")), std::nullopt},
    };
    for (const Case& c : cases) {
        channel.queue(QStringLiteral("logs"), c.reply);
        // Two layers: the outer optional says whether the coroutine has finished, the inner one
        // whether there were logs.
        std::optional<std::optional<QString>> logs;
        // Called on the class with the channel alone, so logs can be fetched without a bridge or a
        // session.
        runInto(WindowsTunnelBridge::fetchTunnelLogs(channel), logs);
        scheduler.runDue();
        ASSERT_TRUE(logs.has_value());
        EXPECT_EQ(*logs, c.logs);
    }
}

// --- dispose and destruction mid-flight ---

TEST_F(Bridge, DisposeWhileAStartIsRetrying) {
    ASSERT_TRUE(post().ok());
    channel.setDefault(
        QStringLiteral("start"),
        FakeTunnelChannel::error(QStringLiteral("stopping"), QStringLiteral("restarting")));
    channel.setDefault(QStringLiteral("status"), status("connected"));
    auto result = startAsync();
    scheduler.advance(1'000);
    // A copy taken after the tick at 1,000 ms, so that later readings can be told from those made
    // before the dispose.
    const auto statesBefore = states;
    bridge->dispose();
    // Wakes the start that was sleeping between its third call at 940 ms and the fourth, due at
    // 1,410 ms. It must see the dispose and end without sending that call.
    scheduler.advance(20'000);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(result->value().error().kind, Kind::Disposed);
    EXPECT_EQ(channel.count(QStringLiteral("start")), 3);
    EXPECT_EQ(states, statesBefore) << "no state after dispose";
    EXPECT_TRUE(samples.empty());
    EXPECT_FALSE(bridge->isPolling());
    // A refresh after dispose starts no poll.
    EXPECT_TRUE(refreshNow());
    // The status default is still "connected", the reading that makes a refresh start polling on a
    // live bridge.
    scheduler.advance(5'000);
    EXPECT_FALSE(bridge->isPolling());
}

TEST_F(Bridge, APostSessionAnsweredAfterDisposeStagesNothingAndKeepsTheStoredSecret) {
    ASSERT_TRUE(post().ok());
    const auto before = bridge->stagedConfig();
    const auto storedBefore = preferences.getString(QStringLiteral("win_clash_secret"));
    // Rules out that the comparison at the end passes with two empty values.
    ASSERT_TRUE(storedBefore.has_value());

    // The link now arrives 2,000 ms after it is asked for and the dispose falls at 1,000 ms, so
    // the post resumes on a disposed bridge with a good link in hand.
    links.linkDelayOn = &scheduler;
    links.linkDelay = 2'000;
    std::optional<BridgeResult> result;
    runInto(bridge->postSession(QStringLiteral("hk-1")), result);
    scheduler.advance(1'000);
    bridge->dispose();
    scheduler.advance(5'000);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error().kind, Kind::Disposed);
    EXPECT_EQ(bridge->stagedConfig(), before);
    // An overwritten secret would lock a restarted app out of the stats of the engine still
    // running on the old one.
    EXPECT_EQ(preferences.getString(QStringLiteral("win_clash_secret")), storedBefore);
}

TEST_F(Bridge, DisposeWhileAPollIsInFlight) {
    channel.queue(QStringLiteral("status"), status("connected"));
    channel.setDefault(QStringLiteral("stats"), FakeTunnelChannel::stats(1, 1, 1));
    EXPECT_TRUE(refreshNow());
    ASSERT_EQ(samples.size(), 1u);
    // Held from here on, after the refresh has had its replies, so that the next tick is left
    // waiting for its status.
    channel.hold(QStringLiteral("status"));
    channel.hold(QStringLiteral("stats"));
    scheduler.advance(1'000);
    ASSERT_EQ(channel.waiting(QStringLiteral("status")), 1);
    bridge->dispose();
    // A late "connected" must neither read stats nor start anything.
    EXPECT_TRUE(channel.release(QStringLiteral("status"), status("connected")));
    scheduler.advance(5'000);
    EXPECT_EQ(states, std::vector<State>{State::connected});
    // One status call from the refresh and one from the tick; the five seconds after the dispose
    // add none.
    EXPECT_EQ(channel.count(QStringLiteral("status")), 2);
    EXPECT_EQ(channel.count(QStringLiteral("stats")), 1);
}

TEST_F(Bridge, AStatsSampleInFlightAtDisposeIsNotEmitted) {
    channel.queue(QStringLiteral("status"), status("connected"));
    // The status is answered and the stats are not, so the refresh gets past "connected" and is
    // suspended at the second call.
    channel.hold(QStringLiteral("stats"));
    // False because the refresh has not finished: it still waits for the held stats.
    EXPECT_FALSE(refreshNow());
    ASSERT_EQ(channel.waiting(QStringLiteral("stats")), 1);
    bridge->dispose();
    // True means that a call was still waiting, so the sample really arrives after the dispose.
    EXPECT_TRUE(channel.release(QStringLiteral("stats"), FakeTunnelChannel::stats(5, 5, 5)));
    EXPECT_TRUE(samples.empty());
}

TEST_F(Bridge, DestroyedWithCallsInFlight) {
    // A retrying start, a poll and a stats read all wait when the bridge goes away.
    ASSERT_TRUE(post().ok());
    channel.queue(QStringLiteral("status"), status("connected"));
    channel.hold(QStringLiteral("stats"));
    EXPECT_FALSE(refreshNow());
    channel.setDefault(
        QStringLiteral("start"),
        FakeTunnelChannel::error(QStringLiteral("stopping"), QStringLiteral("restarting")));
    // Held after the refresh, which needed a status answer to get as far as its stats read.
    channel.hold(QStringLiteral("status"));
    auto result = startAsync();
    // By 1,200 ms the start has been sent at 0, 470 and 940 ms and sleeps until 1,410 ms, while a
    // poll tick waits for its status.
    scheduler.advance(1'200);
    ASSERT_GE(channel.waiting(QStringLiteral("status")), 1);
    // The suspended coroutines outlive the bridge here, so on resuming they must find out that it
    // is gone before they touch its members.
    bridge.reset();
    channel.release(QStringLiteral("stats"), FakeTunnelChannel::stats(1, 1, 1));
    // Answers whatever number of status calls is waiting; release() returns false once none is
    // left.
    while (channel.release(QStringLiteral("status"), status("connected"))) {
    }
    // Lets the retry sleep run out. The start then completes as Disposed instead of leaving its
    // caller waiting, and the count stays at three calls.
    scheduler.advance(20'000);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(result->value().error().kind, Kind::Disposed);
    EXPECT_EQ(channel.count(QStringLiteral("start")), 3);
    EXPECT_TRUE(samples.empty());
}

} // namespace
} // namespace velk::test
