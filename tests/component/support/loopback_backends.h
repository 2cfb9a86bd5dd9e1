#pragma once

// What the loopback tests of the backend side share: a fake backend trio behind a test
// deployment, and a way to run a task on the real event loop.
#include "core/deployment/deployment.h"
#include "fake_backend.h"
#include "test_ca.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <optional>
#include <string>

namespace velk::test_support {

// Awaits the task, keeps its result and ends the loop that waits for it.
template <typename T>
QCoro::Task<void> finishInto(QCoro::Task<T> task, std::optional<T>& out, QEventLoop& loop) {
    out.emplace(co_await std::move(task));
    loop.quit();
}

// Runs the event loop until the task ends; a guard timer ends a stuck test.
template <typename T>
std::optional<T> runToEnd(QCoro::Task<T> task, int limitMs = 20000) {
    std::optional<T> out;
    QEventLoop loop;
    auto waiting = finishInto(std::move(task), out, loop);
    if (!out) {
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return out;
}

// The primary over HTTPS with a certificate of the test CA, and two plain-HTTP mirrors on
// public entry addresses of "hk-1" and "mr-1". The deployment maps all three to their
// loopback ports and trusts the test CA.
class LoopbackBackends {
public:
    static inline const std::string kApiHost = "api.velkvpn.test";
    static inline const QString kMirror1 = QStringLiteral("45.1.1.1");
    static inline const QString kMirror2 = QStringLiteral("45.1.1.2");

    explicit LoopbackBackends(const TestCa& ca);

    // Starts the three servers and builds the deployment; an error text on failure.
    std::optional<std::string> start();
    const Deployment& deployment() const { return *m_deployment; }

    FakeBackend primary;
    FakeBackend mirror1;
    FakeBackend mirror2;

private:
    const TestCa& m_ca;
    std::optional<Deployment> m_deployment;
};

} // namespace velk::test_support
