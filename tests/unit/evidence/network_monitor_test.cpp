// The network monitor over a scripted interface list, the route notes from scripted
// interfaces and address-echo answers, and what a network change clears.
#include "core/evidence/network_change.h"
#include "core/evidence/route_note_reporter.h"
#include "evidence_fixture.h"

namespace velk::test_support {
namespace {

// The baseline for the monitor tests: two ordinary interfaces and our own tunnel, which the digest
// leaves out. Tests change entries by position, 0 being eth0 and 1 being wlan0.
QList<NetworkInterfaceInfo> homeNetwork() {
    return {
        {"eth0", {"192.168.1.20", "2001:db8::20"}},
        {"wlan0", {"10.0.0.5"}},
        {"velk0", {"172.19.0.1"}},
    };
}

class NetworkMonitorTest : public ::testing::Test {
protected:
    FakeScheduler scheduler;
    FakeInterfaces interfaces;
    int events = 0;

    // Set `interfaces.list` before calling this, because the first digest, the seed later samples
    // are compared with, is read here. The monitor is handed the fixture's scheduler and list, so
    // it must be destroyed before the fixture.
    std::unique_ptr<PollingNetworkMonitor> start() {
        auto monitor = std::make_unique<PollingNetworkMonitor>(scheduler, interfaces);
        monitor->subscribe([this] { ++events; });
        return monitor;
    }
};

// Entries are "name=address", one per address, so docker0 without an address adds nothing. Tunnel
// names match whatever their case, as "TAP-Windows" and "Velk Tunnel" show. The sort is by
// character code, which puts capitals before "tun0".
TEST_F(NetworkMonitorTest, TheDigestSkipsTunnelLikeInterfacesAndIsSorted) {
    interfaces.list = QList<NetworkInterfaceInfo>{
        {"wlan0", {"10.0.0.5"}},         {"eth0", {"192.168.1.20", "2001:db8::20"}},
        {"tun0", {"10.8.0.2"}},          {"utun3", {"10.9.0.2"}},
        {"TAP-Windows", {"10.10.0.2"}},  {"wg0", {"10.11.0.2"}},
        {"Velk Tunnel", {"172.19.0.1"}}, {"ppp0", {"100.64.0.2"}},
        {"ipsec1", {"100.65.0.2"}},      {"docker0", {}},
    };
    EXPECT_EQ(*currentDigest(interfaces), "eth0=192.168.1.20,eth0=2001:db8::20,wlan0=10.0.0.5");
    const CurrentAddresses split = *currentAddresses(interfaces);
    EXPECT_EQ(split.tunnel, (QStringList{"TAP-Windows=10.10.0.2", "Velk Tunnel=172.19.0.1",
                                         "tun0=10.8.0.2", "utun3=10.9.0.2", "wg0=10.11.0.2"}));
    // "ppp" and "ipsec" are skipped by the digest only.
    EXPECT_EQ(split.offTunnel,
              (QStringList{"eth0=192.168.1.20", "eth0=2001:db8::20", "ipsec1=100.65.0.2",
                           "ppp0=100.64.0.2", "wlan0=10.0.0.5"}));

    // An unreadable list must give no value rather than an empty digest, so that callers can tell
    // it from a machine without addresses.
    interfaces.list = std::nullopt;
    EXPECT_FALSE(currentDigest(interfaces));
    EXPECT_FALSE(currentAddresses(interfaces));
}

// Samples are 5 s apart. The one at 5,000 ms equals the seed; the address is added right after it,
// 4,999 ms more reach 9,999 with nothing sampled, and the last millisecond triggers the sample
// that sees it. Four further samples compare with the new digest and stay quiet.
TEST_F(NetworkMonitorTest, ANewAddressIsOneChangeAtTheNextSample) {
    interfaces.list = homeNetwork();
    auto monitor = start();
    EXPECT_EQ(monitor->lastDigest(), "eth0=192.168.1.20,eth0=2001:db8::20,wlan0=10.0.0.5");
    scheduler.advance(5000);
    EXPECT_EQ(events, 0); // the seed and an unchanged sample emit nothing

    (*interfaces.list)[1].addresses << "10.0.0.6";
    scheduler.advance(4999);
    EXPECT_EQ(events, 0);
    scheduler.advance(1);
    EXPECT_EQ(events, 1);
    scheduler.advance(20'000);
    EXPECT_EQ(events, 1);
}

// Covers what must not count as a change: another order, tunnels coming up, and a list that cannot
// be read. A false event here would clear state learned on a network that is still the same.
TEST_F(NetworkMonitorTest, ShufflesTunnelOnlyChangesAndUnreadableListsAreNoChange) {
    interfaces.list = homeNetwork();
    auto monitor = start();
    const QString seed = monitor->lastDigest();

    std::reverse(interfaces.list->begin(), interfaces.list->end());
    // After the first reversal eth0 is at index 2. It is the entry with two addresses, so the only
    // one where address order can differ.
    std::reverse((*interfaces.list)[2].addresses.begin(), (*interfaces.list)[2].addresses.end());
    scheduler.advance(5000);
    // The interfaces pile up, one more per sample. "velk-2" shows that our own tunnels are
    // recognised by more than the exact name "velk0".
    for (const char* name : {"tun1", "wg0", "ppp0", "ipsec0", "utun4", "velk-2"}) {
        interfaces.list->append(NetworkInterfaceInfo{QString::fromLatin1(name), {"10.99.0.1"}});
        scheduler.advance(5000);
    }
    // Three failed samples leave the last digest in place. If a failure were stored as an empty
    // digest, both the failure and the recovery below would count as changes.
    interfaces.list = std::nullopt;
    scheduler.advance(15'000);
    EXPECT_EQ(monitor->lastDigest(), seed);
    interfaces.list = homeNetwork();
    scheduler.advance(5000);
    EXPECT_EQ(events, 0);
}

// The counterpart of the case above: with no earlier digest to keep, the seed is the empty string,
// and the first real digest differs from it.
TEST_F(NetworkMonitorTest, AnUnreadableSeedMakesTheFirstReadableSampleAChange) {
    interfaces.list = std::nullopt;
    auto monitor = start();
    EXPECT_EQ(monitor->lastDigest(), "");
    interfaces.list = homeNetwork();
    scheduler.advance(5000);
    EXPECT_EQ(events, 1);
}

TEST_F(NetworkMonitorTest, DisposedOrUnsubscribedListenersHearNothing) {
    interfaces.list = homeNetwork();
    auto monitor = start();
    int other = 0;
    // A second listener is added and removed again, which must leave the first one subscribed: the
    // change below reaches `events` and not `other`.
    const int id = monitor->subscribe([&other] { ++other; });
    monitor->unsubscribe(id);
    (*interfaces.list)[0].addresses = {"192.168.7.7"};
    scheduler.advance(5000);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(other, 0);

    monitor->dispose();
    (*interfaces.list)[0].addresses = {"192.168.8.8"};
    // Two sampling intervals pass with a changed address, so a timer that survived dispose() would
    // show up as a second event.
    scheduler.advance(10'000);
    EXPECT_EQ(events, 1);
    // A disposed monitor hands out id 0 instead of a real subscription.
    EXPECT_EQ(monitor->subscribe([] {}), 0);
}

// Runs against the real interfaces of the machine, so it can check only properties that hold
// anywhere, not concrete addresses. A machine with no usable address passes too.
TEST(QtNetworkInterfaceSource, ListsThisMachineWithoutLoopbackOrLinkLocalAddresses) {
    const QtNetworkInterfaceSource source;
    const auto list = source.interfaces();
    ASSERT_TRUE(list) << list.error().toStdString();
    for (const NetworkInterfaceInfo& info : *list) {
        EXPECT_FALSE(info.name.isEmpty());
        for (const QString& address : info.addresses) {
            EXPECT_FALSE(address.startsWith("127.") || address == "::1") << address.toStdString();
            EXPECT_FALSE(address.startsWith("169.254.") || address.startsWith("fe80"))
                << address.toStdString();
            // Qt appends the scope to a scoped IPv6 address, as in "fe80::1%eth0"; such a suffix
            // must not reach the "name=address" entries.
            EXPECT_FALSE(address.contains('%')) << address.toStdString();
        }
    }
}

// --- Route notes ---

const QString kForeignBeforeTail = QStringLiteral(
    " carrying routable addresses while our tunnel is down. Whether it owns the default route "
    "is not read here; if it does, our tunnel can report \"connected\" and carry nothing, and "
    "the failure will look like ours. Worth disconnecting before judging a dial.");

// One row of the table: the tunnel entries in the "name=address" form that currentAddresses()
// produces, and the expected text, with std::nullopt for no note.
struct TunnelNoteCase {
    bool afterDial;
    QStringList entries;
    std::optional<QString> note;
};

// Interfaces are judged by address, not by name. Before a dial, one address the app does not write
// is enough for a note, even on velk0 beside its own 172.19.0.1. After a dial, one tunnel is
// expected whatever its address, and the note needs two interfaces. Entries are grouped by name
// and sorted, so wg0 and velk0 are reported as velk0, wg0, and the verb follows their number.
TEST(RouteNotes, ForeignTunnelNotes) {
    const QString before = "route: a tunnel interface that is not ours is up before we dial — ";
    const TunnelNoteCase cases[] = {
        {false, {}, std::nullopt},
        {false, {"velk0=172.19.0.1"}, std::nullopt},
        {false, {"velk0=172.19.0.1", "velk0=fdfe:dcba:9876::1"}, std::nullopt},
        {false,
         {"wg0=10.8.0.2"},
         before + "wg0 (an address this app does not write) is" + kForeignBeforeTail},
        {false,
         {"velk0=172.19.0.1", "velk0=10.1.1.1"},
         before + "velk0 (an address this app does not write) is" + kForeignBeforeTail},
        {false,
         {"wg0=10.8.0.2", "velk0=172.19.0.1"},
         before +
             "velk0 (an address this app writes itself), wg0 (an address this app does not "
             "write) are" +
             kForeignBeforeTail},
        {false, {"tun9"}, std::nullopt}, // no address at all is nothing routable
        {true, {"wg0=10.8.0.2"}, std::nullopt},
        {true,
         {"velk0=26.26.26.1", "wg0=10.8.0.2"},
         "route: 2 tunnel interfaces are up at once (velk0 (an address this app writes itself), "
         "wg0 (an address this app does not write)) — one of them is not ours. The system, not "
         "this app, decides which owns the default route, so a dial that fails now proves "
         "nothing about our transports."},
    };
    // The cases share one assertion, so the inputs are printed to show which row failed.
    for (const TunnelNoteCase& c : cases)
        EXPECT_EQ(foreignTunnelNote(c.afterDial, c.entries), c.note)
            << c.afterDial << " " << c.entries.join(",").toStdString();
}

// Checks the pure text functions, where std::nullopt means there is nothing to report. The
// reporter tests further down cover when these are called and what they record.
TEST(RouteNotes, ForeignRouteIpv6AndEgressNotes) {
    // No reading gives no note, and neither does an exit that is one of our entry addresses, which
    // the second argument states.
    EXPECT_EQ(foreignRouteNote("", false, "5.5.5.5"), std::nullopt);
    EXPECT_EQ(foreignRouteNote("45.1.1.1", true, "5.5.5.5"), std::nullopt);
    // The reading is trimmed before it is compared. Equal to the line's own address, it means that
    // no tunnel is carrying, which is a different finding from a foreign route.
    EXPECT_EQ(foreignRouteNote(" 5.5.5.5 ", false, "5.5.5.5"),
              "route: the tunnel says connected, but this device is on the internet as 5.5.5.5 — "
              "the same address it has with the VPN off. Our tunnel is up and is not carrying; "
              "nothing else is carrying it either.");
    // With the line's own address unknown, an exit that is not ours still counts as foreign.
    EXPECT_EQ(foreignRouteNote("7.7.7.7", false, ""),
              "route: this device is on the internet as 7.7.7.7, which is neither one of our "
              "entry addresses nor this line's own. Something else owns the default route — "
              "another VPN or a system proxy — and while it does, our tunnel can report "
              "\"connected\" and carry nothing. Disconnect the other VPN, then reconnect.");

    const QString ipv6Tail = QStringLiteral(
        ") and our tunnel carries none, so an IPv6 LITERAL leaves over the real address. Names "
        "are usually not affected: DNS through the tunnel is answered v4-only, so a NAME does "
        "not resolve to IPv6 — except for an app running its own DoT/DoH, which only port 53 is "
        "intercepted against.");
    EXPECT_EQ(ipv6EscapeNote({"eth0=192.168.1.2", "eth0=2001:db8::1"}, false),
              "ipv6: this network gives the device a global IPv6 address (eth0=2001:db8::1" +
                  ipv6Tail);
    // The note names at most three addresses: four are given and the fourth, 2400::1, is dropped.
    EXPECT_EQ(ipv6EscapeNote({"a=2001:db8::1", "b=3fff::1", "c=2a00::1", "d=2400::1"}, false),
              "ipv6: this network gives the device a global IPv6 address (a=2001:db8::1, "
              "b=3fff::1, c=2a00::1" +
                  ipv6Tail);
    // Global IPv6 addresses are those from 2000:: up to 3fff:…, the block 2000::/3. 1fff::1 and
    // 4000::1 lie just outside it on either side, while 3fff::1 above is still inside.
    for (const char* local : {"eth0=fe80::1", "eth0=fd00::1", "eth0=::1", "eth0=4000::1",
                              "eth0=1fff::1", "eth0=10.0.0.1"})
        EXPECT_EQ(ipv6EscapeNote({QString::fromLatin1(local)}, false), std::nullopt) << local;
    EXPECT_EQ(ipv6EscapeNote({"eth0=2001:db8::1"}, true), std::nullopt);

    // A move needs two known and different addresses, so the first reading after an empty one is
    // not a move.
    EXPECT_EQ(egressMoveNote("", "5.5.5.5"), std::nullopt);
    EXPECT_EQ(egressMoveNote("5.5.5.5", "5.5.5.5"), std::nullopt);
    EXPECT_EQ(egressMoveNote("5.5.5.5", "6.6.6.6"),
              "egress: this device is now leaving from 6.6.6.6, not 5.5.5.5 — the public address "
              "changed WITHOUT a reconnect. Anything the far side bound to the old one (YouTube's "
              "videoplayback URLs, a signed download link, a session pinned by IP) is refused "
              "from here on.");
}

// Members are initialised in declaration order: `run` needs `store`, `notes` is a reference into
// `run`, and make() uses all of them. `reporter` must therefore stay last, which also makes it the
// first to be destroyed.
class RouteNoteReporterTest : public ::testing::Test {
protected:
    MemoryPreferences store;
    AppRun run{store};
    FakeInterfaces interfaces;
    RouteNotes& notes = run.app->routeNotes();
    const QUrl echo{QStringLiteral("https://echo.velkvpn.test/")};
    std::unique_ptr<RouteNoteReporter> reporter = make();

    std::unique_ptr<RouteNoteReporter> make() {
        return std::make_unique<RouteNoteReporter>(RouteNoteReporter::Deps{
            .scheduler = *run.scheduler,
            .log = run.app->connectLog(),
            .notes = notes,
            .probe = run.app->probe(),
            .remoteConfig = run.app->remoteConfig(),
            .network = run.network,
            .interfaces = interfaces,
            .exitIpUrl = echo,
        });
    }

    void SetUp() override {
        run.applyConfig(jsonObject(R"({"servers": [{"id": "hk-1"}],
            "entry_ips": {"hk-1": ["45.1.1.1"]}})"));
    }

    void echoAnswers(FakeNetwork::Reply reply) { run.network->addReply(echo, std::move(reply)); }

    std::optional<QString> fetchExitIp() {
        // The outer optional says whether the read has finished, the inner one whether it found an
        // address. The 20 s advanced below are far beyond the five-second limit, so an unset outer
        // value means the read hangs.
        std::optional<std::optional<QString>> out;
        captureExit(reporter->fetchExitIp(), out);
        run.scheduler->advance(20'000);
        EXPECT_TRUE(out.has_value());
        return out.value_or(std::nullopt);
    }

    // The task is a value parameter so that it lives in this coroutine while it waits; `out`
    // belongs to the caller and must stay alive until then.
    static QCoro::Task<void> captureExit(QCoro::Task<std::optional<QString>> task,
                                         std::optional<std::optional<QString>>& out) {
        // emplace() sets the outer optional even when the result is std::nullopt, keeping
        // "finished without an address" apart from "not finished".
        out.emplace(co_await std::move(task));
    }
};

TEST_F(RouteNoteReporterTest, TheExitAddressIsABareDottedQuadWithinFiveSeconds) {
    struct Case {
        FakeNetwork::Reply reply;
        std::optional<QString> ip;
    };
    FakeNetwork::Reply late = FakeNetwork::Reply::ok("5.5.5.5");
    // Exactly 5,000 ms is already too late, so the limit is exclusive.
    late.headDelay = 5000;
    FakeNetwork::Reply trickle = FakeNetwork::Reply::ok("");
    // The limit covers the whole answer and not each piece: the head comes at 200 ms and the last
    // chunk 4,900 ms after it, at 5,100 ms in total.
    trickle.chunks = {{0, "5.5."}, {4900, "5.5"}};
    trickle.headDelay = 200;
    // White space around the address is accepted. A good body with status 500, a fifth number,
    // JSON or an IPv6 address is not.
    const Case cases[] = {
        {FakeNetwork::Reply::ok(" 5.5.5.5\n"), QString("5.5.5.5")},
        {FakeNetwork::Reply::ok("5.5.5.5", 500), std::nullopt},
        {FakeNetwork::Reply::ok("5.5.5.5.5"), std::nullopt},
        {FakeNetwork::Reply::ok("{\"ip\":\"5.5.5.5\"}"), std::nullopt},
        {FakeNetwork::Reply::ok("2001:db8::1"), std::nullopt},
        {FakeNetwork::Reply::fails(NetError::Kind::ConnectFailed), std::nullopt},
        {FakeNetwork::Reply::silent(), std::nullopt},
        {late, std::nullopt},
        {trickle, std::nullopt},
    };
    for (const Case& c : cases) {
        echoAnswers(c.reply);
        EXPECT_EQ(fetchExitIp(), c.ip);
        // Checked after every case, because a read that gave up on a silent or slow server must
        // close its connection as well.
        EXPECT_EQ(run.network->openConnections(), 0);
    }
    const HttpRequest& request = run.network->requests().last().request;
    EXPECT_EQ(request.connectTimeout, 4000);
    EXPECT_EQ(request.url, echo);
}

// Three readings, three results: the line's own address is logged but leaves no evidence, one of
// our entry addresses leaves neither, and an unknown address is logged and stamps
// foreignRouteSeenAt.
TEST_F(RouteNoteReporterTest, ForeignRouteNotesAndTheirEvidence) {
    notes.lineExitIp = "5.5.5.5";
    echoAnswers(FakeNetwork::Reply::ok("5.5.5.5"));
    reporter->reportForeignRouteIfAny();
    run.scheduler->advance(1000);
    EXPECT_EQ(run.logLines().size(), 1);
    EXPECT_TRUE(run.logLines().last().contains("the same address it has with the VPN off"));
    EXPECT_EQ(notes.foreignRouteSeenAt, std::nullopt);

    echoAnswers(FakeNetwork::Reply::ok("45.1.1.1")); // one of our entry addresses
    reporter->reportForeignRouteIfAny();
    run.scheduler->advance(1000);
    EXPECT_EQ(run.logLines().size(), 1);
    EXPECT_EQ(notes.foreignRouteSeenAt, std::nullopt);

    echoAnswers(FakeNetwork::Reply::ok("7.7.7.7"));
    reporter->reportForeignRouteIfAny();
    run.scheduler->advance(1000);
    EXPECT_EQ(run.logLines().last(), *foreignRouteNote("7.7.7.7", false, "5.5.5.5"));
    // The answer comes without delay, before the clock moves, so the stamp is one second older
    // than the present time.
    EXPECT_EQ(notes.foreignRouteSeenAt, run.scheduler->wallNow() - 1000);
}

TEST_F(RouteNoteReporterTest, AReadingThatOutlivesItsDialIsDiscarded) {
    FakeNetwork::Reply slow = FakeNetwork::Reply::ok("7.7.7.7");
    slow.headDelay = 3000;
    echoAnswers(slow);
    reporter->reportForeignRouteIfAny();
    run.scheduler->advance(1000);
    // Stands for a new dial. The reading began under the previous counter value and its answer
    // comes at 3,000 ms, so it no longer describes the current dial. It must leave a line saying
    // so, but no evidence.
    ++run.app->probe().dialCounter;
    run.scheduler->advance(5000);
    EXPECT_EQ(run.logLines(),
              QStringList{"route: a reading begun on an earlier dial came back after this one "
                          "started — reporting it here would measure one dial and name another, "
                          "so it is being discarded rather than attributed"});
    EXPECT_EQ(notes.foreignRouteSeenAt, std::nullopt);
}

TEST_F(RouteNoteReporterTest, DestroyedWhileReadingItTouchesNothingAfterwards) {
    FakeNetwork::Reply slow = FakeNetwork::Reply::ok("7.7.7.7");
    slow.headDelay = 3000;
    echoAnswers(slow);
    reporter->reportForeignRouteIfAny();
    reporter->rememberLineExitIp();
    // The slow answer is due at 3,000 ms, so the reporter goes away in mid-read. A coroutine that
    // carried on with it would write a log line or the line address below.
    reporter.reset();
    run.scheduler->advance(10'000);
    EXPECT_TRUE(run.logLines().isEmpty());
    EXPECT_EQ(notes.lineExitIp, "");
}

TEST_F(RouteNoteReporterTest, TheLineAddressIsReadAtMostEveryThirtyMinutes) {
    echoAnswers(FakeNetwork::Reply::ok("5.5.5.5"));
    reporter->rememberLineExitIp();
    run.scheduler->advance(1000);
    EXPECT_EQ(notes.lineExitIp, "5.5.5.5");
    echoAnswers(FakeNetwork::Reply::ok("6.6.6.6"));
    // 1,000 ms have passed since the read began, so this reaches 1,799,999 ms, one short of thirty
    // minutes, and the call is ignored. The next call comes at 1,800,999 ms and does read, which
    // also shows that an ignored call does not restart the interval.
    run.scheduler->advance(30 * 60'000 - 1000 - 1);
    reporter->rememberLineExitIp();
    run.scheduler->advance(1000);
    EXPECT_EQ(notes.lineExitIp, "5.5.5.5");
    reporter->rememberLineExitIp();
    run.scheduler->advance(1000);
    EXPECT_EQ(notes.lineExitIp, "6.6.6.6");
    // Two requests for three calls: the ignored call did not reach the network at all.
    EXPECT_EQ(run.network->requests().size() - 1, 2); // the configuration fetch was one
}

TEST_F(RouteNoteReporterTest, ForeignTunnelChecksAreThrottledAndRecordEvidence) {
    interfaces.list = QList<NetworkInterfaceInfo>{{"wg0", {"10.8.0.2"}}, {"eth0", {"10.0.0.2"}}};
    // A tunnel that was up a moment ago may be our own still closing, so the check waits until 5 s
    // have passed. A call refused for this reason leaves lastForeignTunnelCheckAt unset, so it
    // does not use up the 20 s interval.
    notes.notDisconnectedAt = run.scheduler->wallNow();
    reporter->reportForeignTunnelIfAny(false); // the tunnel was up less than 5 s ago
    EXPECT_TRUE(run.logLines().isEmpty());
    EXPECT_EQ(notes.lastForeignTunnelCheckAt, std::nullopt);

    run.scheduler->advance(5000);
    reporter->reportForeignTunnelIfAny(false);
    EXPECT_EQ(run.logLines(), QStringList{*foreignTunnelNote(false, {"wg0=10.8.0.2"})});
    EXPECT_EQ(notes.foreignRouteSeenAt, run.scheduler->wallNow());

    interfaces.list->append(NetworkInterfaceInfo{"tun0", {"10.9.0.2"}});
    // The interval is shared by the checks before and after a dial: the one just made with `false`
    // blocks this one with `true` at 19,999 ms. One millisecond later it runs and finds wg0 and
    // tun0.
    run.scheduler->advance(19'999);
    reporter->reportForeignTunnelIfAny(true);
    EXPECT_EQ(run.logLines().size(), 1);
    run.scheduler->advance(1);
    reporter->reportForeignTunnelIfAny(true);
    EXPECT_EQ(run.logLines().size(), 2);
    EXPECT_TRUE(run.logLines().last().startsWith("route: 2 tunnel interfaces are up at once"));

    // An unreadable list: no note, no evidence.
    interfaces.list = std::nullopt;
    // Removes the evidence of the earlier checks, and the 20 s that follow open the interval
    // again. Otherwise the final check could not show that it was the unreadable list that left
    // nothing behind.
    notes.foreignRouteSeenAt.reset();
    run.scheduler->advance(20'000);
    reporter->reportForeignTunnelIfAny(true);
    EXPECT_EQ(notes.foreignRouteSeenAt, std::nullopt);
}

// Two separate rules keep this note rare: a 20 s interval between reads, and a comparison with the
// last text written. The calls at 0, 10 and 20 s leave one line, the second stopped by the
// interval and the third by the comparison.
TEST_F(RouteNoteReporterTest, TheIpv6NoteIsWrittenOnceUntilItChanges) {
    interfaces.list = QList<NetworkInterfaceInfo>{{"eth0", {"10.0.0.2", "2001:db8::1"}}};
    reporter->reportIpv6EscapeIfAny(false);
    EXPECT_EQ(run.logLines().size(), 1);
    run.scheduler->advance(10'000);
    reporter->reportIpv6EscapeIfAny(false); // within 20 s: not even read
    run.scheduler->advance(10'000);
    reporter->reportIpv6EscapeIfAny(false); // read, the same note
    EXPECT_EQ(run.logLines().size(), 1);

    // A second global address changes the text of the note, so it is written again once the
    // interval is over.
    interfaces.list->append(NetworkInterfaceInfo{"wlan0", {"2001:db8::2"}});
    run.scheduler->advance(20'000);
    reporter->reportIpv6EscapeIfAny(false);
    EXPECT_EQ(run.logLines().size(), 2);
    EXPECT_TRUE(run.logLines().last().contains("eth0=2001:db8::1, wlan0=2001:db8::2"));

    run.scheduler->advance(20'000);
    // With `true` there is no note to give, and the remembered text is cleared as well.
    reporter->reportIpv6EscapeIfAny(true);
    EXPECT_EQ(notes.lastIpv6Note, "");
}

TEST_F(RouteNoteReporterTest, AnEgressMoveIsNotedWithinADialNotAcrossAReconnect) {
    reporter->noteEgress("5.5.5.5");
    reporter->noteEgress("");
    reporter->noteEgress("5.5.5.5");
    reporter->noteEgress("6.6.6.6");
    EXPECT_EQ(run.logLines(), QStringList{*egressMoveNote("5.5.5.5", "6.6.6.6")});
    notes.beginDial();
    reporter->noteEgress("7.7.7.7");
    EXPECT_EQ(run.logLines().size(), 1);
}

// --- Network change ---

TEST(NetworkChange, ClearsWhatTheOldNetworkTaughtAndKeepsTheWorkingTransport) {
    MemoryPreferences store;
    AppRun run(store);
    AppContext& app = *run.app;
    // Every piece of state checked below gets a value different from its default first, since an
    // untouched field would look cleared in any case. The keys and numbers themselves do not
    // matter.
    app.chain().current.chainTried = {"tuic"};
    app.chain().current.chainCycles = 2;
    app.chain().forceChainEscalation = true;
    app.dialRecord().current.chainPick = "tuic";
    app.dialRecord().current.dialedNode = "hk-1";
    app.bench().penalties.penalizedIps.insert("45.1.1.1", {"net-a", 1, "engine"});
    app.bench().penalties.penalizedCdnEndpoints.insert("front|1.1.1.1", 1);
    app.bench().leadFailedSincePayload.append({"tuic@45.1.1.1", 1});
    app.engineEvidence().engineDialFailures.insert("45.1.1.1", 2);
    app.engineEvidence().engineDeadIps.insert("45.1.1.1", 1);
    app.engineEvidence().lastConsumedFingerprint = "3:1";
    app.transportMemory().transportDeadUntil.insert("tuic", 1);
    app.transportMemory().lastGoodTransport = "hysteria2";
    app.routeNotes().lastIpv6Note = "ipv6: ...";
    app.routeNotes().foreignRouteSeenAt = 5;

    // The reaction is called directly, without a monitor, so this covers only what it does to the
    // state and not when it is triggered.
    NetworkChangeReaction reaction({
        .log = app.connectLog(),
        .chain = app.chain(),
        .dialRecord = app.dialRecord(),
        .bench = app.bench(),
        .transportMemory = app.transportMemory(),
        .engineEvidence = app.engineEvidence(),
        .routeNotes = app.routeNotes(),
        .selection = run.selection,
    });
    reaction.onNetworkChanged();

    EXPECT_EQ(run.logLines(),
              QStringList{"network changed — clearing what the previous network taught us "
                          "(chain, benched endpoints, engine verdicts); the working-transport "
                          "memory stays"});
    // Comparing with a default Episode covers all that its equality compares, here the tried list
    // and the cycle count. forceChainEscalation is outside Episode and needs its own check.
    EXPECT_EQ(app.chain().current, ChainState::Episode{});
    EXPECT_FALSE(app.chain().forceChainEscalation);
    // The dial record is cleared only in part: the chain's pick goes, while the node that was
    // dialed is still a fact about the running dial.
    EXPECT_EQ(app.dialRecord().current.chainPick, "");
    EXPECT_EQ(app.dialRecord().current.dialedNode, "hk-1");
    EXPECT_EQ(app.bench().penalties, BenchState::Penalties{});
    // Penalties are dropped as a whole, but the list of failed leads in the same bench state is
    // kept.
    EXPECT_EQ(app.bench().leadFailedSincePayload.size(), 1);
    // The engine evidence goes back to its defaults entirely, including the fingerprint of the log
    // consumed last.
    EXPECT_EQ(app.engineEvidence(), EngineEvidence{});
    // The marks for dead transports belong to the old network and go, while the last good
    // transport stays as the starting hint for the new one.
    EXPECT_TRUE(app.transportMemory().transportDeadUntil.isEmpty());
    EXPECT_EQ(app.transportMemory().lastGoodTransport, "hysteria2");
    // Clearing the remembered IPv6 text lets the same note be written again on the new network.
    // The time a foreign route was seen is left alone.
    EXPECT_EQ(app.routeNotes().lastIpv6Note, "");
    EXPECT_EQ(app.routeNotes().foreignRouteSeenAt, 5);
    // Clearing memory is not enough: the selection side must hear once that the endpoint bench is
    // void and once that the transport memory has to be saved.
    EXPECT_EQ(run.selection.benchVoids, 1);
    EXPECT_EQ(run.selection.transportPersists, 1);
}

} // namespace
} // namespace velk::test_support
