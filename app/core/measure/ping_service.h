#pragma once

#include "core/async/scheduler.h"
#include "core/net/http.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

namespace velk {

class Deployment;

// The outcome of one sample series: request-to-response times in whole milliseconds, in
// the order measured, and how many samples were attempted.
struct RttRun {
    QList<int> samples;
    int attempted = 0;
    friend bool operator==(const RttRun&, const RttRun&) = default;
};

// One connectivity verdict.
struct Diagnostics {
    int rttMs = -1; // the smallest sample; -1 when none
    int jitterMs = 0;
    int lossPct = 100; // 0..100
    int score = 0;     // 0..100

    // rttMs -1, jitterMs 0, lossPct 100, score 0.
    static Diagnostics noConnection() { return {}; }
    // Loss over the attempted count, jitter as the smoothed mean deviation of RFC 3550
    // over consecutive samples, and the 0..100 score.
    static Diagnostics fromSamples(int lost, const QList<int>& samples, int attempted);
    friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// Where a diagnosis goes: the primary first, then the fallbacks while time is left.
struct DiagnosticsTargets {
    QUrl primary;
    QList<QUrl> fallbacks;
};

// The deployment's measurement hosts: the search provider's generate-204 URL, the public
// CDN host whose "/__down" answers zero bytes, and the server name sent in TLS handshake
// timing. Empty when the deployment names none (a measurement of an empty URL fails).
struct MeasureHosts {
    QUrl generate204;
    QUrl cdnZeroByteDownload;
    QString tlsServerName;
    static MeasureHosts fromDeployment(const Deployment& deployment);
};

// The node's ping address when there is one, else the generate-204 URL; the fallbacks are
// the rest of the fixed list (generate-204, then the CDN's zero-byte download).
DiagnosticsTargets diagnosticsTargets(const MeasureHosts& hosts,
                                      const std::optional<QUrl>& nodePingUri);

// Request-to-response times for the diagnostics and multi-node ping tools. It holds no
// state: every measurement opens its own connections through the seam, with deadlines on
// connect, head and body, follows no redirect and closes them on every path. Measurements
// take the app's ordinary path, so with the tunnel up they go through it. The coroutines
// touch nothing of this object after they start; the seam and the scheduler must outlive
// them (the AppContext's do).
class PingService {
public:
    static constexpr Millis kDiagnoseBudget = 10'000;
    static constexpr int kDiagnoseSamples = 20;
    static constexpr Millis kDiagnoseTimeout = 2'000;
    static constexpr int kPingSamples = 3;
    static constexpr Millis kPingTimeout = 5'000;
    static constexpr int kWarmUpAttempts = 3;
    static constexpr Millis kWarmUpLimit = 2'000;
    static constexpr Millis kWarmUpPause = 400;
    static constexpr int kHandshakeAttempts = 3;
    static constexpr Millis kHandshakeConnectTimeout = 5'000;
    static constexpr Millis kHandshakeTimeout = 5'000;

    PingService(NetworkSeam& network, Scheduler& scheduler, QString tlsServerName);

    // The first target (in order) that yields a sample decides; the deadline of 10 s is
    // checked between samples and between targets. None: the no-connection value.
    QCoro::Task<Diagnostics> diagnose(QUrl primary, QList<QUrl> fallbacks);
    // The smallest of up to 3 request-to-response times, or -1.
    QCoro::Task<int> pingUrl(QUrl uri);
    // The smallest of up to 3 TCP-connect-plus-TLS-handshake times, or -1.
    QCoro::Task<int> tlsHandshakeRtt(QString host, quint16 port);

    // The sample series: a warm-up of up to 3 tries (each within min(timeout, 2 s), 400 ms
    // apart); then up to `count` samples, each a HEAD (a GET when the HEAD fails) read to
    // its end within `timeout`. A failed sample counts as attempted. No sample is started
    // once `deadline` (Scheduler time) has passed.
    QCoro::Task<RttRun> httpRtts(QUrl uri, int count, Millis timeout,
                                 std::optional<Millis> deadline = std::nullopt);

private:
    NetworkSeam& m_network;
    Scheduler& m_scheduler;
    QString m_tlsServerName;
};

} // namespace velk
