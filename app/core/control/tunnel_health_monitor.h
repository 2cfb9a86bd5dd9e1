#pragma once

#include "core/async/completion.h"
#include "core/async/liveness.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

namespace velk {

// Runs the tunnel probe on a fixed cadence while the tunnel is up and turns its answers into
// one verdict: failureThreshold consecutive misses declare the tunnel dead. A sample that
// spans a sleeping desktop or a frozen app measures the pause, not the tunnel, so up to
// kDiscardBudget such failures are discarded before they are believed again.
class TunnelHealthMonitor {
public:
    static constexpr int kDiscardBudget = 5;
    static constexpr Millis kSuspensionSlack = 10'000;

    struct Config {
        Scheduler& scheduler;
        // Asynchronous check; an exception or a sample longer than budget() is a miss.
        std::function<QCoro::Task<bool>()> probe;
        std::function<void()> onDead;
        std::function<void()> onHealthy;
        // Whether a success counts as confirmed; absent means always confirmed.
        std::function<bool()> healthConfirmed;
        Millis interval = 3'000;
        Millis gracePeriod = 3'000;
        int failureThreshold = 2;
        std::function<void(Millis gap, Millis took, int discards)> onDiscarded;
        std::function<void(Millis gap, Millis took)> onBelieved;
        // Absent: the scheduler's wall clock.
        std::function<Millis()> wallClock;
    };

    explicit TunnelHealthMonitor(Config config);
    ~TunnelHealthMonitor();
    TunnelHealthMonitor(const TunnelHealthMonitor&) = delete;
    TunnelHealthMonitor& operator=(const TunnelHealthMonitor&) = delete;

    // Idempotent while running; otherwise a new generation whose first sample comes after
    // the grace period.
    void start();
    void stop();

    bool running() const { return m_running; }
    bool inFlight() const { return m_inFlight; }
    int misses() const { return m_misses; }
    int discards() const { return m_discards; }
    bool confirmedOnce() const { return m_confirmedOnce; }
    // Per-sample time-out and the gap beyond which a sample is taken to span a suspension.
    Millis budget() const;
    Millis suspensionWindow() const;

    static bool sampleSpansASuspension(Millis budget, Millis suspensionWindow, Millis gap,
                                       Millis took);
    static QString discardedLine(Millis gap, Millis took, int discards);
    static QString believedLine(Millis gap, Millis took);

private:
    QCoro::Task<void> tick();
    Millis wallClock() const;

    Config m_config;
    bool m_running = false;
    bool m_inFlight = false;
    int m_misses = 0;
    std::uint64_t m_generation = 0;
    bool m_confirmedOnce = false;
    std::optional<Millis> m_lastTickEnd;
    int m_discards = 0;
    Timer m_timer;
    // Completed by stop(): an in-flight sample stops waiting (its result would be ignored)
    // so that no time-out stays armed behind a stopped monitor.
    AbortSignal m_runAbort;
    Liveness m_liveness;
};

} // namespace velk
