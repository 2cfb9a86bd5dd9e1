/*
 * Samples the tunnel with one probe at a time and reports a verdict through callbacks. start opens
 * a new generation and arms the timer; tick awaits the probe under an abort and a time-out, then
 * drops the result if stop or a newer start came meanwhile. Misses add up until onDead, a success
 * clears them, and failures that span a pause are discarded within a budget.
 */
#include "core/control/tunnel_health_monitor.h"

#include "core/async/tasks.h"
#include "core/control/log_category.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace velk {

namespace {

// A probe that throws is a miss, never a crash of the monitor.
QCoro::Task<bool> guardedProbe(std::function<QCoro::Task<bool>()> probe) {
    try {
        auto answer = probe();
        co_return co_await std::move(answer);
    } catch (const AbandonedWait&) {
        throw; // teardown: unwinds, never a miss
    } catch (...) {
        co_return false;
    }
}

} // namespace

TunnelHealthMonitor::TunnelHealthMonitor(Config config)
    : m_config(std::move(config))
    , m_timer(m_config.scheduler) {}

TunnelHealthMonitor::~TunnelHealthMonitor() {
    stop();
}

Millis TunnelHealthMonitor::budget() const {
    return std::max<Millis>(30'000, 2 * m_config.interval);
}

// At the default 3000 ms interval the floors win, 30000 ms for budget and 60000 ms here; at 20000
// ms they become 40000 and 80000.
Millis TunnelHealthMonitor::suspensionWindow() const {
    return std::max<Millis>(60'000, 4 * m_config.interval);
}

// The time-out ends a sample at about the budget, so a much longer wall time means the timers
// stood still too: with a budget of 30000 ms, 31000 is an ordinary time-out and 45000 a pause.
bool TunnelHealthMonitor::sampleSpansASuspension(Millis budget, Millis suspensionWindow, Millis gap,
                                                 Millis took) {
    return gap > suspensionWindow || took > budget + kSuspensionSlack;
}

QString TunnelHealthMonitor::discardedLine(Millis gap, Millis took, int discards) {
    return QStringLiteral("probe: verdict discarded — the app was frozen (%1ms since the last "
                          "check, probe took %2ms; %3 of %4 discards spent, and the budget "
                          "refills on a confirmed success or a new tunnel). Nothing was "
                          "measured about the tunnel here.")
        .arg(gap)
        .arg(took)
        .arg(discards)
        .arg(kDiscardBudget);
}

QString TunnelHealthMonitor::believedLine(Millis gap, Millis took) {
    return QStringLiteral("probe: the app was frozen (%1ms since the last check, probe took "
                          "%2ms) and this failure is being BELIEVED — the %3-discard budget is "
                          "spent, so the next such sample counts whatever measured it.")
        .arg(gap)
        .arg(took)
        .arg(kDiscardBudget);
}

Millis TunnelHealthMonitor::wallClock() const {
    return m_config.wallClock ? m_config.wallClock() : m_config.scheduler.wallNow();
}

void TunnelHealthMonitor::start() {
    if (m_running)
        return;
    m_running = true;
    m_misses = 0;
    m_confirmedOnce = false;
    m_lastTickEnd.reset();
    m_discards = 0;
    m_inFlight = false;
    ++m_generation;
    if (m_runAbort.isCompleted())
        m_runAbort = AbortSignal();
    const std::uint64_t generation = m_generation;
    // With the defaults the first sample runs 3 s after start and the next 3 s later. tick can
    // stop or restart the monitor before it returns, hence the check before the periodic timer is
    // armed.
    m_timer.start(m_config.gracePeriod, [this, generation] {
        tick();
        if (m_running && m_generation == generation)
            m_timer.startPeriodic(m_config.interval, [this] { tick(); });
    });
}

void TunnelHealthMonitor::stop() {
    m_running = false;
    m_timer.cancel();
    m_misses = 0;
    m_runAbort.complete();
}

QCoro::Task<void> TunnelHealthMonitor::tick() {
    if (!m_running || m_inFlight)
        co_return;
    const LivenessToken alive = m_liveness.token();
    m_inFlight = true;
    const std::uint64_t myGen = m_generation;
    const Millis started = wallClock();

    auto sample = untilAbort(guardedProbe(m_config.probe), m_runAbort);
    auto bounded = withTimeout(m_config.scheduler, std::move(sample), budget());
    const std::optional<std::optional<bool>> answer = co_await std::move(bounded);
    if (!alive)
        co_return;
    const bool ok = answer.has_value() && answer->has_value() && **answer;

    // A stale sample must not clear the flag that a newer run's sample has set.
    if (m_generation == myGen)
        m_inFlight = false;
    const Millis ended = wallClock();
    const Millis took = ended - started;
    qCDebug(lcControl) << "health sample" << (ok ? "ok" : "missed") << "in" << took << "ms";
    if (!m_running || m_generation != myGen)
        co_return;
    const std::optional<Millis> prevEnd = m_lastTickEnd;
    m_lastTickEnd = ended;

    if (ok) {
        m_misses = 0;
        // An unconfirmed success clears the misses but neither refills the discards nor calls
        // onHealthy, which runs at most once per start.
        const bool confirmed = !m_config.healthConfirmed || m_config.healthConfirmed();
        if (confirmed) {
            m_discards = 0;
            if (!m_confirmedOnce) {
                m_confirmedOnce = true;
                if (m_config.onHealthy)
                    m_config.onHealthy();
            }
        }
        co_return;
    }

    const Millis gap = prevEnd ? started - *prevEnd : 0;
    if (sampleSpansASuspension(budget(), suspensionWindow(), gap, took)) {
        if (m_discards < kDiscardBudget) {
            ++m_discards;
            // A discard also breaks the run of misses, so miss, discard, miss does not reach a
            // threshold of two.
            m_misses = 0;
            if (m_config.onDiscarded)
                m_config.onDiscarded(gap, took, m_discards);
            co_return;
        }
        if (m_config.onBelieved)
            m_config.onBelieved(gap, took);
    }
    ++m_misses;
    if (m_misses >= m_config.failureThreshold) {
        // Stopped first, so that onDead may start the monitor again; nothing here touches the
        // object afterwards.
        stop();
        if (m_config.onDead)
            m_config.onDead();
    }
}

} // namespace velk
