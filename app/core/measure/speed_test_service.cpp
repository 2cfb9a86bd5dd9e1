/*
 * Measures latency, download and upload rate over HTTP. A download or upload phase starts several
 * stream coroutines that share one PhaseBytes; each repeats requests until the window ends and
 * counts its bytes there, which yields both the live gauge rate and the final figure. Open
 * exchanges are listed in Streams, so cancel() can close them, and the streams check its cancelled
 * flag to stop. The service's coroutines hold a shared pointer to it, so its members stay valid
 * across their waits.
 */
#include "core/measure/speed_test_service.h"

#include "core/async/completion.h"
#include "core/async/tasks.h"
#include "core/deployment/deployment.h"
#include "core/measure/exchange_timing.h"
#include "core/measure/ping_service.h"

#include <algorithm>

namespace velk {

using measure_detail::exchangeWithin;
using measure_detail::Listed;
using measure_detail::timingRequest;

double mbps(qint64 bytes, double seconds) {
    // Written as a negation so that NaN also gives 0. As an example, 1,250,000 bytes in 1 s are 10
    // Mbps.
    if (!(seconds > 0))
        return 0;
    return double(bytes) * 8.0 / 1'000'000.0 / seconds;
}

// Fast requests climb from 16,384 to 65,536 to 262,144, and the next step of 1,048,576 is clamped
// to 524,288. A request of exactly 2,000 ms already halves the size.
qint64 nextUploadBodySize(qint64 size, Millis took) {
    qint64 next = size / 2;
    if (took <= 250)
        next = size * 4;
    else if (took <= 800)
        next = size * 2;
    else if (took < 2'000)
        next = size;
    return std::clamp<qint64>(next, 16'384, 524'288);
}

// The oldest entry is only the baseline; its own bytes are not part of the rate. With totals of
// 100,000 at 0.2 s, 300,000 at 0.8 s and 800,000 at 1.3 s, the last call drops the first entry and
// gives 500,000 bytes over 0.5 s, or 8 Mbps.
double RateWindow::add(qint64 tMicros, qint64 total) {
    m_entries.push_back({tMicros, total});
    while (m_entries.size() >= 2 && tMicros - m_entries.front().tMicros > kSpanMicros)
        m_entries.pop_front();
    const Entry& oldest = m_entries.front();
    if (m_entries.size() < 2 || tMicros <= oldest.tMicros)
        return 0;
    return mbps(total - oldest.total, double(tMicros - oldest.tMicros) / 1e6);
}

// The stopwatch starts at construction, so the object is made right before the streams start, and
// connection setup counts as phase time.
PhaseBytes::PhaseBytes(Scheduler& scheduler, Millis warmUp, GaugeCallback onGauge)
    : m_scheduler(scheduler)
    , m_start(scheduler.now())
    , m_warmUpMicros(warmUp * 1000)
    , m_onGauge(std::move(onGauge)) {}

Millis PhaseBytes::elapsed() const {
    return m_scheduler.now() - m_start;
}

void PhaseBytes::count(qint64 n) {
    m_bytes += n;
    const qint64 t = elapsed() * 1000;
    // The mark is taken after n is added, so the count that crosses the warm-up is itself left out
    // of the steady figure.
    if (!m_mark && t > m_warmUpMicros)
        m_mark = Mark{m_bytes, t};
    const double rate = m_window.add(t, m_bytes);
    if (m_onGauge)
        m_onGauge(rate);
}

// With a mark of 2,000,000 bytes at 1.2 s and 12,000,000 bytes at 5.2 s, the result is 10,000,000
// bytes over 4 s, or 20 Mbps. Time runs up to this call, not to the last byte, so it should be
// asked as soon as the streams have ended.
double PhaseBytes::steady() const {
    const qint64 t = elapsed() * 1000;
    if (m_mark && m_mark->bytes < m_bytes && m_mark->tMicros < t)
        return mbps(m_bytes - m_mark->bytes, double(t - m_mark->tMicros) / 1e6);
    return mbps(m_bytes, double(t) / 1e6);
}

// An empty cdnHost leaves the URLs without a host, which download() and upload() then reject
// through isHttp().
SpeedTestConfig SpeedTestConfig::forHost(const QString& cdnHost,
                                         const std::optional<QUrl>& nodePingUri,
                                         const QUrl& generate204) {
    SpeedTestConfig config;
    config.downloadUrl = QUrl(QStringLiteral("https://%1/speed/down?bytes=10000000").arg(cdnHost));
    config.uploadUrl = QUrl(QStringLiteral("https://%1/speed/up").arg(cdnHost));
    if (nodePingUri)
        config.pingTargets << *nodePingUri;
    config.pingTargets << QUrl(QStringLiteral("https://%1/").arg(cdnHost));
    if (generate204.isValid() && !generate204.isEmpty())
        config.pingTargets << generate204;
    return config;
}

SpeedTestConfig SpeedTestConfig::fromDeployment(const Deployment& deployment,
                                                const std::optional<QUrl>& nodePingUri) {
    return forHost(deployment.string(QStringLiteral("speed_test_host")), nodePingUri,
                   MeasureHosts::fromDeployment(deployment).generate204);
}

// The exchanges the streams have open, so that cancel() can end them.
struct HttpSpeedTestService::Streams {
    // Never set back, so a cancelled service stays cancelled and a new run needs a new one.
    bool cancelled = false;
    // Borrowed pointers: an entry must leave the list before its exchange is destroyed, since
    // cancel() calls close() on each.
    std::vector<HttpExchange*> open;
};

namespace {

// The warm-up's separate limits alone add up to 12 s, so this overall limit is what bounds a
// target. It lies below the controller's default ping budget of 12 s, so a slow target normally
// ends by itself.
constexpr Millis kPingOverall = 11'000;
constexpr Millis kPingConnect = 5'000;
constexpr Millis kPingWarmUpHead = 5'000;
constexpr Millis kPingSampleHead = 4'000;
constexpr Millis kPingBody = 2'000;
constexpr int kPingSamples = 3;

bool isHttp(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

// Continue lets the stream ask again at once if time is left; BackOff makes it pause first.
enum class Fetch { Continue, BackOff };

// Resolves the race of the ping targets: the first non-negative answer, or -1 once all
// have answered.
struct PingRace {
    Completion<int> done;
    qsizetype pending = 0;
};

QCoro::Task<void> racePing(QCoro::Task<int> ping, std::shared_ptr<PingRace> race) {
    try {
        const int ms = co_await std::move(ping);
        if (ms >= 0)
            race->done.complete(ms);
        // The last target to answer completes with -1 even when another has already won, so the
        // race relies on the first completion being the one that holds.
        if (--race->pending == 0)
            race->done.complete(-1);
    } catch (const AbandonedWait&) {
        // This path skips the countdown, so pending can no longer reach zero; abandoning the
        // completion keeps ping() from waiting forever.
        race->done.abandon();
        throw;
    }
}

} // namespace

std::shared_ptr<HttpSpeedTestService>
HttpSpeedTestService::create(NetworkSeam& network, Scheduler& scheduler, SpeedTestConfig config) {
    return std::shared_ptr<HttpSpeedTestService>(
        new HttpSpeedTestService(network, scheduler, std::move(config)));
}

HttpSpeedTestService::HttpSpeedTestService(NetworkSeam& network, Scheduler& scheduler,
                                           SpeedTestConfig config)
    : m_network(network)
    , m_scheduler(scheduler)
    , m_config(std::move(config))
    , m_streams(std::make_unique<Streams>()) {}

HttpSpeedTestService::~HttpSpeedTestService() = default;

void HttpSpeedTestService::cancel() {
    m_streams->cancelled = true;
    // close() wakes the waiting streams on a later turn, so the list holds still here.
    for (HttpExchange* exchange : std::vector<HttpExchange*>(m_streams->open))
        exchange->close();
}

QCoro::Task<int> HttpSpeedTestService::ping() {
    const auto self = shared_from_this();
    if (m_config.pingTargets.isEmpty() || m_streams->cancelled)
        co_return -1;
    auto race = std::make_shared<PingRace>();
    // Set to the full number before any target starts; counting up in the loop would let a target
    // that fails at once settle the race with -1.
    race->pending = m_config.pingTargets.size();
    for (const QUrl& target : m_config.pingTargets)
        racePing(self->pingOne(target), race); // each runs on by itself; the race outlives us
    const Completion<int> done = race->done;
    co_return co_await done;
}

// A failed sample uses up one of the three tries: 48 ms, a failure and 41 ms give 41.
QCoro::Task<int> HttpSpeedTestService::pingOne(QUrl uri) {
    const auto self = shared_from_this();
    NetworkSeam& network = m_network;
    Scheduler& scheduler = m_scheduler;
    const Millis end = scheduler.now() + kPingOverall;
    std::vector<HttpExchange*>* open = &m_streams->open;
    const auto left = [&scheduler, end] {
        return end - scheduler.now();
    };

    // The warm-up's errors do not matter: it only opens the path.
    auto warmUp = exchangeWithin(
        network, scheduler, timingRequest("GET", uri, kPingConnect, kPingWarmUpHead, kPingBody),
        left(), open);
    co_await std::move(warmUp);
    Millis best = -1;
    for (int i = 0; i < kPingSamples && left() > 0 && !self->m_streams->cancelled; ++i) {
        auto task = exchangeWithin(
            network, scheduler, timingRequest("GET", uri, kPingConnect, kPingSampleHead, kPingBody),
            left(), open);
        const auto sample = co_await std::move(task);
        if (sample && (best < 0 || sample->requestTime() < best))
            best = sample->requestTime();
    }
    co_return int(best);
}

namespace {

// One GET of the download URL within `left` ms, counting the body as it arrives until the
// window ends.
QCoro::Task<Fetch> fetchDownload(NetworkSeam& network, Scheduler& scheduler,
                                 const SpeedTestConfig& config, std::vector<HttpExchange*>& open,
                                 std::shared_ptr<PhaseBytes> bytes, Millis left) {
    // The connect limit shrinks with the window: with 1,200 ms left it is 1,200, not the default
    // 8,000.
    HttpRequest request =
        timingRequest("GET", config.downloadUrl, std::min(config.connectTimeout, left), left, left);
    const std::unique_ptr<HttpExchange> exchange = network.startHttp(std::move(request));
    const Listed listed(&open, exchange.get());
    Timer cut(scheduler);
    // The timer bounds the exchange as a whole, since connect, head and body each have a limit of
    // their own. It is declared after the exchange and so destroyed before it, as its raw pointer
    // requires.
    cut.start(left, [raw = exchange.get()] { raw->close(); });

    auto headTask = exchange->head();
    const auto head = co_await std::move(headTask);
    if (!head)
        co_return Fetch::BackOff;
    if (head->status != 200) {
        for (;;) { // drained, errors ignored
            auto chunkTask = exchange->readChunk();
            const auto chunk = co_await std::move(chunkTask);
            if (!chunk || chunk->isEmpty())
                break;
        }
        co_return Fetch::BackOff;
    }
    for (;;) {
        auto chunkTask = exchange->readChunk();
        const auto chunk = co_await std::move(chunkTask);
        // Both cases arrive as a read error, and the clock tells them apart: with a 5,000 ms
        // window, an error at 3,000 ms backs off and one at 5,000 ms is the normal end. Bytes
        // counted before it stay counted.
        if (!chunk) // the cut at the window's end, or a broken body
            co_return bytes->elapsed() >= config.downloadWindow ? Fetch::Continue : Fetch::BackOff;
        if (chunk->isEmpty())
            co_return Fetch::Continue;
        bytes->count(chunk->size());
        if (bytes->elapsed() >= config.downloadWindow)
            co_return Fetch::Continue;
    }
}

} // namespace

QCoro::Task<Result<double, QString>> HttpSpeedTestService::download(GaugeCallback onGauge) {
    const auto self = shared_from_this();
    if (!isHttp(m_config.downloadUrl))
        co_return fail(
            QStringLiteral("not an http(s) download URL: %1").arg(m_config.downloadUrl.toString()));
    if (m_streams->cancelled)
        co_return fail(QStringLiteral("cancelled"));
    // Created only after the checks, as this starts the phase's clock.
    auto bytes = std::make_shared<PhaseBytes>(m_scheduler, m_config.warmUp, std::move(onGauge));
    std::vector<QCoro::Task<void>> streams;
    // A QCoro task starts running when it is called, so this loop sets all streams going in
    // parallel; awaiting them in turn below only waits for the slowest.
    for (int i = 0; i < m_config.downloadStreams; ++i)
        streams.push_back(self->downloadStream(bytes));
    for (auto& stream : streams)
        co_await std::move(stream);
    // Without this check a cancelled phase would report a rate from its partial bytes.
    if (self->m_streams->cancelled)
        co_return fail(QStringLiteral("cancelled"));
    co_return bytes->steady();
}

QCoro::Task<void> HttpSpeedTestService::downloadStream(std::shared_ptr<PhaseBytes> bytes) {
    const auto self = shared_from_this();
    const SpeedTestConfig& config = m_config;
    while (!m_streams->cancelled) {
        // All streams share one clock, so a request started at 3,200 ms of a 5,000 ms window gets
        // 1,800 ms.
        const Millis left = config.downloadWindow - bytes->elapsed();
        if (left <= 0)
            break;
        auto fetch = fetchDownload(m_network, m_scheduler, config, m_streams->open, bytes, left);
        const Fetch outcome = co_await std::move(fetch);
        if (m_streams->cancelled)
            break;
        if (outcome == Fetch::BackOff) {
            // With 200 ms left a 250 ms pause would outlast the window, so the stream ends now.
            if (config.downloadWindow - bytes->elapsed() < config.downloadBackoff)
                break;
            co_await sleep(m_scheduler, config.downloadBackoff);
        }
    }
}

// Follows the same steps as download(), but only bodies confirmed by the server count: one still
// in flight at the window's end adds nothing, and the gauge moves in steps of whole bodies.
QCoro::Task<Result<double, QString>> HttpSpeedTestService::upload(GaugeCallback onGauge) {
    const auto self = shared_from_this();
    if (!isHttp(m_config.uploadUrl))
        co_return fail(
            QStringLiteral("not an http(s) upload URL: %1").arg(m_config.uploadUrl.toString()));
    if (m_streams->cancelled)
        co_return fail(QStringLiteral("cancelled"));
    auto bytes = std::make_shared<PhaseBytes>(m_scheduler, m_config.warmUp, std::move(onGauge));
    std::vector<QCoro::Task<void>> streams;
    for (int i = 0; i < m_config.uploadStreams; ++i)
        streams.push_back(self->uploadStream(bytes));
    for (auto& stream : streams)
        co_await std::move(stream);
    if (self->m_streams->cancelled)
        co_return fail(QStringLiteral("cancelled"));
    co_return bytes->steady();
}

// Posts one body at a time and adapts its size to the time the last one took. A bad status or an
// unconfirmed size pauses and retries with the same size; a lost exchange or another protocol
// value ends the stream.
QCoro::Task<void> HttpSpeedTestService::uploadStream(std::shared_ptr<PhaseBytes> bytes) {
    const auto self = shared_from_this();
    const SpeedTestConfig& config = m_config;
    qint64 size = 16'384;
    // A back-off fits while at least that much is left of the window.
    const auto backOffFits = [&config, &bytes] {
        return config.uploadWindow - bytes->elapsed() >= config.uploadBackoff;
    };
    while (!m_streams->cancelled && bytes->elapsed() < config.uploadWindow) {
        // The clock is read again after the loop condition and may have reached the window's end
        // by then, so the limit is kept at 1 ms or more.
        const Millis left = std::max<Millis>(1, config.uploadWindow - bytes->elapsed());
        const Millis start = m_scheduler.now();
        HttpRequest request = timingRequest("POST", config.uploadUrl,
                                            std::min(config.connectTimeout, left), left, left);
        request.headers = {{"Content-Type", "application/octet-stream"},
                           {"cache-control", "no-store"}};
        request.streamedBody = BodyProducer::repeated('A', size);
        const std::unique_ptr<HttpExchange> exchange = m_network.startHttp(std::move(request));
        const Listed listed(&m_streams->open, exchange.get());
        Timer cut(m_scheduler);
        cut.start(left, [raw = exchange.get()] { raw->close(); });

        auto headTask = exchange->head();
        const auto head = co_await std::move(headTask);
        if (!head || m_streams->cancelled || bytes->elapsed() >= config.uploadWindow)
            break;
        if (head->status < 200 || head->status > 299) {
            exchange->close();
            if (!backOffFits())
                break;
            co_await sleep(m_scheduler, config.uploadBackoff);
            continue;
        }
        // If every stream ends here, nothing was counted and upload() gives 0, not an error.
        if (head->header("x-upload-protocol") != QByteArray("2"))
            break;
        bool ok = false;
        const qint64 confirmed =
            head->header("x-upload-bytes").value_or(QByteArray()).toLongLong(&ok);
        // A missing header becomes an empty array, which fails to parse. A partial confirmation,
        // such as 40,000 of 65,536 bytes, counts nothing.
        if (!ok || confirmed != size) {
            exchange->close();
            if (!backOffFits())
                break;
            co_await sleep(m_scheduler, config.uploadBackoff);
            continue;
        }
        // Counted before the response is drained, so a failure while draining ends the stream but
        // keeps these bytes.
        bytes->count(size);
        bool drained = true;
        for (;;) {
            auto chunkTask = exchange->readChunk();
            const auto chunk = co_await std::move(chunkTask);
            if (!chunk) {
                drained = false;
                break;
            }
            if (chunk->isEmpty())
                break;
        }
        if (!drained)
            break;
        // The time runs from before the exchange was opened until its response was drained, so
        // connection setup also holds back growth: 16,384 bytes in 180 ms lead to 65,536, in 900
        // ms to 16,384 again.
        size = nextUploadBodySize(size, m_scheduler.now() - start);
    }
}

} // namespace velk
