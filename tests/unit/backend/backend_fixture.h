/*
 * Gives test classes one wired set of fakes and the means to drive a coroutine from plain test
 * code: a task is started, its result is carried out into a local, and moving the fake clock makes
 * it go on. Network, log and test share one scheduler, so a delayed reply comes only when the test
 * moves that clock.
 */
#pragma once

// The backend clients over fakes: virtual time, the fake network, fixed endpoints,
// in-memory preferences and a real secret protection with a temporary key folder.
#include "core/async/fake_scheduler.h"
#include "core/async/random.h"
#include "core/backend/backend_endpoints.h"
#include "core/backend/user_api.h"
#include "core/log/connect_log.h"
#include "core/net/fake_network.h"
#include "core/platform/preferences_store.h"
#include "core/platform/secret/secret_protection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

namespace velk::test_support {

inline QJsonObject jsonOf(const QByteArray& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    EXPECT_TRUE(doc.isObject()) << text.toStdString();
    // A text that is not an object fails the test without ending it; the result is then an empty
    // object.
    return doc.object();
}

inline QJsonObject jsonOf(const char* text) {
    return jsonOf(QByteArray(text));
}

template <typename T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, std::optional<T>& out) {
    // emplace builds the result in place, so T needs no default constructor or assignment; out
    // stays empty while the task waits.
    out.emplace(co_await std::move(task));
}

inline QCoro::Task<void> markDone(QCoro::Task<void> task, bool& done) {
    co_await std::move(task);
    done = true;
}

class BackendFixture : public ::testing::Test {
protected:
    static constexpr const char* kPrimary = "https://api.velkvpn.test";
    static constexpr const char* kMirror1 = "http://203.0.113.10:8080";
    static constexpr const char* kMirror2 = "http://203.0.113.20:8080";
    static constexpr const char* kMirror3 = "http://203.0.113.30:8080";

    // Declared first: network and log are built from it, and members are destroyed in reverse
    // order, so it outlives them.
    FakeScheduler scheduler;
    FakeNetwork network{scheduler};
    FixedBackendEndpoints endpoints = [] {
        FixedBackendEndpoints e;
        e.primary = QString::fromLatin1(kPrimary);
        e.mirrors = {QString::fromLatin1(kMirror1), QString::fromLatin1(kMirror2),
                     QString::fromLatin1(kMirror3)};
        e.country = QStringLiteral("ir");
        return e;
    }();
    UserApi api{network, QString::fromLatin1(kPrimary)};
    DialFlags dialFlags;
    ConnectLog log{scheduler, dialFlags};

    static QUrl url(const char* base, const char* path) {
        return QUrl(QString::fromLatin1(base) + QString::fromLatin1(path));
    }

    // Runs virtual time until the task has ended (or nothing is left to run).
    template <typename T>
    std::optional<T> run(QCoro::Task<T> task) {
        std::optional<T> out;
        auto capture = captureInto(std::move(task), out);
        // Two virtual minutes pass even when the task ends sooner, on the wall clock too, so later
        // checks of the time must count them.
        scheduler.advance(120'000);
        EXPECT_TRUE(out.has_value()) << "the call is still waiting";
        return out;
    }

    QStringList requestedUrls() const {
        QStringList urls;
        for (const auto& r : network.requests())
            urls << r.request.url.toString();
        return urls;
    }

    QString logText() const { return log.dump(); }
};

} // namespace velk::test_support
