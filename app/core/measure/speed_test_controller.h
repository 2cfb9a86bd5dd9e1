#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/measure/speed_test_service.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <memory>

namespace velk {

namespace speed {
Q_NAMESPACE
enum class SpeedPhase { Idle, Ping, Download, Upload, Done };
Q_ENUM_NS(SpeedPhase)
} // namespace speed
using speed::SpeedPhase;

// How long each phase may take before its figure counts as not measured (-1).
struct SpeedTestBudgets {
    Millis ping = 12'000; // per try; a second try follows a failed first
    Millis download = 9'000;
    Millis upload = 8'000;
};

struct SpeedResult {
    int pingMs = -1; // -1: not measured
    double downMbps = 0;
    double upMbps = 0;
    friend bool operator==(const SpeedResult&, const SpeedResult&) = default;
};

// Runs speed tests one at a time and holds the last result: one per process, owned by the
// AppContext, so a result outlives the screen that asked for it. Observers follow
// changed(), emitted at every phase change and every gauge update.
//
// A run that is still going when the controller is destroyed ends its streams and touches
// nothing of the controller afterwards.
class SpeedTestController final : public QObject {
    Q_OBJECT

public:
    using Budgets = SpeedTestBudgets;
    static constexpr int kRecentReadings = 5;
    static constexpr double kRise = 0.4;
    static constexpr double kFall = 0.55;

    explicit SpeedTestController(Scheduler& scheduler, Budgets budgets = {});
    ~SpeedTestController() override;

    // One test with the service (idle -> ping -> download -> upload -> done); nothing while
    // a phase is in progress. A phase over its budget gives -1 for its figure.
    QCoro::Task<void> run(std::shared_ptr<HttpSpeedTestService> service);
    bool isRunning() const;

    SpeedPhase phase() const { return m_phase; }
    // The smoothed live reading and the highest it reached in this run.
    double gaugeMbps() const { return m_gaugeMbps; }
    double peakMbps() const { return m_peakMbps; }
    // The last raw readings, oldest first.
    const QList<double>& recent() const { return m_recent; }
    SpeedResult result() const { return m_result; }
    // A run has completed (also one that failed).
    bool finished() const { return m_finished; }
    // The last run ended in an error.
    bool failed() const { return m_failed; }
    // The last run measured neither download nor upload.
    bool nothingMeasured() const { return m_nothingMeasured; }

    // A live reading: ignored unless a finite number >= 0; the median of the recent
    // readings pulls the gauge up by 0.4 or down by 0.55 of the gap.
    void pushGauge(double reading);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> runPhases(std::shared_ptr<HttpSpeedTestService> service);
    GaugeCallback gauge();
    void enterPhase(SpeedPhase phase, SpeedResult result);
    void finish(bool failed);

    Scheduler& m_scheduler;
    const Budgets m_budgets;
    SpeedPhase m_phase = SpeedPhase::Idle;
    double m_gaugeMbps = 0;
    double m_peakMbps = 0;
    QList<double> m_recent;
    SpeedResult m_result;
    bool m_finished = false;
    bool m_failed = false;
    bool m_nothingMeasured = false;
    std::shared_ptr<HttpSpeedTestService> m_running;
    // Moves on at every phase, so readings of a phase that ran over its budget are dropped.
    quint64 m_gaugeEpoch = 0;
    Liveness m_liveness;
};

} // namespace velk
