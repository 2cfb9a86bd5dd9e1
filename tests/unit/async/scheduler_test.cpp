/*
 * Exercises timers and the coroutine helpers built on them, mostly in virtual time: a test starts
 * a coroutine, which runs at once up to its first wait, then moves the clock by hand and looks at
 * what has happened. The helpers race a task against a timeout or an abort signal, and a task that
 * loses is left to run on. Coroutines report through references into the test's locals, so those
 * must outlive the waits. The last tests destroy schedulers with waits pending and use the real
 * event loop.
 */
#include "core/async/fake_scheduler.h"
#include "core/async/qt_scheduler.h"
#include "core/async/tasks.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace velk {
namespace {

QCoro::Task<int> sleepyChain(Scheduler& scheduler, std::vector<Millis>& wakes) {
    co_await sleep(scheduler, 30'000);
    wakes.push_back(scheduler.now());
    co_await sleep(scheduler, 1'800'000);
    wakes.push_back(scheduler.now());
    co_return 7;
}

TEST(FakeScheduler, CoroutineChainWakesAtExactlyItsSleeps) {
    FakeScheduler scheduler;
    std::vector<Millis> wakes;
    std::optional<int> result;
    auto task = sleepyChain(scheduler, wakes).then([&](int v) { result = v; });

    // One millisecond short of the 30'000 due time nothing may wake. The second sleep counts from
    // the first wake, so it ends at 30'000 + 1'800'000 = 1'830'000.
    scheduler.advance(29'999);
    EXPECT_TRUE(wakes.empty());
    scheduler.advance(1);
    EXPECT_EQ(wakes, (std::vector<Millis>{30'000}));
    scheduler.advance(1'799'999);
    EXPECT_FALSE(result);
    scheduler.advance(1);
    EXPECT_EQ(wakes, (std::vector<Millis>{30'000, 1'830'000}));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST(FakeScheduler, OrdersByDueTimeThenArmingOrderIncludingTimersArmedInCallbacks) {
    FakeScheduler scheduler;
    std::vector<std::string> fired;
    scheduler.schedule(20, [&] { fired.push_back("b@" + std::to_string(scheduler.now())); });
    scheduler.schedule(10, [&] {
        fired.push_back("a@" + std::to_string(scheduler.now()));
        // Due at the same instant as "b", armed later: runs after it, in the same advance.
        scheduler.schedule(10, [&] { fired.push_back("c@" + std::to_string(scheduler.now())); });
        scheduler.schedule(0, [&] { fired.push_back("now@" + std::to_string(scheduler.now())); });
    });
    scheduler.schedule(20, [&] { fired.push_back("b2@" + std::to_string(scheduler.now())); });

    // A callback sees its own due time as now, not the 25 being advanced to. The zero delay armed
    // at 10 is due at 10, so it runs before b at 20; b2 was armed before a ran and so precedes c.
    scheduler.advance(25);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@10", "now@10", "b@20", "b2@20", "c@20"}));
    EXPECT_EQ(scheduler.now(), 25);
}

TEST(FakeScheduler, CancelledTimersNeverFireAndPeriodicTimersRepeat) {
    FakeScheduler scheduler;
    int oneShot = 0;
    std::vector<Millis> ticks;
    const auto id = scheduler.schedule(5, [&] { ++oneShot; });
    Scheduler::TimerId periodic = 0;
    periodic = scheduler.scheduleEvery(100, [&] {
        ticks.push_back(scheduler.now());
        if (ticks.size() == 3)
            scheduler.cancel(periodic); // a periodic timer may cancel itself
    });
    scheduler.cancel(id);
    EXPECT_FALSE(scheduler.isActive(id));

    // 1000 ms would hold ten ticks of 100; the cancel in the third stops them at 300.
    scheduler.advance(1000);
    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(ticks, (std::vector<Millis>{100, 200, 300}));
    EXPECT_EQ(scheduler.pendingTimers(), 0u);

    {
        Timer owned(scheduler);
        owned.start(10, [&] { ++oneShot; });
        EXPECT_TRUE(owned.isActive());
    } // destroyed: cancelled
    scheduler.advance(100);
    EXPECT_EQ(oneShot, 0);
}

TEST(FakeScheduler, WallClockMovesWithoutFiringTimers) {
    // The argument is the starting wall time, while now() starts at 0. A jump adds to the wall
    // clock alone (1'000'000 + 3'600'000 = 4'600'000), but advance moves both, giving 4'601'000 a
    // second later.
    FakeScheduler scheduler(1'000'000);
    int fired = 0;
    scheduler.schedule(1000, [&] { ++fired; });
    scheduler.jumpWallClock(3'600'000);
    EXPECT_EQ(scheduler.wallNow(), 4'600'000);
    EXPECT_EQ(scheduler.now(), 0);
    EXPECT_EQ(fired, 0);
    scheduler.advance(1000);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(scheduler.wallNow(), 4'601'000);
    scheduler.setWallClock(5);
    EXPECT_EQ(scheduler.wallNow(), 5);
}

QCoro::Task<int> slowValue(Scheduler& scheduler, Millis ms, int value, bool& finished) {
    co_await sleep(scheduler, ms);
    finished = true;
    co_return value;
}

QCoro::Task<void> timedWait(Scheduler& scheduler, bool& innerFinished, std::optional<int>& out,
                            bool& returned) {
    // The value needs 5000 ms and the limit is 2000, so the wait gives nullopt while slowValue has
    // 3000 ms left.
    out = co_await withTimeout(scheduler, slowValue(scheduler, 5000, 42, innerFinished), 2000);
    returned = true;
}

TEST(Tasks, WithTimeoutStopsWaitingButTheInnerTaskCompletesLater) {
    FakeScheduler scheduler;
    bool innerFinished = false;
    bool returned = false;
    // Starts with a value so that the nullopt below can only come from the timeout.
    std::optional<int> out = 1;
    timedWait(scheduler, innerFinished, out, returned);

    scheduler.advance(2000);
    EXPECT_TRUE(returned);
    EXPECT_EQ(out, std::nullopt);
    EXPECT_FALSE(innerFinished);
    scheduler.advance(3000);
    EXPECT_TRUE(innerFinished); // detached, not cancelled
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST(Tasks, WithTimeoutPassesAFastResultAndDisarmsItsTimer) {
    FakeScheduler scheduler;
    bool finished = false;
    std::optional<int> out;
    auto task = withTimeout(scheduler, slowValue(scheduler, 10, 5, finished), 2000)
                    .then([&](std::optional<int> v) { out = v; });
    // At 10 ms the result beats the limit; a timeout timer left armed would still count as
    // pending.
    scheduler.advance(10);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);

    bool voidDone = false;
    // A task without a value answers with a bool: true when it ended in time, false when the limit
    // came first.
    std::optional<bool> inTime;
    // The state comes in as parameters rather than captures: a coroutine frame keeps its
    // parameters, but captures stay in the lambda object and would be gone with it.
    auto voidTask = [](Scheduler& s, bool& done) -> QCoro::Task<void> {
        co_await sleep(s, 50);
        done = true;
    };
    auto waited = withTimeout(scheduler, voidTask(scheduler, voidDone), 20).then([&](bool ok) {
        inTime = ok;
    });
    scheduler.advance(20);
    EXPECT_EQ(inTime, false);
    scheduler.advance(30);
    EXPECT_TRUE(voidDone);
}

TEST(Tasks, UntilAbortReturnsAtOnceWhenTheSignalCompletes) {
    FakeScheduler scheduler;
    AbortSignal abort;
    bool finished = false;
    // The outer optional tells whether the race has answered, the inner one whether it answered
    // with a value; an abort gives a filled outer and an empty inner one.
    std::optional<std::optional<int>> out;
    auto task = untilAbort(slowValue(scheduler, 20'000, 3, finished), abort)
                    .then([&](std::optional<int> v) { out = v; });
    scheduler.advance(100);
    EXPECT_FALSE(out);
    abort.complete();
    ASSERT_TRUE(out); // no time had to pass
    EXPECT_EQ(*out, std::nullopt);
    // The losing task was due at 20'000; the clock now reaches 20'100, so it has run to its end.
    scheduler.advance(20'000);
    EXPECT_TRUE(finished);

    // An already completed signal answers before the task has a chance.
    std::optional<std::optional<int>> early;
    bool finished2 = false;
    auto task2 =
        untilAbort(slowValue(scheduler, 10, 4, finished2), abort).then([&](std::optional<int> v) {
            early = v;
        });
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, std::nullopt);
    scheduler.advance(10);

    // Without an abort the result passes through.
    AbortSignal quiet;
    std::optional<std::optional<int>> passed;
    bool finished3 = false;
    auto task3 =
        untilAbort(slowValue(scheduler, 10, 9, finished3), quiet).then([&](std::optional<int> v) {
            passed = v;
        });
    scheduler.advance(10);
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, 9);
}

QCoro::Task<std::shared_ptr<int>> passLater(Scheduler& scheduler, std::shared_ptr<int> value) {
    co_await sleep(scheduler, 10);
    co_return value;
}

// The controller races every stop and dial against one long-lived signal: a race that ended
// leaves nothing behind on it, neither a listener nor the result that listener would hold.
TEST(Tasks, UntilAbortLeavesNothingOnALongLivedSignal) {
    FakeScheduler scheduler;
    AbortSignal abort;
    auto payload = std::make_shared<int>(5);
    int answered = 0;
    for (int i = 0; i < 50; ++i) {
        auto task = untilAbort(passLater(scheduler, payload), abort)
                        .then([&](std::optional<std::shared_ptr<int>> v) { answered += bool(v); });
        scheduler.advance(10);
    }
    EXPECT_EQ(answered, 50);
    // Only the test's own pointer is left: a frame, a stored result or a listener that stayed
    // behind in one of the 50 rounds would raise the count.
    EXPECT_EQ(payload.use_count(), 1);
    EXPECT_EQ(abort.listenerCount(), 0u);

    // The same for tasks without a value, and a race still running keeps exactly its one.
    for (int i = 0; i < 50; ++i) {
        auto task = untilAbort(sleep(scheduler, 10), abort);
        scheduler.advance(10);
    }
    EXPECT_EQ(abort.listenerCount(), 0u);
    std::optional<bool> finished;
    auto running = untilAbort(sleep(scheduler, 10), abort).then([&](bool f) { finished = f; });
    EXPECT_EQ(abort.listenerCount(), 1u);
    // The abort comes before the 10 ms have passed, so the race answers false, and its one
    // listener is dropped in the same call.
    abort.complete();
    EXPECT_EQ(finished, false);
    EXPECT_EQ(abort.listenerCount(), 0u);
    scheduler.advance(10);
}

TEST(Tasks, CompletionFirstCompleterWinsAndWakesEveryWaiter) {
    Completion<int> done;
    std::vector<int> seen;
    // Completion is passed by value, yet completing done wakes both waiters: copies share one
    // state.
    auto waiter = [](Completion<int> c, std::vector<int>& out) -> QCoro::Task<void> {
        out.push_back(co_await c);
    };
    auto a = waiter(done, seen);
    auto b = waiter(done, seen);
    const auto listener = done.onComplete([&](const int& v) { seen.push_back(v * 10); });
    auto removed = done.onComplete([&](const int&) { seen.push_back(-1); });
    removed.reset();
    // The two waiting coroutines are not counted as listeners.
    EXPECT_EQ(done.listenerCount(), 1u);
    EXPECT_TRUE(done.complete(4));
    EXPECT_FALSE(done.complete(5));
    // The callback's 4 * 10 comes first although the coroutines were waiting before it was added;
    // the refused 5 leaves no trace.
    EXPECT_EQ(seen, (std::vector<int>{40, 4, 4}));
}

QCoro::Task<void> holdAcrossSleep(Scheduler& scheduler, std::shared_ptr<int> held) {
    co_await sleep(scheduler, 60'000);
    ++*held;
}

// This coroutine and the next each own one reference, and their inner task another. The amounts
// added differ, so a nonzero total would show which continuation ran: 1, 10 or 100, 1000 or 10000.
QCoro::Task<void> holdAcrossTimeout(Scheduler& scheduler, std::shared_ptr<int> held) {
    const bool inTime = co_await withTimeout(scheduler, holdAcrossSleep(scheduler, held), 30'000);
    *held += inTime ? 10 : 100;
}

QCoro::Task<void> holdAcrossAbort(Scheduler& scheduler, AbortSignal abort,
                                  std::shared_ptr<int> held) {
    const bool finished = co_await untilAbort(holdAcrossSleep(scheduler, held), abort);
    *held += finished ? 1000 : 10000;
}

// Coroutines still waiting on a scheduler's timers when it goes (the client quitting while
// connected) end with it: their frames are freed and none of their code after the wait runs.
template <typename S>
void expectPendingWaitsEndWithTheScheduler() {
    auto held = std::make_shared<int>(0);
    AbortSignal abort;
    auto scheduler = std::make_unique<S>();
    holdAcrossSleep(*scheduler, held);
    holdAcrossTimeout(*scheduler, held);
    holdAcrossAbort(*scheduler, abort, held);
    // One for the test, one for the plain sleeper, two each for the timeout and abort waiters with
    // their inner sleepers: 1 + 1 + 2 + 2. The returned tasks were dropped, and the frames live on
    // all the same.
    EXPECT_EQ(held.use_count(), 6);

    // Back to one reference means that each frame was destroyed, including the outer ones, which
    // wait on a race and not directly on a sleep.
    scheduler.reset();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
    abort.complete(); // nothing is left to wake
    EXPECT_EQ(*held, 0);
}

TEST(FakeScheduler, PendingWaitsEndWithTheScheduler) {
    expectPendingWaitsEndWithTheScheduler<FakeScheduler>();
}

TEST(QtScheduler, PendingWaitsEndWithTheScheduler) {
    expectPendingWaitsEndWithTheScheduler<QtScheduler>();
}

// The production scheduler on the real event loop. Only order is observed, never time: every
// delay is zero (or below), so nothing waits on the clock.
TEST(QtScheduler, RunsTimersOnTheEventLoopInArmingOrderAndResumesCoroutines) {
    QtScheduler scheduler;
    std::vector<std::string> order;
    const Millis start = scheduler.now();
    scheduler.schedule(0, [&] {
        order.push_back("a");
        scheduler.schedule(0, [&] { order.push_back("armed by a"); });
    });
    const auto cancelled = scheduler.schedule(0, [&] { order.push_back("cancelled"); });
    scheduler.schedule(-5, [&] { order.push_back("b"); }); // below zero counts as zero
    scheduler.cancel(cancelled);
    EXPECT_FALSE(scheduler.isActive(cancelled));
    int ticks = 0;
    Scheduler::TimerId periodic = 0;
    periodic = scheduler.scheduleEvery(0, [&] {
        if (++ticks == 3)
            scheduler.cancel(periodic); // a periodic timer may cancel itself
    });
    EXPECT_TRUE(scheduler.isActive(periodic));

    auto chain = [](Scheduler& s, std::vector<std::string>& out) -> QCoro::Task<int> {
        co_await sleep(s, 0);
        out.push_back("slept");
        co_await sleep(s, 0);
        co_return 7;
    };
    EXPECT_EQ(QCoro::waitFor(chain(scheduler, order)), 7);
    // Four entries are due: a, b, slept and the one armed by a. While either condition holds a
    // timer is still outstanding, so blocking for more events cannot wait for nothing.
    while (scheduler.isActive(periodic) || order.size() < 4)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    ASSERT_EQ(order.size(), 4u);
    // Only a and b have fixed places; slept and the timer armed by a may come in either order, so
    // they are counted. With four entries accounted for, the cancelled timer cannot have run.
    EXPECT_EQ(order[0], "a");
    EXPECT_EQ(order[1], "b");
    EXPECT_EQ(std::count(order.begin(), order.end(), "slept"), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "armed by a"), 1);
    EXPECT_EQ(ticks, 3);
    EXPECT_GE(scheduler.now(), start);
    EXPECT_GT(scheduler.wallNow(), 1'577'836'800'000); // after 2020: the real wall clock
}

} // namespace
} // namespace velk
