#pragma once

// A RemoteConfigService over fakes: virtual time, the fake network, in-memory preferences,
// a real secret protection with a temporary key folder. Documents reach the service the
// way they do in the app, through a fetch.
#include "core/async/fake_scheduler.h"
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/net/fake_network.h"
#include "core/platform/locale_provider.h"
#include "core/platform/package_info.h"
#include "core/platform/preferences_store.h"
#include "core/platform/secret/secret_protection.h"
#include "core/remote_config/remote_config.h"
#include "core/remote_config/remote_config_cache.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace velk::test_support {

inline QJsonObject jsonObject(const char* text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qFatal("bad test JSON: %s", text);
    return doc.object();
}

inline Deployment compiledInDeployment() {
    auto d = Deployment::compiledIn();
    if (!d)
        qFatal("deployment: %s", qPrintable(d.error()));
    return *d;
}

// Runs a task to its end, keeping the result where the test can see it.
template <typename T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

class RemoteConfigFixture : public ::testing::Test {
protected:
    FakeScheduler scheduler;
    FakeNetwork network{scheduler};
    MemoryPreferences preferences;
    QTemporaryDir keyDir;
    SecretProtection protection{keyDir.path().toStdString()};
    FixedLocaleProvider locale{QStringLiteral("en"), {}};
    Deployment deployment = compiledInDeployment();
    PackageInfo package{QStringLiteral("1.4.0"), 0};
    DialFlags dialFlags;
    ConnectLog log{scheduler, dialFlags};
    std::unique_ptr<RemoteConfigService> service = make();
    // The storage the service caches its document in.
    RemoteConfigCache cache{{
        .scheduler = scheduler,
        .preferences = &preferences,
        .protection = &protection,
    }};
    // Requests that apply() made; the attempts of the fetch under test come after them.
    qsizetype requestsOfApplies = 0;

    std::unique_ptr<RemoteConfigService> make() {
        return std::make_unique<RemoteConfigService>(RemoteConfigService::Deps{
            .scheduler = scheduler,
            .network = &network,
            .preferences = &preferences,
            .protection = &protection,
            .locale = &locale,
            .deployment = deployment,
            .package = package,
            .log = log,
        });
    }

    // Another launch over the same preferences.
    void relaunch() { service = make(); }

    QString primaryHost() const { return QUrl(deployment.backendBase()).host(); }

    // One document through a fetch: from the primary when trusted, else from the first
    // mirror once the primary failed. True when the country guard let it through (the
    // guard is the only step of a fetch that logs).
    bool apply(const QJsonObject& document, bool trusted = true) {
        const QByteArray body = QJsonDocument(document).toJson(QJsonDocument::Compact);
        network.setHandler([primary = primaryHost(), body, trusted](const HttpRequest& request) {
            if ((request.url.host() == primary) == trusted)
                return FakeNetwork::Reply::ok(body);
            return FakeNetwork::Reply::fails(NetError::Kind::ConnectFailed);
        });
        const QString logBefore = log.dump();
        std::optional<bool> fetched;
        captureInto(service->fetch(), fetched);
        scheduler.runDue();
        EXPECT_EQ(fetched, std::optional<bool>(true)) << "the document was not delivered";
        requestsOfApplies = network.requests().size();
        return log.dump() == logBefore;
    }
};

} // namespace velk::test_support
