/*
 * Drives one speed test through ping, download and upload as a single coroutine and reports
 * progress through changed(). Each service call runs against its own budget: a phase that runs out
 * of time gives -1 and the run goes on, while an error from download or upload ends it as failed.
 * The controller may be destroyed during a wait, so the coroutine checks a liveness token after
 * each co_await before it touches a member.
 */
#include "core/measure/speed_test_controller.h"

#include "core/async/tasks.h"

#include <algorithm>
#include <cmath>

namespace velk {

SpeedTestController::SpeedTestController(Scheduler& scheduler, Budgets budgets)
    : m_scheduler(scheduler)
    , m_budgets(budgets) {}

// The run's streams hold their service; ending them here leaves them nothing to wait for.
SpeedTestController::~SpeedTestController() {
    if (m_running)
        m_running->cancel();
}

bool SpeedTestController::isRunning() const {
    return m_phase == SpeedPhase::Ping || m_phase == SpeedPhase::Download ||
           m_phase == SpeedPhase::Upload;
}

QCoro::Task<void> SpeedTestController::run(std::shared_ptr<HttpSpeedTestService> service) {
    // A refused call returns a task that finishes at once, so the caller can await it like a real
    // run.
    if (isRunning() || !service)
        return []() -> QCoro::Task<void> {
            co_return;
        }();
    return runPhases(std::move(service));
}

// The epoch is copied when the callback is made, so enterPhase() must come before gauge(). In a
// first run Download is epoch 2 and Upload 3; a late download reading still carries 2 and is
// dropped.
GaugeCallback SpeedTestController::gauge() {
    return [this, alive = m_liveness.token(), epoch = m_gaugeEpoch](double reading) {
        if (alive && epoch == m_gaugeEpoch)
            pushGauge(reading);
    };
}

void SpeedTestController::enterPhase(SpeedPhase phase, SpeedResult result) {
    ++m_gaugeEpoch;
    m_phase = phase;
    m_result = result;
    Q_EMIT changed();
}

void SpeedTestController::finish(bool failed) {
    ++m_gaugeEpoch;
    m_phase = SpeedPhase::Done;
    m_finished = true;
    m_failed = failed;
    // Released before changed(), because a slot may start the next run from there and a later
    // reset would drop that run's service.
    m_running.reset();
    Q_EMIT changed();
}

QCoro::Task<void> SpeedTestController::runPhases(std::shared_ptr<HttpSpeedTestService> service) {
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_scheduler;
    const Budgets budgets = m_budgets;
    m_running = service;
    m_gaugeMbps = 0;
    m_peakMbps = 0;
    m_recent.clear();
    m_failed = false;
    m_nothingMeasured = false;
    enterPhase(SpeedPhase::Ping, SpeedResult{});

    int pingMs = -1;
    for (int attempt = 0; attempt < 2 && pingMs < 0; ++attempt) {
        auto ping = withTimeout(scheduler, service->ping(), budgets.ping);
        const std::optional<int> ms = co_await std::move(ping);
        if (!alive)
            co_return;
        pingMs = ms.value_or(-1);
    }

    enterPhase(SpeedPhase::Download, SpeedResult{pingMs, 0, 0});
    auto download = withTimeout(scheduler, service->download(gauge()), budgets.download);
    const auto down = co_await std::move(download);
    if (!alive)
        co_return;
    // An empty optional means the budget ran out; one that holds an error ends the run.
    if (down && !*down) {
        finish(true);
        co_return;
    }
    const double downMbps = down ? **down : -1;

    // The peak is kept, so it spans both phases.
    m_gaugeMbps = 0;
    m_recent.clear();
    enterPhase(SpeedPhase::Upload, SpeedResult{pingMs, downMbps, 0});
    auto upload = withTimeout(scheduler, service->upload(gauge()), budgets.upload);
    const auto up = co_await std::move(upload);
    if (!alive)
        co_return;
    if (up && !*up) {
        finish(true);
        co_return;
    }
    const double upMbps = up ? **up : -1;

    m_gaugeMbps = upMbps > 0 ? upMbps : 0;
    m_peakMbps = std::max(m_peakMbps, m_gaugeMbps);
    m_result = SpeedResult{pingMs, downMbps, upMbps};
    m_nothingMeasured = !(downMbps > 0) && !(upMbps > 0);
    finish(false);
}

void SpeedTestController::pushGauge(double reading) {
    // With the gauge at 0, a reading of 10 moves it to 4; a following 50 makes the median 50 and
    // the gauge 4 + 46 x 0.4 = 22.4.
    if (!std::isfinite(reading) || reading < 0)
        return;
    m_recent.append(reading);
    while (m_recent.size() > kRecentReadings)
        m_recent.removeFirst();
    QList<double> sorted = m_recent;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2]; // the upper middle for an even count
    const double step = median > m_gaugeMbps ? kRise : kFall;
    m_gaugeMbps += (median - m_gaugeMbps) * step;
    m_peakMbps = std::max(m_peakMbps, m_gaugeMbps);
    Q_EMIT changed();
}

} // namespace velk
