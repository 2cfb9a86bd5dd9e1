/*
 * Drives a TunnelHealthMonitor on virtual time and checks when it samples, what it counts as a
 * miss and when it gives up on a tunnel. The fixture's probe takes scripted samples from the front
 * of a queue, records when each began and lets it use up virtual time or jump the wall clock, so a
 * slow probe and a suspended app can be told apart. The monitor reports back through callbacks
 * that bump counters or store log lines, which the tests read after advancing the scheduler.
 */
#include "core/async/fake_scheduler.h"
#include "core/async/tasks.h"
#include "core/control/tunnel_health_monitor.h"

#include <QCoro/QCoroTask>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velk {
namespace {

// One scripted sample: its answer, how long it takes in virtual time, and how far the wall
// clock jumps while it runs (a suspension).
struct Sample {
    bool ok = true;
    Millis takes = 0;
    Millis wallJump = 0;
};

// The jump comes before the pause, so it falls inside the sample: with takes 0 and wallJump 41,000
// the probe answers without suspending, yet the wall clock says it took 41 s.
QCoro::Task<bool> answerAfter(FakeScheduler& scheduler, Sample sample) {
    if (sample.wallJump != 0)
        scheduler.jumpWallClock(sample.wallJump);
    if (sample.takes > 0) {
        auto pause = sleep(scheduler, sample.takes);
        co_await std::move(pause);
    }
    co_return sample.ok;
}

// Stays suspended until the signal completes, so whoever passes one in must complete it in the end
// for the coroutine to finish.
QCoro::Task<bool> neverAnswers(AbortSignal never) {
    co_await never;
    co_return true;
}

// The co_return after the throw is what makes this a coroutine: the exception is then kept in the
// task and comes out at the co_await, not at the call that created the task.
QCoro::Task<bool> throws() {
    throw std::runtime_error("probe blew up");
    co_return true;
}

class HealthMonitorTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture, so the monitor must go before it does; the tests keep it
    // in a local. With the default argument healthConfirmed is an empty function, and a plain
    // success then counts as healthy.
    std::unique_ptr<TunnelHealthMonitor> makeMonitor(bool withConfirmation = false) {
        return std::make_unique<TunnelHealthMonitor>(TunnelHealthMonitor::Config{
            .scheduler = scheduler,
            .probe = [this]() -> QCoro::Task<bool> {
                probeStarts.push_back(scheduler.now());
                Sample next = script.empty() ? Sample{fallback} : script.front();
                if (!script.empty())
                    script.pop_front();
                return answerAfter(scheduler, next);
            },
            .onDead = [this] { ++dead; },
            .onHealthy = [this] { ++healthy; },
            .healthConfirmed = withConfirmation
                                   ? std::function<bool()>([this] { return confirmed; })
                                   : std::function<bool()>(),
            .interval = 3'000,
            .gracePeriod = 3'000,
            .failureThreshold = 2,
            .onDiscarded =
                [this](Millis gap, Millis took, int discards) {
                    lines.push_back(TunnelHealthMonitor::discardedLine(gap, took, discards));
                },
            .onBelieved =
                [this](Millis gap, Millis took) {
                    lines.push_back(TunnelHealthMonitor::believedLine(gap, took));
                },
            .wallClock = {},
        });
    }

    FakeScheduler scheduler;
    std::deque<Sample> script;
    bool fallback = true;
    bool confirmed = true;
    std::vector<Millis> probeStarts;
    std::vector<QString> lines;
    int dead = 0;
    int healthy = 0;
};

TEST_F(HealthMonitorTest, FirstSampleAfterGraceThenEveryIntervalSkippingTicksWhileInFlight) {
    auto monitor = makeMonitor();
    script = {{true, 0}, {true, 4'000}, {true, 0}};
    monitor->start();
    scheduler.advance(2'999);
    EXPECT_TRUE(probeStarts.empty());
    scheduler.advance(1);
    // 3 s: the first; 6 s: the second, which takes until 10 s, so the tick at 9 s is skipped.
    scheduler.advance(9'000);
    EXPECT_EQ(probeStarts, (std::vector<Millis>{3'000, 6'000, 12'000}));
    EXPECT_EQ(healthy, 1);
}

TEST_F(HealthMonitorTest, TwoConsecutiveMissesDeclareDeadOnceAndStopTheMonitor) {
    auto monitor = makeMonitor();
    fallback = false;
    monitor->start();
    scheduler.advance(60'000);
    EXPECT_EQ(dead, 1);
    EXPECT_EQ(probeStarts.size(), 2u);
    EXPECT_FALSE(monitor->running());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// Samples at 3, 6, 9, 12 and 15 s leave the miss count at 1, 0, 1, 0 and 1, so three failures in
// five samples do not reach the threshold of two.
TEST_F(HealthMonitorTest, ASuccessBetweenMissesClearsThem) {
    auto monitor = makeMonitor();
    script = {{false}, {true}, {false}, {true}, {false}};
    monitor->start();
    scheduler.advance(15'000);
    EXPECT_EQ(probeStarts.size(), 5u);
    EXPECT_EQ(dead, 0);
    EXPECT_EQ(monitor->misses(), 1);
}

TEST_F(HealthMonitorTest, AProbeThatNeverAnswersIsAMissAtItsBudgetAndOneThatThrowsIsAMiss) {
    AbortSignal never;
    int calls = 0;
    TunnelHealthMonitor monitor({
        .scheduler = scheduler,
        .probe = [&]() -> QCoro::Task<bool> {
            ++calls;
            return calls == 1 ? neverAnswers(never) : throws();
        },
        .onDead = [this] { ++dead; },
        .onHealthy = {},
        .healthConfirmed = {},
        .interval = 3'000,
        .gracePeriod = 3'000,
        .failureThreshold = 2,
        .onDiscarded = {},
        .onBelieved = {},
        .wallClock = {},
    });
    EXPECT_EQ(monitor.budget(), 30'000);
    monitor.start();
    // The first sample starts at 3 s, so its 30 s budget ends at 33 s; one millisecond earlier it
    // is still pending and the ticks since 6 s were skipped.
    scheduler.advance(3'000 + 29'999);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(monitor.misses(), 0);
    // At 33 s the first sample runs out of time (a miss) and the tick due at the same instant
    // runs the second, which throws: the second miss.
    scheduler.advance(1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(dead, 1);
    // Lets the suspended first probe run to its end; its late answer of true comes after the
    // monitor has given up.
    never.complete();
}

TEST_F(HealthMonitorTest, SuspensionSpanningFailuresAreDiscardedFiveTimesThenBelieved) {
    auto monitor = makeMonitor();
    // Each sample sees the wall clock jump 41 s: longer than the 30 s budget plus 10 s.
    for (int i = 0; i < 7; ++i)
        script.push_back({false, 0, 41'000});
    monitor->start();
    scheduler.advance(3'000 + 4 * 3'000);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(monitor->discards(), 5);
    EXPECT_EQ(monitor->misses(), 0);
    EXPECT_EQ(lines[0],
              QStringLiteral("probe: verdict discarded — the app was frozen (0ms since the last "
                             "check, probe took 41000ms; 1 of 5 discards spent, and the budget "
                             "refills on a confirmed success or a new tunnel). Nothing was "
                             "measured about the tunnel here."));
    scheduler.advance(3'000);
    ASSERT_EQ(lines.size(), 6u);
    // The gap counts from the end of the previous check. Measured from its start it would include
    // that sample's jump and read 44,000 ms.
    EXPECT_EQ(lines[5], QStringLiteral("probe: the app was frozen (3000ms since the last check, "
                                       "probe took 41000ms) and this failure is being BELIEVED "
                                       "— the 5-discard budget is spent, so the next such "
                                       "sample counts whatever measured it."));
    EXPECT_EQ(monitor->misses(), 1);
    EXPECT_EQ(dead, 0);
    scheduler.advance(3'000);
    EXPECT_EQ(dead, 1);
}

TEST_F(HealthMonitorTest, AGapLongerThanTheSuspensionWindowDiscardsTheFailure) {
    auto monitor = makeMonitor();
    script = {{true}, {false}};
    monitor->start();
    scheduler.advance(3'000);
    // The app was frozen between two samples: the wall clock moved 61 s, virtual time 3 s.
    scheduler.jumpWallClock(58'001);
    // 58,001 ms of jump plus these 3,000 make the 61,001 ms gap. The probe itself answers at once,
    // so the gap alone causes the discard.
    scheduler.advance(3'000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("(61001ms since the last check")));
    EXPECT_EQ(monitor->misses(), 0);
}

TEST_F(HealthMonitorTest, OnlyAConfirmedSuccessRefillsDiscardsAndCallsHealthyOncePerStart) {
    auto monitor = makeMonitor(true);
    confirmed = false;
    script = {{false, 0, 41'000}, {true}, {false}};
    monitor->start();
    scheduler.advance(3'000);
    EXPECT_EQ(monitor->discards(), 1);
    scheduler.advance(3'000);
    // This success was not confirmed, so it neither refills the discards nor reports healthy.
    EXPECT_EQ(monitor->discards(), 1);
    EXPECT_EQ(healthy, 0);
    scheduler.advance(3'000);
    EXPECT_EQ(monitor->misses(), 1);
    confirmed = true;
    scheduler.advance(3'000 * 3);
    EXPECT_EQ(monitor->discards(), 0);
    EXPECT_EQ(monitor->misses(), 0);
    EXPECT_EQ(healthy, 1);
    monitor->stop();
    monitor->start();
    scheduler.advance(3'000);
    EXPECT_EQ(healthy, 2);
}

TEST_F(HealthMonitorTest, StartWhileRunningChangesNothingAndALateResultOfAnOldRunIsIgnored) {
    auto monitor = makeMonitor();
    script = {{false, 2'000}, {false, 0}, {false, 0}};
    monitor->start();
    scheduler.advance(1'000);
    // Had this restarted the grace period, the first sample would start at 4 s and not at 3 s.
    monitor->start();
    scheduler.advance(2'000);
    EXPECT_EQ(probeStarts, (std::vector<Millis>{3'000}));

    // Restarted while the first (failing) sample is in flight: its result does not count.
    monitor->stop();
    monitor->start();
    // The old sample answers at 5 s, in the new run's grace period. Were it counted, it and the
    // failure at 6 s would make two misses and declare the tunnel dead.
    scheduler.advance(2'000);
    EXPECT_EQ(monitor->misses(), 0);
    EXPECT_TRUE(monitor->running());
    scheduler.advance(1'000);
    EXPECT_EQ(probeStarts, (std::vector<Millis>{3'000, 6'000}));
    EXPECT_EQ(monitor->misses(), 1);
    EXPECT_EQ(dead, 0);
}

TEST_F(HealthMonitorTest, DestroyedWithAProbeInFlightThenTimeAdvancesCleanly) {
    auto monitor = makeMonitor();
    script = {{false, 20'000}};
    monitor->start();
    scheduler.advance(4'000);
    EXPECT_TRUE(monitor->inFlight());
    // The probe still has 19 s to sleep when its monitor goes; it wakes at 23 s and must not touch
    // the destroyed object.
    monitor.reset();
    scheduler.advance(120'000);
    EXPECT_EQ(dead, 0);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

} // namespace
} // namespace velk
