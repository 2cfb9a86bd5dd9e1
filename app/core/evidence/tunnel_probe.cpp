/*
 * Decides, one sample at a time, whether the tunnel is kept or counted as a miss. Two 204 fetches
 * run first; if both stay silent, the cold-start grace or the payload decides, otherwise a recent
 * payload proof or a fresh payload and its rate do. Proof times, streaks and once-only flags live
 * in the shared ProbeState, so they carry over from sample to sample. After an await the code
 * checks the liveness token before it touches members again, and the steps of a sample also
 * compare the dial counter, so a late answer cannot change the state of a newer dial.
 */
#include "core/evidence/tunnel_probe.h"

#include "core/async/tasks.h"
#include "core/evidence/log_category.h"
#include "core/evidence/payload_check.h"
#include "core/evidence/udp_tunnel_probe.h"
#include "core/log/connect_log.h"
#include "core/state/dial_record.h"
#include "core/state/probe_state.h"

#include <cmath>

namespace velk {

namespace {

// Bytes per second: 224, 64 and 512 KiB.
constexpr double kFloorCap = 229'376;
constexpr double kFloorMin = 65'536;
constexpr double kFloorMax = 524'288;

// Rounds to the nearest KiB, so 100'000 bytes per second prints as 98.
QString kib(double bytesPerSecond) {
    return QString::number(qRound64(bytesPerSecond / 1024.0));
}

// Derived from the constant so that the log texts follow when the grace changes; 14'000 ms prints
// as 14.
const QString kGraceSeconds = QString::number(TunnelProbe::kColdStartGrace / 1000);

} // namespace

TunnelProbe::TunnelProbe(Deps deps)
    : m_deps(std::move(deps)) {}

// A tunnel without a dial time gets no grace, so its first miss counts at once. The bound is
// exclusive: at exactly 14 s the grace is over.
bool TunnelProbe::withinColdStartGrace() const {
    const auto& dialedAt = m_deps.probe.dialedAt;
    return dialedAt && m_deps.scheduler.now() - *dialedAt < kColdStartGrace;
}

// Answers true only when each pool address is in the dead set. An empty pool answers false,
// because with no known endpoint nothing shows that waiting is useless. For a pool of A and B, a
// dead set of A keeps the grace, and a dead set of A, B and C cuts it.
bool TunnelProbe::cutColdStartGrace(const QSet<QString>& dead, const QStringList& pool) {
    if (pool.isEmpty())
        return false;
    for (const QString& address : pool)
        if (!dead.contains(address))
            return false;
    return true;
}

QString TunnelProbe::sinceDial() const {
    const auto& dialedAt = m_deps.probe.dialedAt;
    if (!dialedAt)
        return QStringLiteral("age unknown (tunnel adopted at launch, not dialed by this process)");
    return QString::number((m_deps.scheduler.now() - *dialedAt) / 1000) +
           QStringLiteral("s after dial");
}

// How long a payload proof stays good. Once the dial is 90 s old and three proofs have come in a
// row, a proof lasts 60 s instead of 15. A tunnel without a dial time stays at 15 s, and a sample
// with silent 204s resets the streak and so brings the short interval back.
Millis TunnelProbe::payloadThrottle() const {
    const ProbeState& p = m_deps.probe;
    if (p.dialedAt && m_deps.scheduler.now() - *p.dialedAt >= kLongProvenAge &&
        p.current.payloadStreak >= kLongProvenStreak)
        return kLongProvenThrottle;
    return kThrottle;
}

double TunnelProbe::degradedBytesPerSec(std::optional<double> premiumDownMbps) {
    // A quarter of the premium rate, turned from megabits into bytes. With no value given, 20
    // Mbit/s yields 625'000, which the cap lowers to 229'376; 4 Mbit/s yields 125'000 and stands;
    // 1 Mbit/s yields 31'250 and is raised to 65'536.
    double floor = premiumDownMbps.value_or(20.0) * 1'000'000.0 / 8.0 * 0.25;
    // NaN fails every comparison, so without the isfinite test it would slip past the cap and
    // through the clamp.
    if (!std::isfinite(floor) || floor >= kFloorCap)
        floor = kFloorCap;
    return std::clamp(floor, kFloorMin, kFloorMax);
}

QCoro::Task<bool> TunnelProbe::hit(QUrl url) {
    const LivenessToken alive = m_liveness.token();
    // Charged before the fetch starts, so one that fails or is abandoned still counts.
    m_deps.meter.charge(ProbeRxMeter::kGenerate204Bytes);
    HttpRequest request;
    request.url = std::move(url);
    request.connectTimeout = kHitTimeout;
    request.headTimeout = kHitTimeout;
    request.bodyTimeout = kHitTimeout;
    request.maxBodyBytes = 16 * 1024;
    // Read now because the request is moved into startHttp on the next line and the log needs the
    // host later.
    const QString host = request.url.host();
    const std::unique_ptr<HttpExchange> exchange = m_deps.net.startHttp(std::move(request));
    auto headTask = exchange->head();
    const auto head = co_await std::move(headTask);
    if (!alive)
        co_return false;
    qCDebug(lcEvidence).noquote() << "probe hit" << host
                                  << (head ? QString::number(head->status)
                                           : head.error().toString());
    if (!head)
        co_return false;
    // Drained so the answer is whole; what goes wrong while draining does not matter.
    for (;;) {
        auto chunkTask = exchange->readChunk();
        const auto chunk = co_await std::move(chunkTask);
        if (!alive)
            co_return false;
        if (!chunk || chunk->isEmpty())
            break;
    }
    // A 200 or a redirect, as a captive portal would send, is a miss even though something
    // answered.
    co_return head->status == 204;
}

// The 204s first; when something answers, the payload decides, else the payload alone.
QCoro::Task<bool> TunnelProbe::tunnelProbe() {
    const LivenessToken alive = m_liveness.token();
    // Taken before the first await; each later step compares it with the live counter to notice a
    // redial.
    const int dial = m_deps.probe.dialCounter;
    const ProbeSettings settings = m_deps.config.settings();
    m_deps.probe.lastProbeStartedAt = m_deps.scheduler.now();
    // Both fetches are started before either is awaited, so the wait is that of the slower one and
    // not the sum of both.
    auto addressTask = hit(QUrl(settings.healthProbeUrl));
    auto nameTask = hit(QUrl(settings.connectivityCheckUrl));
    const bool addressOk = co_await std::move(addressTask);
    const bool nameOk = co_await std::move(nameTask);
    if (!alive || outlivedItsDial(dial))
        co_return false;
    // A single answer is enough to go on to the normal path; only two silences leave the verdict
    // to the grace and the payload.
    if (!addressOk && !nameOk) {
        if (keepWhileNothingAnswersInColdStartGrace())
            co_return true;
        auto silent = payloadDecidesWhen204sAreSilent(dial);
        co_return co_await std::move(silent);
    }
    // An IPv6 escape shows only while something answers.
    auto ipv6Task = m_deps.evidence.checkIpv6Escape();
    co_await std::move(ipv6Task);
    if (!alive || outlivedItsDial(dial))
        co_return false;
    logSplitSampleOncePerConnect(addressOk, nameOk);
    // With failover switched off, or while an earlier proof is still good, one answered 204 keeps
    // the tunnel and no payload is fetched. This way out skips provenSuccess, so the streak and
    // the proof time stay as they were.
    if (!settings.deadTunnelFailoverWin || recentPayloadProofStands())
        co_return true;
    auto payloadTask = m_deps.payload.payloadArrives();
    const bool arrived = co_await std::move(payloadTask);
    if (!alive || outlivedItsDial(dial))
        co_return false;
    if (!arrived) {
        auto missed = condemnUnlessColdStartGraceHolds(dial);
        co_return co_await std::move(missed);
    }
    // An empty verdict means that the rate does not decide, and the sample goes on to be proven. A
    // first slow sample returns true without setting a new proof time, so the next sample measures
    // the payload again instead of resting on the throttle.
    if (const auto verdict = slowPayloadVerdict(settings.premiumDownMbps))
        co_return *verdict;
    auto successTask = provenSuccess(dial);
    co_return co_await std::move(successTask);
}

// The monitor gives up on a sample after its time-out and a redial may follow; what the
// sample saw belongs to the dial it began on, so it must not prove, condemn or report for
// the new one.
bool TunnelProbe::outlivedItsDial(int dial) {
    if (m_deps.probe.dialCounter == dial)
        return false;
    m_deps.log.add(QStringLiteral(
        "probe: a sample begun on an earlier dial came back after this one started — its "
        "verdict is discarded rather than attributed to this dial"));
    return true;
}

void TunnelProbe::logSplitSampleOncePerConnect(bool addressOk, bool nameOk) {
    ProbeState& p = m_deps.probe;
    // Equal values mean here that both targets answered, since tunnelProbe has already left when
    // neither did.
    if (p.connect.splitLogged || addressOk == nameOk)
        return;
    p.connect.splitLogged = true;
    if (addressOk)
        m_deps.log.add(QStringLiteral(
            "probe: this sample — the address target answered, the name did not. The tunnel "
            "carries and name resolution through it did not, so a failover would hand the "
            "next transport the same resolver. One sample, on this network."));
    else
        m_deps.log.add(QStringLiteral(
            "probe: this sample — the named target answered, the address did not. The name "
            "is doing the work here. One sample, on this network: it does not establish that "
            "the address is blocked, and on 2026-09-01 the same split on a Krasnodar line was "
            "transient while the address was the only one reachable directly."));
}

bool TunnelProbe::recentPayloadProofStands() const {
    const ProbeState& p = m_deps.probe;
    return p.current.payloadProvenAt &&
           m_deps.scheduler.now() - *p.current.payloadProvenAt < payloadThrottle();
}

// Once this dial was judged slow, the next slow sample is not noise: an escalation is one
// miss, and the monitor leaves a path only after two in a row.
std::optional<bool> TunnelProbe::slowPayloadVerdict(std::optional<double> premiumDownMbps) {
    // Returns true to keep watching, false to escalate and nothing when speed should not decide.
    // With a floor of 229'376 and every sample at 100'000, the first sets slowSamples to 1 and
    // returns true. The second returns false if the chain has an untried member. The third finds
    // leavingSlowPath set, skips the watching step and returns false again, which gives the
    // monitor its two misses in a row.
    ProbeState& p = m_deps.probe;
    const double floor = degradedBytesPerSec(premiumDownMbps);
    const double rate = p.current.lastPayloadRate;
    // A rate of zero is not judged slow.
    const bool slow = rate > 0 && rate < floor;
    if (slow && p.slowSamples == 0 && !p.current.leavingSlowPath) {
        p.slowSamples = 1;
        m_deps.log.add(QStringLiteral("probe: ") + kib(rate) +
                       QStringLiteral(" KB/s is below the ") +
                       QString::number(qint64(floor) / 1024) +
                       QStringLiteral(" KB/s floor — one sample is noise, watching the next one "
                                      "before escalating"));
        return true;
    }
    // A sample that is not slow ends the watch, so a later slow one is again treated as noise at
    // first.
    if (!slow)
        p.slowSamples = 0;
    // Once the escalations are used up, or no untried member is left, a slow path is accepted and
    // goes on to count as proven.
    if (slow && m_deps.selection.chainHasUntriedMember() &&
        p.degradedEscalations < kMaxEscalations) {
        p.slowSamples = 0;
        ++p.degradedEscalations;
        p.current.leavingSlowPath = true;
        m_deps.log.add(QStringLiteral("probe: DEGRADED ") + kib(rate) + QStringLiteral(" KB/s (<") +
                       QString::number(qint64(floor) / 1024) +
                       QStringLiteral(" KB/s) — escalating, chain has untried members"));
        return false;
    }
    return std::nullopt;
}

QCoro::Task<bool> TunnelProbe::condemnUnlessColdStartGraceHolds(int dial) {
    const LivenessToken alive = m_liveness.token();
    // Held as a copy, so the log line names this sample's reason even if the shared field changes
    // during the awaits below.
    const QString reason = payloadFailReasonOrUnknown();
    if (withinColdStartGrace()) {
        // Read before the grace is judged, so that endpoints the engine has just failed can be in
        // the dead set compared with the pool.
        auto learnTask = m_deps.evidence.learnFromEngineLog();
        co_await std::move(learnTask);
        if (!alive || outlivedItsDial(dial))
            co_return false;
        if (coldStartGraceHoldsForLiveEndpoints(reason))
            co_return true;
    }
    logCondemned(reason);
    // No dial check follows this await, because the answer is a miss either way.
    auto learnTask = m_deps.evidence.learnFromEngineLog();
    co_await std::move(learnTask);
    co_return false;
}

QString TunnelProbe::payloadFailReasonOrUnknown() const {
    const QString& reason = m_deps.probe.payloadFailReason;
    return reason.isEmpty() ? QStringLiteral("reason unknown") : reason;
}

bool TunnelProbe::coldStartGraceHoldsForLiveEndpoints(const QString& reason) {
    const QStringList pool = m_deps.selection.entryPool();
    if (!cutColdStartGrace(m_deps.evidence.liveEngineDeadIps(), pool)) {
        m_deps.log.add(QStringLiteral("probe: no payload yet ") + sinceDial() +
                       QStringLiteral(" (") + reason + QStringLiteral(") — inside the ") +
                       kGraceSeconds + QStringLiteral("s cold-start grace, not failing over"));
        return true;
    }
    // Here each pool address is known to be dead, so the same number stands on both sides of the
    // slash: 3/3 for a pool of three.
    const QString n = QString::number(pool.size());
    m_deps.log.add(QStringLiteral("probe: cutting the ") + kGraceSeconds +
                   QStringLiteral("s grace short — the engine has already failed every live "
                                  "endpoint of this node (") +
                   n + QLatin1Char('/') + n + QStringLiteral("); waiting cannot help"));
    return false;
}

void TunnelProbe::logCondemned(const QString& reason) {
    // Without this the next slow sample would still skip the watching step, although the path it
    // was leaving has now been judged.
    m_deps.probe.current.leavingSlowPath = false;
    m_deps.log.add(QStringLiteral("probe: CONDEMNED ") + sinceDial() + QStringLiteral(" — ") +
                   reason);
}

bool TunnelProbe::keepWhileNothingAnswersInColdStartGrace() {
    if (!withinColdStartGrace())
        return false;
    // Keeping the tunnel here is not a proof: the streak starts over, and the long throttle must
    // be earned again.
    m_deps.probe.current.payloadStreak = 0;
    m_deps.log.add(QStringLiteral("probe: not live yet ") + sinceDial() +
                   QStringLiteral(" — inside the ") + kGraceSeconds +
                   QStringLiteral("s cold-start grace, not failing over"));
    return true;
}

// The 204 endpoints are blockable; our own payload path decides.
QCoro::Task<bool> TunnelProbe::payloadDecidesWhen204sAreSilent(int dial) {
    const LivenessToken alive = m_liveness.token();
    noteSilent204s();
    auto learnTask = m_deps.evidence.learnFromEngineLog();
    co_await std::move(learnTask);
    if (!alive || outlivedItsDial(dial))
        co_return false;
    auto payloadTask = m_deps.payload.payloadArrives();
    const bool arrived = co_await std::move(payloadTask);
    if (!alive || outlivedItsDial(dial))
        co_return false;
    if (arrived) {
        keepTunnelCarryingPayload();
        co_return true;
    }
    // Not waited for: through a dead tunnel the exit-address reading takes its whole time-out,
    // and the verdict does not depend on it (the reading guards its own dial).
    m_deps.evidence.reportForeignTunnelAndRoute();
    // Also not awaited. The false says that the payload did not arrive, which selects the closing
    // sentence should the datagram path turn out dead as well.
    udpPathCheckOnce(false);
    co_return keepOnResolverFailureElseCondemn();
}

void TunnelProbe::noteSilent204s() {
    ProbeState& p = m_deps.probe;
    if (!p.connect.silent204Logged) {
        p.connect.silent204Logged = true;
        m_deps.log.add(
            QStringLiteral("probe: the 204 endpoints did not answer — checking real payload "
                           "before condemning anything (they are blockable, our own path is "
                           "not)"));
    }
    // Outside the once-only block on purpose: each silent sample breaks the streak, not just the
    // one that is logged.
    p.current.payloadStreak = 0;
}

void TunnelProbe::keepTunnelCarryingPayload() {
    m_deps.log.add(QStringLiteral("probe: the 204 endpoints are unreachable but this tunnel is "
                                  "carrying real payload — keeping it"));
    // Sets the proof time but leaves the streak alone, and none of the reports or the refresh in
    // provenSuccess follow. The proof spares a later sample its payload only if a 204 answers
    // then.
    m_deps.probe.current.payloadProvenAt = m_deps.scheduler.now();
    udpPathCheckOnce(true);
}

// A failed name lookup is the resolver's fault; failing over would keep it.
bool TunnelProbe::keepOnResolverFailureElseCondemn() {
    // The decision rests on the wording of the reason, so whatever fills payloadFailReason must
    // keep this prefix; any other text ends in a condemnation.
    const QString reason = m_deps.probe.payloadFailReason;
    if (reason.startsWith(QLatin1String("name lookup failed"))) {
        m_deps.log.add(
            QStringLiteral("probe: ") + reason + QLatin1Char(' ') + sinceDial() +
            QStringLiteral(" — and that is a RESOLVER failure, not a transport one: the "
                           "payload leg asks for a host name. Keeping this tunnel; failing "
                           "over would hand the next transport the same broken resolver."));
        return true;
    }
    m_deps.log.add(QStringLiteral("probe: CONDEMNED ") + sinceDial() + QStringLiteral(" — ") +
                   (reason.isEmpty() ? QStringLiteral("reason unknown") : reason));
    return false;
}

QCoro::Task<bool> TunnelProbe::provenSuccess(int dial) {
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_deps.scheduler;
    ProbeState& p = m_deps.probe;
    // Behind a CDN front a download alone proves too little, so an upload must arrive too. It is
    // checked before any success state is written, so a failed upload leaves the proof time and
    // streak untouched.
    if (m_deps.selection.cdnFrontInUse()) {
        auto uploadTask = m_deps.payload.uploadPayloadArrives();
        const bool uploaded = co_await std::move(uploadTask);
        if (!alive || outlivedItsDial(dial) || !uploaded)
            co_return false;
    }
    p.current.payloadProvenAt = scheduler.now();
    udpPathCheckOnce(std::nullopt);
    ++p.current.payloadStreak;
    // Started but not awaited, so a slow delivery cannot hold back the verdict.
    reportTransportSuccess();
    // A tunnel that this process did not dial has no dial time, and its transport is not
    // remembered as a good one.
    if (p.dialedAt)
        m_deps.selection.rememberGoodTransport();
    if (!p.connect.refreshedThroughTunnel && !p.refreshInFlight) {
        // Must be set before the call: refreshThroughTunnel clears the flag itself and could
        // finish without suspending, in which case setting it afterwards would block later
        // refreshes.
        p.refreshInFlight = true;
        refreshThroughTunnel();
    }
    m_deps.selection.resetChainAfterProof();
    p.lastCarryingSuccessAt = scheduler.now();
    if (m_deps.selection.reservedTierDial())
        m_deps.selection.rememberReservedTierProven();
    co_return true;
}

QCoro::Task<void> TunnelProbe::refreshThroughTunnel() {
    const LivenessToken alive = m_liveness.token();
    auto refreshTask = m_deps.config.refresh(kRefreshBudget);
    const bool ok = co_await std::move(refreshTask);
    if (!alive)
        co_return;
    // Cleared after a failure too, so the next proven sample can try again. The per-connect flag
    // below is set only on success and stops further refreshes.
    m_deps.probe.refreshInFlight = false;
    if (!ok)
        co_return;
    m_deps.probe.connect.refreshedThroughTunnel = true;
    m_deps.dial.configFailStreak = 0;
    const ConfigRefreshNote note = m_deps.config.refreshNote();
    QString line = QStringLiteral("config: refreshed THROUGH the tunnel via ") + note.sourceLabel +
                   QStringLiteral(" (cc=") +
                   (note.country.isEmpty() ? QStringLiteral("?") : note.country) +
                   QStringLiteral(" chain=") + note.transportChain.join(QLatin1Char('>'));
    if (!note.egress.isEmpty())
        line += QStringLiteral(" egress=") + note.egress;
    m_deps.log.add(line + QLatin1Char(')'));
    m_deps.evidence.noteEgress(note.egress);
}

QCoro::Task<void> TunnelProbe::reportTransportSuccess() {
    const LivenessToken alive = m_liveness.token();
    ProbeState& p = m_deps.probe;
    const auto node = m_deps.selection.currentNode();
    if (!node)
        co_return;
    if (m_deps.selection.crossTransportGroupActive()) {
        if (!p.connect.groupSuccessNoted) {
            p.connect.groupSuccessNoted = true;
            m_deps.log.add(QStringLiteral(
                "transport success not reported: the engine group owns the choice, so which "
                "transport carried is not knowable from here. This device will file no success "
                "evidence for this country while that holds."));
        }
        co_return;
    }
    const QString transport = m_deps.selection.activeTransport();
    const QString entry = m_deps.selection.activeEntryAddress();
    // A change of transport, node or entry address makes a new key and is reported at once; the
    // same key waits 300 s. An empty entry leaves out its part along with the separator.
    const QString key = transport + QLatin1Char('@') + *node +
                        (entry.isEmpty() ? QString() : QLatin1Char('|') + entry);
    const Millis now = m_deps.scheduler.now();
    const bool due = key != p.current.lastReportedSuccessKey || !p.current.lastReportedSuccessAt ||
                     now - *p.current.lastReportedSuccessAt >= kSuccessReportInterval;
    if (!due)
        co_return;
    // Marked before the await, so a sample that finishes during the delivery does not report the
    // same success twice. If delivery fails, the success is queued below and not sent again here
    // until the interval has passed.
    p.current.lastReportedSuccessKey = key;
    p.current.lastReportedSuccessAt = now;

    // Bytes per second to kilobits per second: 250'000 becomes 2000.
    const int kbps = int(qRound64(p.current.lastPayloadRate * 8.0 / 1000.0));
    auto reportTask = m_deps.reports.reportTransportSuccess({transport, *node, entry, kbps});
    const bool delivered = co_await std::move(reportTask);
    if (!alive || delivered)
        co_return;
    m_deps.reports.queueBlockReport(QStringLiteral("transportok"),
                                    transport + QLatin1Char('@') + *node + QLatin1Char('|') +
                                        QString::number(kbps) +
                                        (entry.isEmpty() ? QString() : QLatin1Char('|') + entry));
}

QCoro::Task<void> TunnelProbe::udpPathCheckOnce(std::optional<bool> tcpCarrying) {
    const LivenessToken alive = m_liveness.token();
    ProbeState& p = m_deps.probe;
    if (p.current.udpCheckedThisDial)
        co_return;
    // Set before the first await, so a second caller on the same dial returns at once while the
    // reading is still running.
    p.current.udpCheckedThisDial = true;
    m_deps.meter.charge(ProbeRxMeter::kUdpCheckBytes);
    // The callers do not wait for this coroutine, so it has to guard its own dial.
    const int dialAtStart = p.dialCounter;
    auto runTask = m_deps.udp.run();
    const UdpProbeResult result = co_await std::move(runTask);
    if (!alive)
        co_return;
    if (p.dialCounter != dialAtStart) {
        m_deps.log.add(QStringLiteral(
            "udp: a reading begun on an earlier dial came back after this one started — "
            "reporting it here would measure one dial and name another, so it is being "
            "discarded rather than attributed"));
        co_return;
    }
    QStringList addresses = m_deps.selection.entryPool();
    // The address actually dialled may be absent from the pool. Without adding it, datagrams that
    // rightly exit there would be described as a leak.
    const QString dialled = m_deps.dial.current.dialedEntryIp;
    if (!dialled.isEmpty() && !addresses.contains(dialled))
        addresses << dialled;
    m_deps.log.add(result.describe(tcpCarrying, addresses));
}

} // namespace velk
