#pragma once

#include "core/async/fake_scheduler.h"

#include <QCoro/QCoroTask>
#include <optional>

namespace velk::measure_test {

// Keeps a task's result where the test can read it once virtual time has run.
template <typename T>
QCoro::Task<void> into(QCoro::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// Runs the task in virtual time until it ends (or `limit` ms pass) and answers its result
// with the virtual time it took.
template <typename T>
std::pair<std::optional<T>, Millis> runFor(FakeScheduler& scheduler, QCoro::Task<T> task,
                                           Millis limit = 120'000) {
    std::optional<T> out;
    const Millis start = scheduler.now();
    auto waiting = into(std::move(task), out);
    while (!out && scheduler.now() - start < limit) {
        const Millis next = scheduler.nextDue();
        if (next < 0)
            break;
        scheduler.advance(std::max<Millis>(next - scheduler.now(), 0));
    }
    return {std::move(out), scheduler.now() - start};
}

} // namespace velk::measure_test
