#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/evidence/probe_ports.h"
#include "core/net/http.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <optional>

namespace velk {

class ConnectLog;
class DialRecord;
class PayloadChecks;
class ProbeRxMeter;
class ProbeState;
class UdpPathProbe;

// Whether the tunnel carries traffic right now: two generate-204 fetches in parallel, then
// a real payload that decides; slow paths are escalated a limited number of times, and a
// proven success files the side effects that only a proven tunnel may trigger.
class TunnelProbe {
public:
    static constexpr Millis kColdStartGrace = 14'000;
    static constexpr Millis kHitTimeout = 2000;
    static constexpr Millis kThrottle = 15'000;
    static constexpr Millis kLongProvenThrottle = 60'000;
    static constexpr Millis kLongProvenAge = 90'000;
    static constexpr int kLongProvenStreak = 3;
    static constexpr int kMaxEscalations = 2;
    static constexpr Millis kSuccessReportInterval = 300'000;
    static constexpr Millis kRefreshBudget = 12'000;

    struct Deps {
        Scheduler& scheduler;
        NetworkSeam& net;
        ProbeState& probe;
        ProbeRxMeter& meter;
        DialRecord& dial;
        ConnectLog& log;
        PayloadChecks& payload;
        UdpPathProbe& udp;
        ProbeSelection& selection;
        ProbePassiveEvidence& evidence;
        ProbeReports& reports;
        ProbeConfig& config;
    };
    explicit TunnelProbe(Deps deps);

    // true keeps the tunnel; false is a miss.
    QCoro::Task<bool> tunnelProbe();
    // One generate-204 fetch; true only for status 204.
    QCoro::Task<bool> hit(QUrl url);

    bool withinColdStartGrace() const;
    static bool cutColdStartGrace(const QSet<QString>& dead, const QStringList& pool);
    QString sinceDial() const;
    Millis payloadThrottle() const;
    // The payload-rate floor in bytes per second.
    static double degradedBytesPerSec(std::optional<double> premiumDownMbps);

    QCoro::Task<void> reportTransportSuccess();
    QCoro::Task<void> udpPathCheckOnce(std::optional<bool> tcpCarrying);

private:
    // The steps of tunnelProbe, in its order.
    void logSplitSampleOncePerConnect(bool addressOk, bool nameOk);
    bool recentPayloadProofStands() const;
    std::optional<bool> slowPayloadVerdict(std::optional<double> premiumDownMbps);
    // `dial` is the dial counter when the sample began.
    bool outlivedItsDial(int dial);
    QCoro::Task<bool> condemnUnlessColdStartGraceHolds(int dial);
    QString payloadFailReasonOrUnknown() const;
    bool coldStartGraceHoldsForLiveEndpoints(const QString& reason);
    void logCondemned(const QString& reason);
    bool keepWhileNothingAnswersInColdStartGrace();
    QCoro::Task<bool> payloadDecidesWhen204sAreSilent(int dial);
    void noteSilent204s();
    void keepTunnelCarryingPayload();
    bool keepOnResolverFailureElseCondemn();
    QCoro::Task<bool> provenSuccess(int dial);
    QCoro::Task<void> refreshThroughTunnel();

    Deps m_deps;
    Liveness m_liveness;
};

} // namespace velk
