// The tunnel probe's verdicts and side effects in virtual time over the fake network.
#include "tunnel_probe_fixture.h"

#include <limits>

namespace velk {
namespace {

using Kind = NetError::Kind;
using Reply = FakeNetwork::Reply;

class TunnelProbeTest : public test_support::TunnelProbeFixture {};

TEST_F(TunnelProbeTest, PayloadDecidesWhatever204sSay) {
    struct Case {
        const char* name;
        bool addressOk, nameOk;
        Reply payload;
        bool verdict;
        QStringList lines;
        int foreignChecks;
    };
    // The payload must reach 58,982 bytes, nine tenths of 65,536, so 50,000 is short. In the third
    // row the address target's 2 s timeout turns a dial age of 20 s into 22 s.
    const Case cases[] = {
        {"204s silent, payload arrives",
         false,
         false,
         download(65'536),
         true,
         {"probe: the 204 endpoints did not answer — checking real payload before condemning "
          "anything (they are blockable, our own path is not)",
          "probe: the 204 endpoints are unreachable but this tunnel is carrying real payload — "
          "keeping it",
          "TCP is carrying; datagrams are not."},
         0},
        {"204s pass, payload short",
         true,
         true,
         download(50'000),
         false,
         {"probe: CONDEMNED 20s after dial — stream ended early at 50000/58982 B in 10ms "
          "(connect 0ms)"},
         0},
        {"204s silent, payload fails",
         false,
         false,
         Reply::fails(Kind::ConnectFailed, 300),
         false,
         {"probe: CONDEMNED 22s after dial — ConnectFailed after 300ms",
          "TCP was not carrying on this member either"},
         1},
        {"204s pass, payload arrives", true, true, download(65'536), true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::FakeProbePorts freshPorts;
        // Assigned in place because the probe keeps using this same object; the assignment clears
        // the counters of the previous case.
        ports = freshPorts;
        ports.scheduler = &scheduler;
        net.addReply(kAddressTarget,
                     c.addressOk ? status(204) : Reply::fails(Kind::ConnectTimeout, 2000));
        net.addReply(kNameTarget, c.nameOk ? status(204) : status(200));
        net.addReply(kDownload, c.payload);
        probe.beginConnect();
        dialed(20'000);
        // Requests pile up over the cases, so only the difference belongs to this one.
        const int before = downloads();
        EXPECT_EQ(probeOnce(), c.verdict);
        settle();
        // One payload download in every row, whatever the 204s said.
        EXPECT_EQ(downloads() - before, 1);
        for (const QString& line : c.lines)
            EXPECT_TRUE(logged(line)) << line.toStdString() << "\n" << dump().toStdString();
        EXPECT_EQ(ports.foreignChecks, c.foreignChecks);
        // The proof is stamped exactly when the payload arrived, never on the strength of the
        // 204s.
        EXPECT_EQ(probe.current.payloadProvenAt.has_value(), c.verdict);
        log.advanceGeneration();
    }
}

TEST_F(TunnelProbeTest, With204sPassingAndTheWinFlagOffNoPayloadMoves) {
    ports.probeSettings.deadTunnelFailoverWin = false;
    both204(true, true);
    dialed(20'000);
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(downloads(), 0);
    // Two hits at 350 bytes each, 700 in all, and nothing charged for a payload.
    EXPECT_EQ(meter.total(), 2 * ProbeRxMeter::kGenerate204Bytes);
    EXPECT_EQ(ports.ipv6Checks, 1);
}

TEST_F(TunnelProbeTest, SlowPathsMissTwiceInARowAndThenCount) {
    both204(true, true);
    // This one queued reply has to serve all four samples below.
    net.addReply(kDownload, slowDownload());
    dialed(20'000);
    // The figures are in units of 1024 bytes: 65,536 / 1024 = 64 and 229,376 / 1024 = 224.
    const QString noise = "probe: 64 KB/s is below the 224 KB/s floor — one sample is noise, "
                          "watching the next one before escalating";
    const QString degraded =
        "probe: DEGRADED 64 KB/s (<224 KB/s) — escalating, chain has untried members";

    // After the first escalation the next slow sample is a second miss in a row, which is
    // what makes the monitor leave the path; once both escalations are spent, a slow path
    // that is still dialled counts as a success.
    const bool expected[] = {true, false, false, true};
    // Sample 1 is noise and passes, 2 and 3 each spend an escalation and fail, and 4 finds none
    // left and passes.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(probeOnce(), expected[i]) << "sample " << i + 1;
        // Sample 1 returns true without a proof: the verdict only says to stay on the path. Only
        // sample 4 counts as carrying.
        EXPECT_EQ(probe.current.payloadProvenAt.has_value(), i == 3) << "sample " << i + 1;
    }
    EXPECT_EQ(probe.degradedEscalations, 2);
    EXPECT_TRUE(probe.current.leavingSlowPath);
    EXPECT_EQ(times(noise), 1);
    EXPECT_EQ(times(degraded), 2);
    // The reset belongs to sample 4; neither the noise sample nor the escalations touch the chain.
    EXPECT_EQ(ports.chainResets, 1);
    EXPECT_EQ(probe.current.payloadStreak, 1);
}

TEST_F(TunnelProbeTest, SlowWithoutUntriedMembersOrAfterAFastSample) {
    both204(true, true);
    dialed(20'000);
    // Escalating makes sense only if the chain has a member left to try, so the second miss below
    // must not use one up.
    ports.untried = false;
    net.addReply(kDownload, slowDownload());
    EXPECT_TRUE(probeOnce()); // noise
    EXPECT_TRUE(probeOnce()); // nothing to escalate to: a success
    EXPECT_EQ(probe.degradedEscalations, 0);
    EXPECT_EQ(ports.chainResets, 1);

    // A fast sample clears the slow count, so the next slow one is noise again.
    ports.untried = true;
    // Served in this order: the fast download to the next sample, the slow one to the sample after
    // it.
    net.addReply(kDownload, download(65'536));
    net.addReply(kDownload, slowDownload());
    // The success just above is a fresh proof. Without this wait the next probe would rely on it
    // and never download.
    scheduler.advance(TunnelProbe::kThrottle);
    // Set by hand so that the zero below can come only from the fast sample clearing it.
    probe.slowSamples = 1;
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(probe.slowSamples, 0);
    scheduler.advance(TunnelProbe::kThrottle);
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(probe.slowSamples, 1);
}

TEST_F(TunnelProbeTest, FloorFollowsTheExpectedDownlink) {
    // The floor is a quarter of the expected rate, held between 65,536 and 229,376 bytes/s. At 4
    // Mbps that is 500,000 / 4 = 125,000; 2 Mbps gives 62,500 and is raised; 7.4 Mbps gives
    // 231,250 and is capped. A missing, NaN or infinite rate takes the upper bound, a negative one
    // the lower.
    const struct {
        std::optional<double> mbps;
        double floor;
    } cases[] = {
        {std::nullopt, 229'376},
        {1.0, 65'536},
        {2.0, 65'536},
        {4.0, 125'000},
        {7.3, 228'125},
        {7.4, 229'376},
        {1000, 229'376},
        {std::numeric_limits<double>::quiet_NaN(), 229'376},
        {std::numeric_limits<double>::infinity(), 229'376},
        {-5, 65'536},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(TunnelProbe::degradedBytesPerSec(c.mbps), c.floor) << c.mbps.value_or(-1);
}

TEST_F(TunnelProbeTest, ColdStartGrace) {
    both204(true, true);
    net.addReply(kDownload, download(50'000));
    // Four seconds is inside the 14 s grace, so the short payload is excused for now.
    dialed(4000);
    EXPECT_TRUE(probeOnce());
    EXPECT_TRUE(logged("probe: no payload yet 4s after dial (stream ended early at 50000/58982 B "
                       "in 10ms (connect 0ms)) — inside the 14s cold-start grace, not failing "
                       "over"));
    // Even an excused failure reads the engine log, since that is what can end the grace early.
    EXPECT_EQ(ports.engineLogReads, 1);

    // The engine has already failed every address of the node: waiting cannot help.
    ports.deadIps = {"45.1.1.1", "45.1.1.2", "45.7.7.7"};
    EXPECT_FALSE(probeOnce());
    EXPECT_TRUE(logged("probe: cutting the 14s grace short — the engine has already failed every "
                       "live endpoint of this node (2/2); waiting cannot help"));
    EXPECT_TRUE(logged("probe: CONDEMNED 4s after dial — stream ended early"));
    // One read from the first probe and two from the condemned one.
    EXPECT_EQ(ports.engineLogReads, 3);

    // Dead addresses come first, the node's own second. All of the node's addresses must be dead,
    // and an empty list never cuts the grace.
    EXPECT_TRUE(TunnelProbe::cutColdStartGrace({"a", "b"}, {"a", "b"}));
    EXPECT_FALSE(TunnelProbe::cutColdStartGrace({"a"}, {"a", "b"}));
    EXPECT_FALSE(TunnelProbe::cutColdStartGrace({"a"}, {}));
}

TEST_F(TunnelProbeTest, NothingAnswersEarlyInTheDial) {
    both204(false, false);
    dialed(4000);
    // Preset so that the zero below shows the streak being cleared even though the verdict is
    // true.
    probe.current.payloadStreak = 2;
    EXPECT_TRUE(probeOnce());
    // The dial was 4 s old and the silent address target took 2 s, hence 6 s.
    EXPECT_TRUE(logged("probe: not live yet 6s after dial — inside the 14s cold-start grace, not "
                       "failing over"));
    EXPECT_EQ(probe.current.payloadStreak, 0);
    // Inside the grace, silent 204s settle the sample by themselves and no payload is tried.
    EXPECT_EQ(downloads(), 0);
}

TEST_F(TunnelProbeTest, AnAdoptedTunnelHasNoGraceAndNoDialAge) {
    both204(true, true);
    net.addReply(kDownload, Reply::fails(Kind::TlsFailed, 120));
    // No dialed() call here, so there is no age to measure a grace against and the first payload
    // failure condemns.
    EXPECT_FALSE(probe.dialedAt.has_value());
    EXPECT_FALSE(probeOnce());
    EXPECT_TRUE(logged("probe: CONDEMNED age unknown (tunnel adopted at launch, not dialed by this "
                       "process) — TLS handshake failed after 120ms"));

    // A proven success on an adopted tunnel remembers no transport.
    net.addReply(kDownload, download(65'536));
    EXPECT_TRUE(probeOnce());
    // The chain is reset all the same, so only the transport memory depends on a dial of our own.
    EXPECT_EQ(ports.goodTransport, 0);
    EXPECT_EQ(ports.chainResets, 1);
}

TEST_F(TunnelProbeTest, AResolverFailureKeepsTheTunnel) {
    // With no pinned address there is no second way to reach the payload host, so the lookup
    // failure stands.
    ports.probeSettings.pinnedPayloadAddresses.clear();
    both204(false, false);
    net.addReply(kDownload, Reply::fails(Kind::NameLookupFailed, 40));
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    EXPECT_TRUE(logged("probe: name lookup failed after 40ms 32s after dial — and that is a "
                       "RESOLVER failure, not a transport one: the payload leg asks for a host "
                       "name. Keeping this tunnel; failing over would hand the next transport the "
                       "same broken resolver."));
    // Kept is not proven: the verdict is true, but no payload arrived and nothing is stamped.
    EXPECT_FALSE(probe.current.payloadProvenAt.has_value());
}

TEST_F(TunnelProbeTest, ANameFailureIsRescuedOnPinnedAddresses) {
    both204(true, true);
    // Answers by how the request connects: by name the lookup fails, with a pinned address the
    // download arrives.
    net.setHandler([](const HttpRequest& r) {
        if (!r.connectTo)
            return Reply::fails(Kind::NameLookupFailed, 50);
        return download(65'536);
    });
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    EXPECT_TRUE(logged("probe: the payload host would not resolve — retrying it pinned to "
                       "45.9.9.1, which needs no resolver"));
    // The first pinned address worked, so the second must not be tried.
    EXPECT_FALSE(logged("pinned to 45.9.9.2"));
    const auto& last = net.requests().last().request;
    EXPECT_EQ(last.url, kDownload);
    // Pinning changes only where the connection goes; the URL keeps the host name.
    EXPECT_EQ(last.connectTo, (ConnectTarget{"45.9.9.1", 443}));
}

TEST_F(TunnelProbeTest, ARecentProofStands) {
    both204(true, true);
    net.addReply(kDownload, download(65'536));
    dialed(60'000);
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(downloads(), 1);

    // Ten seconds after the proof the verdict comes from that proof, and the download count stays
    // at one.
    scheduler.advance(10'000);
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(downloads(), 1);

    scheduler.advance(10'000); // 20 s after the proof, streak 1: checked again
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(downloads(), 2);

    // Long proven (90 s after the dial, streak 3): a minute between checks.
    scheduler.advance(20'000);
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(probe.current.payloadStreak, 3);
    // The longer interval needs both a dial old enough and a streak of three, which this third
    // download has just reached.
    EXPECT_EQ(tunnel.payloadThrottle(), TunnelProbe::kLongProvenThrottle);
    // Thirty seconds was enough for a new check before, but no longer; the one after a full minute
    // downloads again.
    scheduler.advance(30'000);
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(downloads(), 3);
    scheduler.advance(30'000);
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(downloads(), 4);
}

TEST_F(TunnelProbeTest, ACdnDialMustAlsoUpload) {
    ports.cdn = true;
    both204(true, true);
    net.addReply(kDownload, download(65'536));
    Reply miscounted = status(200);
    // One byte short of the 16,384 in the confirming reply, so the count must match exactly.
    miscounted.headers = {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16383"}};
    Reply confirmed = status(200);
    confirmed.headers = {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16384"}};
    net.addReply(kUpload, miscounted);
    net.addReply(kUpload, confirmed);
    dialed(30'000);

    // The download succeeds both times, so the upload alone separates the two verdicts. An
    // unconfirmed upload leaves no proof and resets no chain.
    EXPECT_FALSE(probeOnce());
    EXPECT_FALSE(probe.current.payloadProvenAt.has_value());
    EXPECT_EQ(ports.chainResets, 0);
    EXPECT_TRUE(probeOnce());
    EXPECT_TRUE(probe.current.payloadProvenAt.has_value());
}

TEST_F(TunnelProbeTest, ProvenSuccessSideEffectsFireAsOftenAsTheirRules) {
    both204(true, true);
    net.addReply(kDownload, download(65'536));
    // A nonzero start lets the check below show that a proven success clears the streak.
    dial.configFailStreak = 4;
    // The refresh is tied to the user connect and the UDP check to the dial, so the order is
    // connect first, then dial.
    probe.beginConnect();
    dialed(30'000);

    // Two proven successes on one dial.
    EXPECT_TRUE(probeOnce());
    // Finishes the report, UDP check and refresh, and lets the proof age 20 s so that the second
    // probe downloads again.
    settle();
    EXPECT_TRUE(probeOnce());
    settle();
    EXPECT_EQ(ports.goodTransport, 2);                      // every proven success
    EXPECT_EQ(ports.chainResets, 2);                        // every proven success
    EXPECT_EQ(udp.runs, 1);                                 // once per dial
    EXPECT_EQ(ports.successReports.size(), 1);              // once per key within 300 s
    EXPECT_EQ(ports.refreshBudgets, QList<Millis>{12'000}); // once per user connect
    EXPECT_EQ(dial.configFailStreak, 0);
    EXPECT_EQ(ports.egressNotes, QStringList{"45.1.1.1"});
    EXPECT_TRUE(logged("config: refreshed THROUGH the tunnel via primary (cc=ir "
                       "chain=reality>hysteria2 egress=45.1.1.1)"));
    // The time of the last carrying success is kept outside the per-dial state and must match the
    // proof of this dial.
    EXPECT_EQ(probe.lastCarryingSuccessAt, probe.current.payloadProvenAt);
    // The dial was not on the reserved tier, so this stays zero until reserved is set further
    // down.
    EXPECT_EQ(ports.reservedProven, 0);
    const TransportSuccess& sent = ports.successReports.first();
    EXPECT_EQ(sent.transport, "reality");
    EXPECT_EQ(sent.node, "hk-1");
    EXPECT_EQ(sent.entryAddress, "45.1.1.1");
    // 65,536 × 8 = 524,288 bits in 10 ms is 52,428.8 kbit/s, rounded to the nearest whole number.
    EXPECT_EQ(sent.kbps, 52'429); // 65,536 bytes in 10 ms

    // 300 s later the same key is reported again.
    scheduler.advance(TunnelProbe::kSuccessReportInterval);
    EXPECT_TRUE(probeOnce());
    settle();
    EXPECT_EQ(ports.successReports.size(), 2);

    // A new dial: the UDP check and the report again, the refresh not (same connect).
    ports.reserved = true;
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    settle();
    EXPECT_EQ(udp.runs, 2);
    // The report key is unchanged and the 300 s are not over, so it is the new dial that allows
    // this report.
    EXPECT_EQ(ports.successReports.size(), 3);
    EXPECT_EQ(ports.refreshBudgets.size(), 1);
    EXPECT_EQ(ports.reservedProven, 1);

    // A new user connect refreshes again; a failed refresh is retried by the next proof.
    probe.beginConnect();
    ports.refreshSucceeds = false;
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    settle();
    EXPECT_FALSE(probe.refreshInFlight);
    // A failed refresh clears the in-flight mark but does not use up the connect's one refresh,
    // which is why the next proof may try again.
    EXPECT_FALSE(probe.connect.refreshedThroughTunnel);
    scheduler.advance(TunnelProbe::kThrottle);
    ports.refreshSucceeds = true;
    EXPECT_TRUE(probeOnce());
    settle();
    // One for the first connect, then the failed one and its retry for the second.
    EXPECT_EQ(ports.refreshBudgets.size(), 3);
    EXPECT_TRUE(probe.connect.refreshedThroughTunnel);
}

TEST_F(TunnelProbeTest, RefreshIsNotStartedTwiceWhileInFlight) {
    both204(true, true);
    net.addReply(kDownload, download(65'536));
    // Longer than the wait between the two probes, so the second proof finds the refresh still
    // running.
    ports.refreshDelay = 40'000;
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    scheduler.advance(TunnelProbe::kThrottle);
    EXPECT_TRUE(probeOnce());
    // The fake notes a refresh when it begins, so a size of one means the second proof started
    // none.
    EXPECT_EQ(ports.refreshBudgets.size(), 1);
    EXPECT_TRUE(probe.refreshInFlight);
    scheduler.advance(40'000);
    EXPECT_FALSE(probe.refreshInFlight);
}

TEST_F(TunnelProbeTest, SuccessReports) {
    both204(true, true);
    net.addReply(kDownload, download(65'536));
    dialed(30'000);

    // A new entry address is a new key; an undelivered report is queued as a block report.
    ports.reportDelivered = false;
    EXPECT_TRUE(probeOnce());
    settle();
    // Well inside the 300 s report interval, so a second report can come only from the changed
    // key.
    ports.entry = "45.1.1.2";
    scheduler.advance(TunnelProbe::kThrottle);
    EXPECT_TRUE(probeOnce());
    settle();
    ASSERT_EQ(ports.successReports.size(), 2);
    // The payload is the transport and node, the rate in kbit/s and the entry address. The key
    // checked below leaves out the rate, so a change of speed alone is no new success.
    EXPECT_EQ(ports.blockReports, QStringList({"transportok:reality@hk-1|52429|45.1.1.1",
                                               "transportok:reality@hk-1|52429|45.1.1.2"}));
    EXPECT_EQ(probe.current.lastReportedSuccessKey, "reality@hk-1|45.1.1.2");

    // The engine group owns the choice: nothing is reported, one line per connect.
    ports.group = true;
    dialed(30'000);
    // Two proofs in one connect: times() counts folded repeats too, so the 1 below means the line
    // was written a single time.
    for (int i = 0; i < 2; ++i) {
        scheduler.advance(TunnelProbe::kThrottle);
        EXPECT_TRUE(probeOnce());
        settle();
    }
    EXPECT_EQ(ports.successReports.size(), 2);
    EXPECT_EQ(times("transport success not reported: the engine group owns the choice, so which "
                    "transport carried is not knowable from here. This device will file no "
                    "success evidence for this country while that holds."),
              1);

    // No current node: nothing at all.
    ports.group = false;
    // A report has to name a node, and without one the proof still stands but nothing is filed.
    ports.node.reset();
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    settle();
    EXPECT_EQ(ports.successReports.size(), 2);
}

TEST_F(TunnelProbeTest, AUdpReadingThatOutlivesItsDialIsDiscarded) {
    both204(true, true);
    net.addReply(kDownload, download(65'536));
    // Long enough that the verdict is back and the redial done while the reading still waits.
    udp.delay = 5000;
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    dialed(0); // a redial while the reading runs
    settle();
    EXPECT_TRUE(logged("udp: a reading begun on an earlier dial came back after this one started "
                       "— reporting it here would measure one dial and name another, so it is "
                       "being discarded rather than attributed"));
    // The fake's reading is a failed one, so blaming it on the new dial would show up as this
    // line.
    EXPECT_FALSE(logged("udp: DEAD"));
}

// The monitor gave up on a sample and a redial followed before the sample came back: what it
// saw belongs to the dial it began on, whichever way it ends.
TEST_F(TunnelProbeTest, ASampleThatOutlivesItsDialActsOnNothing) {
    Reply lateDownload = download(65'536);
    // The head comes after 5 s and the redial after 4 s, so the sample is still waiting when its
    // dial is replaced.
    lateDownload.headDelay = 5000;
    Reply lateUpload = status(200);
    lateUpload.headers = {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16384"}};
    lateUpload.headDelay = 5000;
    // Each row has the redial arrive at a different wait: the download, the upload, a failure
    // still to come, or the download made after silent 204s.
    const struct {
        const char* name;
        bool answers204;
        bool cdn;
        Reply download;
    } cases[] = {
        {"payload arrives", true, false, lateDownload},
        {"the upload of a CDN dial confirms", true, true, download(65'536)},
        {"payload fails", true, false, Reply::fails(Kind::ConnectFailed, 5000)},
        {"204s silent, payload arrives", false, false, lateDownload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ports = test_support::FakeProbePorts{};
        ports.scheduler = &scheduler;
        ports.cdn = c.cdn;
        // Makes the zero for reservedProven below meaningful: on an ordinary dial it would stay
        // zero anyway.
        ports.reserved = true;
        both204(c.answers204, c.answers204);
        net.addReply(kDownload, c.download);
        net.addReply(kUpload, lateUpload);
        // Assigned in place, so the probe sees a blank state with no proof or streak from the
        // previous row.
        probe = ProbeState{};
        dialed(30'000);
        const QString discarded = "probe: a sample begun on an earlier dial came back after "
                                  "this one started — its verdict is discarded rather than "
                                  "attributed to this dial";
        // The log is not emptied between rows, so the counts are compared with those taken here.
        const int discardsBefore = times(discarded);
        const int condemnedBefore = times("CONDEMNED");
        const int keptBefore = times("carrying real payload — keeping it");

        std::optional<bool> verdict;
        // Starts the sample without driving it to its end, which leaves the test free to redial
        // halfway.
        auto waiting = test_support::captureInto(tunnel.tunnelProbe(), verdict);
        // In the last row 2 s go to the silent address target and 2 s to the 5 s download; in the
        // others the slow reply has 1 s to go.
        scheduler.advance(4'000);
        ASSERT_FALSE(verdict);
        dialed(0); // the redial, while the sample still waits
        scheduler.advance(30'000);
        // False here only means no success for the caller. The checks below show that it condemns
        // nothing and sets nothing off.
        ASSERT_EQ(verdict, std::optional<bool>(false));

        EXPECT_FALSE(probe.current.payloadProvenAt);
        EXPECT_FALSE(probe.lastCarryingSuccessAt);
        EXPECT_EQ(probe.current.payloadStreak, 0);
        EXPECT_TRUE(ports.successReports.isEmpty());
        EXPECT_EQ(ports.goodTransport, 0);
        EXPECT_EQ(ports.chainResets, 0);
        EXPECT_EQ(ports.reservedProven, 0);
        EXPECT_EQ(udp.runs, 0);
        EXPECT_EQ(times(discarded) - discardsBefore, 1) << dump().toStdString();
        EXPECT_EQ(times("CONDEMNED"), condemnedBefore);
        EXPECT_EQ(times("carrying real payload — keeping it"), keptBefore);
    }
}

TEST_F(TunnelProbeTest, TheUdpLineNamesTheNodeAddressesAndTheDialledEntry) {
    both204(true, true);
    net.addReply(kDownload, download(65'536));
    // Replaces the default failed reading with a successful one, since only that has a mapped
    // address to compare.
    udp.result = UdpProbeResult{};
    udp.result.ok = true;
    udp.result.server = "stun.one.test:19302";
    udp.result.mapped = "45.8.8.8:4000";
    udp.result.elapsed = 1900;
    udp.result.attempts = 1;
    dialed(30'000);
    dial.current.dialedEntryIp = "45.3.3.3";
    EXPECT_TRUE(probeOnce());
    settle();
    EXPECT_TRUE(logged("udp: ok via stun.one.test:19302 in 1900ms, seen as 45.8.8.8:4000 ⚠ LEAK: "
                       "datagrams exit as 45.8.8.8, which is not one of this node's addresses "
                       "(45.1.1.1, 45.1.1.2, 45.3.3.3)"));
}

TEST_F(TunnelProbeTest, TheMeterChargesWhatTheProbesExpect) {
    const qint64 hit = ProbeRxMeter::kGenerate204Bytes;
    const qint64 down = ProbeRxMeter::kPayloadDownloadBytes;
    const qint64 udpBytes = ProbeRxMeter::kUdpCheckBytes;
    const qint64 up = ProbeRxMeter::kUploadCheckBytes;
    // Fixed charges, not measured traffic: the download costs 65,536 bytes plus 1,024 on top.
    EXPECT_EQ(hit, 350);
    EXPECT_EQ(down, 66'560);
    EXPECT_EQ(udpBytes, 1'400);
    EXPECT_EQ(up, 512);

    both204(true, true);
    net.addReply(kDownload, download(65'536));
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    // 700 + 66,560 + 1,400 = 68,660. The UDP check is in the sum although settle() has not run
    // yet.
    EXPECT_EQ(meter.total(), 2 * hit + down + udpBytes);

    scheduler.advance(5000); // throttled: only the 204s
    EXPECT_TRUE(probeOnce());
    EXPECT_EQ(meter.total(), 4 * hit + down + udpBytes);
    settle();

    // A CDN dial with the pinned rescue: two downloads and the upload.
    ports.cdn = true;
    // A new host means new URLs, so the download replies queued under the old one no longer match
    // and the handler decides.
    ports.probeSettings.payloadHost = "speed2.velk.test";
    Reply confirmed = status(200);
    confirmed.headers = {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16384"}};
    net.addReply(QUrl("https://speed2.velk.test/speed/up"), confirmed);
    net.setHandler([](const HttpRequest& r) {
        return r.connectTo ? download(65'536) : Reply::fails(Kind::NameLookupFailed);
    });
    const qint64 before = meter.total();
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    settle();
    // The failed lookup is charged as a full download too: 700 + 133,120 + 512 + 1,400 = 135,732.
    EXPECT_EQ(meter.total() - before, 2 * hit + 2 * down + up + udpBytes);
}

TEST_F(TunnelProbeTest, TheSplitSampleIsNotedOncePerConnect) {
    net.addReply(kAddressTarget, status(204));
    // Any status other than 204 counts as no answer, even a 200.
    net.addReply(kNameTarget, status(200));
    net.addReply(kDownload, download(65'536));
    probe.beginConnect();
    dialed(30'000);
    EXPECT_TRUE(probeOnce());
    scheduler.advance(1000);
    EXPECT_TRUE(probeOnce());
    const QString line = "probe: this sample — the address target answered, the name did not.";
    EXPECT_EQ(times(line), 1);
    // A new connect allows the note once more, this time with the two targets swapped.
    probe.beginConnect();
    net.addReply(kAddressTarget, status(503));
    net.addReply(kNameTarget, status(204));
    EXPECT_TRUE(probeOnce());
    EXPECT_TRUE(logged("probe: this sample — the named target answered, the address did not."));
}

TEST_F(TunnelProbeTest, DestroyedMidFlightTouchesNothing) {
    both204(true, true);
    net.addReply(kDownload, slowDownload());
    dialed(30'000);
    std::optional<bool> verdict;
    {
        // Separate objects in their own scope, because the fixture's probe cannot be destroyed
        // before the test ends.
        PayloadChecks checks({net, scheduler, probe, meter, log, [] {
                                  return PayloadTargets{"speed.velk.test", {}};
                              }});
        TunnelProbe doomed(
            {scheduler, net, probe, meter, dial, log, checks, udp, ports, ports, ports, ports});
        auto waiting = test_support::captureInto(doomed.tunnelProbe(), verdict);
        // Chunks arrive every 250 ms, so one is in and the second is still due when the scope
        // closes.
        scheduler.advance(300); // inside the download
    }
    // Timers left over from the sample come due here, with the probe and its payload checks
    // already gone.
    scheduler.advance(30'000);
    // The waiting caller still gets an answer, and it is false, not a success nobody measured.
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(*verdict);
}

} // namespace
} // namespace velk
