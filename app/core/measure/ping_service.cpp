/*
 * Measures how quickly servers answer, through HTTP requests and TLS handshakes. HTTP measurements
 * go through rttSeries, which warms the path up and then times samples with open; diagnose turns
 * the first target that answers into a score, and pingUrl keeps the smallest time. The service's
 * methods only forward to free coroutines that receive their arguments by value. A running task
 * therefore does not depend on the PingService object, but the network and the scheduler must
 * outlive it.
 */
#include "core/measure/ping_service.h"

#include "core/async/tasks.h"
#include "core/deployment/deployment.h"
#include "core/measure/exchange_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velk {

using measure_detail::exchangeWithin;
using measure_detail::TimedExchange;
using measure_detail::timingRequest;

// With samples 80, 96, 80 and 1 lost of 4: loss is 25 %, the smallest time is 80 and jitter goes
// 0, 1, 1.94, rounded to 2. The base is 100 - 20/8 = 97.5, and 97.5 - 25 - 0.25 = 72.25 gives a
// score of 72.
Diagnostics Diagnostics::fromSamples(int lost, const QList<int>& samples, int attempted) {
    const int lossPct =
        attempted > 0 ? int(std::lround(double(lost) * 100.0 / double(attempted))) : 0;
    if (samples.isEmpty())
        return noConnection();
    Diagnostics d;
    d.rttMs = *std::min_element(samples.begin(), samples.end());
    double jitter = 0;
    // A running average that moves a sixteenth of the way towards each new difference, so a single
    // spike has little weight. One sample alone gives a jitter of 0.
    for (qsizetype i = 1; i < samples.size(); ++i)
        jitter += (std::abs(samples[i] - samples[i - 1]) - jitter) / 16.0;
    d.jitterMs = int(std::lround(jitter));
    d.lossPct = std::clamp(lossPct, 0, 100);
    // Times up to 60 ms cost nothing; above that each 8 ms costs a point, up to 45 points at 420
    // ms. Jitter costs at most 15 points, reached at 120 ms, so without loss the score stays at 40
    // or more.
    const double base = 100.0 - std::clamp((d.rttMs - 60) / 8.0, 0.0, 45.0);
    const double score = base - d.lossPct - std::clamp(d.jitterMs / 8.0, 0.0, 15.0);
    d.score = int(std::lround(std::clamp(score, 0.0, 100.0)));
    return d;
}

MeasureHosts MeasureHosts::fromDeployment(const Deployment& deployment) {
    MeasureHosts hosts;
    hosts.generate204 = QUrl(deployment.string(QStringLiteral("search_generate_204_url")));
    const QString cdn = deployment.string(QStringLiteral("cdn_speed_test_host"));
    // Without a CDN host the URL stays empty, and diagnosticsTargets leaves it out.
    if (!cdn.isEmpty())
        hosts.cdnZeroByteDownload = QUrl(QStringLiteral("https://%1/__down?bytes=0").arg(cdn));
    hosts.tlsServerName = deployment.string(QStringLiteral("tls_timing_server_name"));
    return hosts;
}

DiagnosticsTargets diagnosticsTargets(const MeasureHosts& hosts,
                                      const std::optional<QUrl>& nodePingUri) {
    // The order here is the order of trying: the 204 address, then the CDN download.
    QList<QUrl> fixed;
    for (const QUrl& url : {hosts.generate204, hosts.cdnZeroByteDownload})
        if (url.isValid() && !url.isEmpty())
            fixed << url;
    DiagnosticsTargets targets;
    // A node's own address goes first and keeps both fixed ones as fallbacks. Otherwise the first
    // usable fixed address moves up to primary, and with none the targets stay at their defaults.
    if (nodePingUri) {
        targets.primary = *nodePingUri;
        targets.fallbacks = fixed;
    } else if (!fixed.isEmpty()) {
        targets.primary = fixed.takeFirst();
        targets.fallbacks = fixed;
    }
    return targets;
}

namespace {

bool methodRefused(int status) {
    return status == 405 || status == 501;
}

// One timed request within `limit` all told: a HEAD, or a GET to the same URL when the HEAD
// fails or the server refuses the method.
QCoro::Task<Result<TimedExchange, NetError>> open(NetworkSeam& network, Scheduler& scheduler,
                                                  QUrl uri, Millis connectTimeout, Millis limit) {
    const Millis start = scheduler.now();
    auto headTask = exchangeWithin(network, scheduler,
                                   timingRequest("HEAD", uri, connectTimeout, limit, limit), limit);
    auto head = co_await std::move(headTask);
    // Any other status, 404 or 500 included, is a usable answer, since only the time counts.
    if (head && !methodRefused(head->status))
        co_return head;
    // The GET gets what the HEAD left over: with a limit of 2000 ms and 300 ms spent, 1700 ms
    // remain.
    const Millis left = limit - (scheduler.now() - start);
    // A refused HEAD is a successful exchange, so it has no error to pass on and gets a timeout
    // error of its own. A failed HEAD keeps its original error.
    if (left <= 0)
        co_return head ? fail(NetError{NetError::Kind::HeadTimeout,
                                       QStringLiteral("no time left after the refused HEAD")})
                       : fail(head.error());
    auto getTask = exchangeWithin(network, scheduler,
                                  timingRequest("GET", uri, connectTimeout, left, left), left);
    co_return co_await std::move(getTask);
}

QCoro::Task<RttRun> rttSeries(NetworkSeam& network, Scheduler& scheduler, QUrl uri, int count,
                              Millis timeout, std::optional<Millis> deadline) {
    // The warm-up opens the path (look-ups, the tunnel's first dial) and proves the target
    // answers at all; it is not a sample.
    const Millis warmUpLimit = std::min(timeout, PingService::kWarmUpLimit);
    bool warm = false;
    // Stops at the first success, and the pause falls only between attempts.
    for (int attempt = 0; attempt < PingService::kWarmUpAttempts && !warm; ++attempt) {
        if (attempt > 0)
            co_await sleep(scheduler, PingService::kWarmUpPause);
        auto task = open(network, scheduler, uri, timeout, warmUpLimit);
        warm = bool(co_await std::move(task));
    }
    RttRun run;
    // Returns with nothing attempted and no samples, which callers treat as an unreachable target.
    if (!warm)
        co_return run;
    for (int i = 0; i < count; ++i) {
        // Checked only between samples, so one that starts just before the deadline may still run
        // for its whole timeout.
        if (deadline && scheduler.now() >= *deadline)
            break;
        // Counted before the request, so that attempted minus samples gives the number lost.
        ++run.attempted;
        auto task = open(network, scheduler, uri, timeout, timeout);
        const auto sample = co_await std::move(task);
        if (sample)
            run.samples << int(sample->requestTime());
    }
    co_return run;
}

QCoro::Task<Diagnostics> diagnoseTargets(NetworkSeam& network, Scheduler& scheduler,
                                         QList<QUrl> targets) {
    // One budget for all targets together. The first target is tried regardless of it, and a later
    // one starts only while time is left.
    const Millis deadline = scheduler.now() + PingService::kDiagnoseBudget;
    for (qsizetype i = 0; i < targets.size(); ++i) {
        if (i > 0 && scheduler.now() >= deadline)
            break;
        auto task = rttSeries(network, scheduler, targets[i], PingService::kDiagnoseSamples,
                              PingService::kDiagnoseTimeout, deadline);
        const RttRun run = co_await std::move(task);
        // One sample is enough to settle on this target; its failures then count as loss and do
        // not lead on to the next target.
        if (!run.samples.isEmpty())
            co_return Diagnostics::fromSamples(int(run.attempted - run.samples.size()), run.samples,
                                               run.attempted);
    }
    co_return Diagnostics::noConnection();
}

// The smallest time is the one least disturbed by queues and retries. The answer is -1 when there
// is no sample.
QCoro::Task<int> smallestRtt(NetworkSeam& network, Scheduler& scheduler, QUrl uri) {
    auto task = rttSeries(network, scheduler, uri, PingService::kPingSamples,
                          PingService::kPingTimeout, std::nullopt);
    const RttRun run = co_await std::move(task);
    if (run.samples.isEmpty())
        co_return -1;
    co_return *std::min_element(run.samples.begin(), run.samples.end());
}

// The attempts run one after another, and a failed one is skipped. A negative best means that none
// has succeeded yet, which is also the answer when all fail.
QCoro::Task<int> smallestHandshake(NetworkSeam& network, QString host, quint16 port,
                                   QString serverName) {
    Millis best = -1;
    for (int attempt = 0; attempt < PingService::kHandshakeAttempts; ++attempt) {
        auto task = network.tlsHandshakeTime(ConnectTarget{host, port}, serverName,
                                             PingService::kHandshakeConnectTimeout,
                                             PingService::kHandshakeTimeout);
        const auto took = co_await std::move(task);
        if (took && (best < 0 || *took < best))
            best = *took;
    }
    co_return int(best);
}

} // namespace

PingService::PingService(NetworkSeam& network, Scheduler& scheduler, QString tlsServerName)
    : m_network(network)
    , m_scheduler(scheduler)
    , m_tlsServerName(std::move(tlsServerName)) {}

QCoro::Task<Diagnostics> PingService::diagnose(QUrl primary, QList<QUrl> fallbacks) {
    // Puts the primary in front, so the shared loop needs no special case for it.
    fallbacks.prepend(std::move(primary));
    return diagnoseTargets(m_network, m_scheduler, std::move(fallbacks));
}

QCoro::Task<int> PingService::pingUrl(QUrl uri) {
    return smallestRtt(m_network, m_scheduler, std::move(uri));
}

QCoro::Task<int> PingService::tlsHandshakeRtt(QString host, quint16 port) {
    return smallestHandshake(m_network, std::move(host), port, m_tlsServerName);
}

// Hands back the samples unreduced, with the number attempted. Without a deadline, a target that
// passed the warm-up gets all the requested samples.
QCoro::Task<RttRun> PingService::httpRtts(QUrl uri, int count, Millis timeout,
                                          std::optional<Millis> deadline) {
    return rttSeries(m_network, m_scheduler, std::move(uri), count, timeout, deadline);
}

} // namespace velk
