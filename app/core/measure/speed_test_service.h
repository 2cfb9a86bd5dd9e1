#pragma once

#include "base/result.h"
#include "core/async/scheduler.h"
#include "core/net/http.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace velk {

class Deployment;

// Decimal megabits per second: bytes x 8 / 1,000,000 / seconds; 0 when the duration is
// not positive.
double mbps(qint64 bytes, double seconds);

// The next upload body after a request of `size` bytes took `took` ms: x4 up to 250 ms,
// x2 up to 800 ms, unchanged under 2 s, else halved; within 16,384..524,288 bytes.
qint64 nextUploadBodySize(qint64 size, Millis took);

// The rate of the last second: cumulative byte counts at times (microseconds since the
// phase began), the oldest dropped once more than a second older than the newest.
class RateWindow {
public:
    static constexpr qint64 kSpanMicros = 1'000'000;
    // Appends (t, total) and answers the rate over the window in Mbps (0 with fewer than
    // two entries, or when t is not after the oldest).
    double add(qint64 tMicros, qint64 total);

private:
    struct Entry {
        qint64 tMicros;
        qint64 total;
    };
    std::deque<Entry> m_entries;
};

using GaugeCallback = std::function<void(double mbps)>;

// The byte count of one phase, shared by its streams: the phase's stopwatch, the warm-up
// mark (the first count after the warm-up), the rate window feeding the gauge, and the
// final figure.
class PhaseBytes {
public:
    PhaseBytes(Scheduler& scheduler, Millis warmUp, GaugeCallback onGauge);
    // n more bytes arrived (download) or were confirmed (upload).
    void count(qint64 n);
    qint64 bytes() const { return m_bytes; }
    Millis elapsed() const;
    // Over the part after the warm-up mark when there is one with bytes after it, else
    // over the whole phase so far.
    double steady() const;

private:
    struct Mark {
        qint64 bytes;
        qint64 tMicros;
    };
    Scheduler& m_scheduler;
    const Millis m_start;
    const qint64 m_warmUpMicros;
    GaugeCallback m_onGauge;
    qint64 m_bytes = 0;
    std::optional<Mark> m_mark;
    RateWindow m_window;
};

// One speed test's settings (the screen makes them per run).
struct SpeedTestConfig {
    QUrl downloadUrl;
    QUrl uploadUrl;
    QList<QUrl> pingTargets; // measured in parallel; the first answer wins
    int downloadStreams = 4;
    int uploadStreams = 3;
    Millis connectTimeout = 8'000; // per stream
    Millis downloadWindow = 5'000;
    Millis uploadWindow = 6'000;
    Millis warmUp = 1'000;
    Millis downloadBackoff = 250;
    Millis uploadBackoff = 100;

    // The download and upload URLs of the CDN host; the ping targets: the node's ping
    // address when there is one, the CDN host's root, the generate-204 URL.
    static SpeedTestConfig forHost(const QString& cdnHost, const std::optional<QUrl>& nodePingUri,
                                   const QUrl& generate204);
    // forHost() with the deployment's speed-test host and generate-204 URL.
    static SpeedTestConfig fromDeployment(const Deployment& deployment,
                                          const std::optional<QUrl>& nodePingUri);
};

// The network work of a speed test: latency, then download over several parallel streams
// for a fixed window, then upload likewise. Each stream opens its own connections through
// the seam, with deadlines on connect, head and body and a cut at the window's end; a
// redirect is never followed. Network errors end or back off a stream and never escape.
//
// Held by shared pointer: a phase keeps the service alive while its streams run, so a
// caller that stopped waiting (a phase over its budget) leaves nothing dangling. cancel()
// closes every open exchange and ends the streams at once. The seam and the scheduler
// must outlive it (the AppContext's do).
class HttpSpeedTestService : public std::enable_shared_from_this<HttpSpeedTestService> {
public:
    static std::shared_ptr<HttpSpeedTestService> create(NetworkSeam& network, Scheduler& scheduler,
                                                        SpeedTestConfig config);
    ~HttpSpeedTestService();
    HttpSpeedTestService(const HttpSpeedTestService&) = delete;
    HttpSpeedTestService& operator=(const HttpSpeedTestService&) = delete;

    // Milliseconds or -1: every target at once, the first non-negative answer wins.
    QCoro::Task<int> ping();
    // Mbps after the warm-up; onGauge receives live readings. Network errors inside the
    // streams only end or back off a stream; an error here means the phase could not run
    // at all (a URL that is not http(s), the service cancelled).
    QCoro::Task<Result<double, QString>> download(GaugeCallback onGauge);
    QCoro::Task<Result<double, QString>> upload(GaugeCallback onGauge);

    // Ends every stream and open exchange now; later phases fail at once.
    void cancel();
    const SpeedTestConfig& config() const { return m_config; }

    // The per-target latency of ping(): a warm-up GET, then 3 timed GETs, all within 11 s;
    // the smallest sample or -1.
    QCoro::Task<int> pingOne(QUrl uri);

private:
    struct Streams;
    HttpSpeedTestService(NetworkSeam& network, Scheduler& scheduler, SpeedTestConfig config);

    // One stream of a phase: fetches (or posts) again and again until the window ends.
    QCoro::Task<void> downloadStream(std::shared_ptr<PhaseBytes> bytes);
    QCoro::Task<void> uploadStream(std::shared_ptr<PhaseBytes> bytes);

    NetworkSeam& m_network;
    Scheduler& m_scheduler;
    const SpeedTestConfig m_config;
    std::unique_ptr<Streams> m_streams;
};

} // namespace velk
