/*
 * Runs the real TunnelProbe and PayloadChecks in virtual time against queued replies, with one
 * FakeProbePorts object behind all the ports. A test queues replies on net, stamps a dial with
 * dialed() and calls probeOnce() for a verdict. It then calls settle() if it wants the detached
 * reports, UDP check and refresh to finish, and reads counters, log text and ProbeState. The probe
 * state, meter, dial record and log are shared between fixture and probe, so a test can preset a
 * field and see the probe act on it.
 */
#pragma once

// The tunnel probe and the payload checks over the fake network, with recording fakes for
// selection, passive evidence, reports, configuration and the UDP check.
#include "core/async/tasks.h"
#include "core/evidence/payload_check.h"
#include "core/evidence/probe_ports.h"
#include "core/evidence/tunnel_probe.h"
#include "core/evidence/udp_tunnel_probe.h"
#include "core/log/connect_log.h"
#include "core/state/dial_flags.h"
#include "core/state/dial_record.h"
#include "core/state/probe_state.h"
#include "probe_fixture.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace velk::test_support {

// Inputs are plain fields the overrides return as they stand; effects are counters and lists the
// overrides fill. Tests reset it by assigning a fresh object, which also clears the scheduler
// pointer, so that must be set again afterwards.
struct FakeProbePorts final : ProbeSelection, ProbePassiveEvidence, ProbeReports, ProbeConfig {
    // Selection.
    std::optional<QString> node = QStringLiteral("hk-1");
    QString transport = QStringLiteral("reality");
    QString entry = QStringLiteral("45.1.1.1");
    QStringList pool{QStringLiteral("45.1.1.1"), QStringLiteral("45.1.1.2")};
    bool untried = true;
    bool cdn = false;
    bool group = false;
    bool reserved = false;
    int goodTransport = 0, chainResets = 0, reservedProven = 0;

    std::optional<QString> currentNode() const override { return node; }
    QString activeTransport() const override { return transport; }
    QString activeEntryAddress() const override { return entry; }
    QStringList entryPool() const override { return pool; }
    bool chainHasUntriedMember() const override { return untried; }
    bool cdnFrontInUse() const override { return cdn; }
    bool crossTransportGroupActive() const override { return group; }
    bool reservedTierDial() const override { return reserved; }
    void rememberGoodTransport() override { ++goodTransport; }
    void resetChainAfterProof() override { ++chainResets; }
    void rememberReservedTierProven() override { ++reservedProven; }

    // Passive evidence.
    QSet<QString> deadIps;
    int engineLogReads = 0, ipv6Checks = 0, foreignChecks = 0;
    QStringList egressNotes;
    // Finishes without suspending, so counting the call costs no virtual time.
    QCoro::Task<void> learnFromEngineLog() override {
        ++engineLogReads;
        co_return;
    }
    // May hold addresses that are not in the pool; the probe has to sort those out itself.
    QSet<QString> liveEngineDeadIps() override { return deadIps; }
    QCoro::Task<void> checkIpv6Escape() override {
        ++ipv6Checks;
        co_return;
    }
    QCoro::Task<void> reportForeignTunnelAndRoute() override {
        ++foreignChecks;
        co_return;
    }
    void noteEgress(const QString& address) override { egressNotes << address; }

    // Reports.
    bool reportDelivered = true;
    QList<TransportSuccess> successReports;
    QStringList blockReports; // kind ":" payload
    // The success is recorded before the outcome is returned, so undelivered reports are in the
    // list too.
    QCoro::Task<bool> reportTransportSuccess(TransportSuccess success) override {
        successReports << success;
        co_return reportDelivered;
    }
    void queueBlockReport(const QString& kind, const QString& payload) override {
        blockReports << kind + QLatin1Char(':') + payload;
    }

    // Configuration.
    ProbeSettings probeSettings{QStringLiteral("https://1.1.1.1/generate_204"),
                                QStringLiteral("http://cp.cdn.test/generate_204"),
                                true,
                                std::nullopt,
                                QStringLiteral("speed.velk.test"),
                                {QStringLiteral("45.9.9.1"), QStringLiteral("45.9.9.2")}};
    bool refreshSucceeds = true;
    Millis refreshDelay = 500;
    // Null until the fixture sets it. refresh() dereferences it, so it must be set before a proven
    // success can start a refresh.
    Scheduler* scheduler = nullptr;
    QList<Millis> refreshBudgets;
    ConfigRefreshNote note{QStringLiteral("primary"),
                           QStringLiteral("ir"),
                           {QStringLiteral("reality"), QStringLiteral("hysteria2")},
                           QStringLiteral("45.1.1.1")};
    ProbeSettings settings() const override { return probeSettings; }
    QCoro::Task<bool> refresh(Millis budget) override {
        // Noted at the start, so the list size counts refreshes begun, including one still
        // waiting.
        refreshBudgets << budget;
        // Read before the wait: changing refreshSucceeds while a refresh is in flight affects only
        // the next one.
        const bool ok = refreshSucceeds;
        auto pause = velk::sleep(*scheduler, refreshDelay);
        co_await std::move(pause);
        co_return ok;
    }
    ConfigRefreshNote refreshNote() const override { return note; }
};

// A UDP check that answers a fixed result after a delay.
struct FakeUdpProbe final : UdpPathProbe {
    Scheduler* scheduler = nullptr;
    // How long the check takes in virtual time. It is separate from the elapsed value in the
    // result, which is only what gets reported.
    Millis delay = 2000;
    int runs = 0;
    // A failed reading by default, so a test that wants a working UDP path must replace it.
    UdpProbeResult result = [] {
        UdpProbeResult r;
        r.attempts = 2;
        r.elapsed = 6000;
        r.failures = {QStringLiteral("a:1→1.1.1.1 no answer")};
        return r;
    }();
    QCoro::Task<UdpProbeResult> run() override {
        ++runs;
        // Copied before the wait, so a reading in flight keeps the result it began with.
        const UdpProbeResult r = result;
        auto pause = velk::sleep(*scheduler, delay);
        co_await std::move(pause);
        co_return r;
    }
};

// Member order matters: net and log are built from scheduler, and tunnel comes last because it
// uses the members above it. Destruction runs the other way, so tunnel goes first.
class TunnelProbeFixture : public ::testing::Test {
protected:
    // The first two URLs equal the 204 targets in probeSettings, and the other two are built on
    // its payloadHost. A test that changes the host must queue replies under its own URLs.
    static inline const QUrl kAddressTarget{"https://1.1.1.1/generate_204"};
    static inline const QUrl kNameTarget{"http://cp.cdn.test/generate_204"};
    static inline const QUrl kDownload{"https://speed.velk.test/speed/down?bytes=65536"};
    static inline const QUrl kUpload{"https://speed.velk.test/speed/up"};

    FakeScheduler scheduler;
    FakeNetwork net{scheduler};
    ProbeState probe;
    ProbeRxMeter meter;
    DialRecord dial;
    DialFlags flags;
    ConnectLog log{scheduler, flags};
    FakeProbePorts ports;
    FakeUdpProbe udp;
    // The lambda reads ports when it is called, so a test can change the host or clear the pinned
    // addresses after construction.
    PayloadChecks payload{{net, scheduler, probe, meter, log, [this] {
                               return PayloadTargets{ports.probeSettings.payloadHost,
                                                     ports.probeSettings.pinnedPayloadAddresses};
                           }}};
    TunnelProbe tunnel{
        {scheduler, net, probe, meter, dial, log, payload, udp, ports, ports, ports, ports}};

    TunnelProbeFixture() {
        ports.scheduler = &scheduler;
        udp.scheduler = &scheduler;
        scheduler.advance(100'000); // dials below lie in the past
    }

    // Lets detached work run out, so no coroutine frame outlives the test.
    ~TunnelProbeFixture() override { scheduler.advance(600'000); }

    // A dial `ago` ms before now, as link resolution stamps it.
    void dialed(Millis ago) {
        // Called while a sample or UDP reading is still waiting, this acts as a redial. The age is
        // counted from now: after dialed(20'000), a probe that spends 2 s on silent 204s logs "22s
        // after dial".
        probe.beginDial();
        ++probe.dialCounter;
        probe.dialedAt = scheduler.now() - ago;
    }

    static FakeNetwork::Reply status(int code) { return FakeNetwork::Reply::ok({}, code); }
    // The download in `pieces` equal chunks, `gap` ms apart.
    static FakeNetwork::Reply download(qint64 bytes, int pieces = 1, Millis gap = 10) {
        // Every chunk waits its own gap, so the body takes pieces × gap: 10 ms by default, 4 × 250
        // = 1000 ms for the slow one. The division drops a remainder, so bytes should divide
        // evenly by pieces.
        FakeNetwork::Reply r;
        for (int i = 0; i < pieces; ++i)
            r.chunks.append({gap, QByteArray(bytes / pieces, 'x')});
        return r;
    }
    // 65,536 bytes over one second: 64 KiB/s, below every floor but the lowest.
    static FakeNetwork::Reply slowDownload() { return download(65'536, 4, 250); }

    void both204(bool addressOk, bool nameOk) {
        // A silent address target costs 2 s of virtual time, which shows up in logged dial ages. A
        // failing name target does answer, but with 200 instead of 204.
        net.addReply(kAddressTarget,
                     addressOk ? status(204)
                               : FakeNetwork::Reply::fails(NetError::Kind::ConnectTimeout, 2000));
        net.addReply(kNameTarget, nameOk ? status(204) : status(200));
    }

    bool probeOnce() {
        // Without a verdict inside the 60 s limit the expectation fails and false is returned, so
        // the test carries on. Detached work may still be open at this point.
        const auto verdict = drive(scheduler, tunnel.tunnelProbe(), 60'000);
        EXPECT_TRUE(verdict.has_value());
        return verdict.value_or(false);
    }
    // Lets background work (reports, UDP check, refresh) finish.
    void settle() { scheduler.advance(20'000); }

    // Counts since the fixture was built. A retry pinned to an address keeps the same URL and is
    // counted as well.
    int downloads() const {
        int n = 0;
        for (const auto& r : net.requests())
            n += r.request.url == kDownload;
        return n;
    }
    QString dump() const { return log.dump(); }
    // Searches the whole dump, so a line written earlier in the same test matches too.
    bool logged(const QString& text) const { return dump().contains(text); }
    // How often a line was written, folded repeats included.
    int times(const QString& text) const {
        // A line ending in " ×3" stands for three writes, a line without such a mark for one.
        static const QRegularExpression folded(QStringLiteral(" ×(\\d+)(?: |$)"));
        int n = 0;
        for (const QString& line : dump().split(QLatin1Char('\n'))) {
            if (!line.contains(text))
                continue;
            const auto m = folded.match(line);
            n += m.hasMatch() ? m.captured(1).toInt() : 1;
        }
        return n;
    }
};

} // namespace velk::test_support
