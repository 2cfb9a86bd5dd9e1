/*
 * Drives selection code by hand on virtual time. launch() assembles the context, keeps raw
 * pointers to the scheduler and network it hands over, and builds a Selection whose seams read and
 * write plain members of the fixture. A test sets those members, serves a document with apply(),
 * starts coroutines through captureInto() or run(), and moves the clock for them to finish. The
 * seams and the network handler look at the members when called, so a change counts from the next
 * call. A context replaced by a later launch() is parked in retired and drained in TearDown().
 */
#pragma once

// Endpoint selection over a real AppContext built from fakes: virtual time, the fake network
// (configuration documents arrive through a real fetch), in-memory preferences shared by
// successive launches, and recording stand-ins for the seams other parts own.
#include "core/app_context.h"
#include "core/async/fake_scheduler.h"
#include "core/model/server_model.h"
#include "core/net/fake_network.h"
#include "core/platform/locale_provider.h"
#include "core/selection/selection.h"
#include "core/settings/settings_store.h"
#include "shared_preferences.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace velk::test_support {

// Starts a task without waiting for it: QCoro tasks run eagerly, so the returned handle can be
// dropped. out is held by reference and has to outlive the wait; it stays empty until the task
// finishes, which is how callers tell pending from done.
template <typename T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// A share link of a server: Reality over TCP with the given host.
inline QString realityLink(const QString& host, const QString& name = QStringLiteral("n")) {
    return QStringLiteral(
               "vless://11111111-2222-4333-8444-555555555555@%1:8443?encryption=none&"
               "flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&"
               "pbk=Xk3vYqL8mN2pR7sT1uW4zA6bC9dE0fG5hJ2kM8nP3qQ&sid=6ba85179&type=tcp#%2")
        .arg(host, name);
}

// The path is percent-encoded, so the link contains "%2", which QString::arg() would take for a
// placeholder if the link were already part of the template.
inline const QString kCdnLink = QStringLiteral(
    "vless://11111111-2222-4333-8444-555555555555@origin.velkvpn-cdn.com:443?encryption=none&"
    "security=tls&sni=origin.velkvpn-cdn.com&fp=chrome&type=ws&host=origin.velkvpn-cdn.com&"
    "path=%2Fvelk#cdn");

// Differs from the UUID inside the links above, so a test can tell which of the two a built link
// carries.
inline const QString kDeviceUuid = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

class SelectionFixture : public ::testing::Test {
public:
    // Declared before ctx and retired, so it is destroyed after the contexts that use it.
    MemoryPreferences store;
    // Borrowed: the context owns the object, and launch() points this at the new one.
    FakeScheduler* scheduler = nullptr;
    FakeNetwork* network = nullptr;
    std::unique_ptr<AppContext> ctx;
    // Declared after ctx and so destroyed before it. Tests may reset it early while the context
    // lives on.
    std::unique_ptr<Selection> sel;

    // What the seams saw, and what they answer.
    QString networkDigest = QStringLiteral("wlan0 192.168.1.20/24 gw 192.168.1.1");
    QStringList reports; // kind "|" payload
    int flushes = 0;
    QString exitIp;
    QStringList reconnects;
    // Runs inside the reconnect seam after the cause has been recorded; left unset, nothing more
    // happens.
    std::function<void()> onReconnect;
    bool connected = false;
    bool intent = true; // the user wants a tunnel
    bool fleetSynced = false;
    QString configBody = QStringLiteral("{}");
    bool configReachable = true;

    void SetUp() override { launch(); }
    void TearDown() override {
        // Detached work (background fetches, races) runs out before the process goes.
        retire();
        for (auto& [oldSel, oldCtx, oldScheduler] : retired) {
            // One virtual hour, run while both objects still exist. The selection then goes before
            // the context whose parts it was given.
            oldScheduler->advance(3'600'000);
            oldSel.reset();
            oldCtx.reset();
        }
    }

    // An earlier launch, kept until the end so its detached work can run out.
    std::vector<std::tuple<std::unique_ptr<Selection>, std::unique_ptr<AppContext>, FakeScheduler*>>
        retired;
    void retire() {
        // The move leaves ctx null, so a second call does nothing. sel may already be null if a
        // test destroyed it.
        if (ctx)
            retired.emplace_back(std::move(sel), std::move(ctx), scheduler);
    }

    // A new process over the same preferences; the wall clock carries on from the last one.
    void launch(Millis wallClock = 1'767'225'600'000) {
        // Has to come first: it pairs the old context with the scheduler pointer that is
        // overwritten below.
        retire();
        AppContext::Parts parts;
        auto fakeScheduler = std::make_unique<FakeScheduler>(wallClock);
        scheduler = fakeScheduler.get();
        parts.scheduler = std::move(fakeScheduler);
        // Fixed seeds make the random choices the same on each run.
        parts.secureRandom = std::make_unique<SeededRandom>(1);
        parts.seededRandom = std::make_unique<SeededRandom>(2);
        parts.preferences = std::make_unique<SharedPreferences>(store);
        parts.locale =
            std::make_unique<FixedLocaleProvider>(QStringLiteral("en_US"), QStringList{});
        auto deployment = Deployment::compiledIn();
        EXPECT_TRUE(deployment);
        parts.deployment = std::move(*deployment);
        parts.package = PackageInfo::current();
        auto fakeNetwork = std::make_unique<FakeNetwork>(*scheduler);
        network = fakeNetwork.get();
        parts.network = std::move(fakeNetwork);
        ctx = std::make_unique<AppContext>(std::move(parts));
        network->setHandler([this](const HttpRequest& request) {
            if (configReachable && request.url.path() == QLatin1String("/v1/config"))
                return FakeNetwork::Reply::ok(configBody.toUtf8());
            return FakeNetwork::Reply::fails(NetError::Kind::ConnectFailed);
        });
        sel = std::make_unique<Selection>(deps(), seams());
    }

    SelectionDeps deps() {
        // Refers to the context object and not to the ctx pointer, so the settings lambda still
        // reaches its own context after retire() has moved the pointer away.
        AppContext& c = *ctx;
        return SelectionDeps{
            .scheduler = c.scheduler(),
            .seededRandom = c.seededRandom(),
            .preferences = c.preferences(),
            .deployment = c.deployment(),
            .log = c.connectLog(),
            .remoteConfig = c.remoteConfig(),
            .deviceSession = c.deviceSession(),
            .dialRecord = c.dialRecord(),
            .bench = c.bench(),
            .transportMemory = c.transportMemory(),
            .chain = c.chain(),
            .entryRotator = c.entryRotator(),
            .portTier = c.portTier(),
            .probe = c.probe(),
            .engineEvidence = c.engineEvidence(),
            .routeNotes = c.routeNotes(),
            .groupTrace = c.groupTrace(),
            .network = &c.network(),
            .settings = [&c] { return c.settingsOrNull(); },
        };
    }

    // The lambdas capture the fixture, so a retired selection that is still draining writes to the
    // same lists as the current one.
    SelectionSeams seams() {
        SelectionSeams s;
        s.networkDigest = [this] {
            return networkDigest;
        };
        s.queueBlockReport = [this](const QString& kind, const QString& payload) {
            reports << kind + QLatin1Char('|') + payload;
        };
        s.flushBlockReports = [this] {
            ++flushes;
        };
        s.fetchExitIp = [this]() -> QCoro::Task<QString> {
            return exitIpTask(exitIp);
        };
        s.reconnect = [this](const QString& cause) -> QCoro::Task<void> {
            reconnects << cause;
            if (onReconnect)
                onReconnect();
            return noop();
        };
        s.connected = [this] {
            return connected;
        };
        s.wantsTunnel = [this] {
            return intent;
        };
        return s;
    }

    // Takes the address by value, so the coroutine frame has its own copy and depends on neither
    // the lambda nor the fixture.
    static QCoro::Task<QString> exitIpTask(QString ip) { co_return ip; }
    static QCoro::Task<void> noop() { co_return; }

    // The document the backend serves from now on, applied at once through a fetch.
    void apply(const QString& json) {
        configBody = json;
        std::optional<bool> fetched;
        captureInto(ctx->remoteConfig().fetch(), fetched);
        scheduler->runDue();
        // An empty optional means the fetch is still waiting. A fatal assertion leaves apply() but
        // not the calling test, which carries on.
        ASSERT_EQ(fetched, std::optional<bool>(true)) << json.toStdString();
    }

    // Sets the identity alone; mint time and the set of ready transports stay as they were.
    void withCredential(const QString& uuid = kDeviceUuid) {
        ctx->deviceSession().deviceUuid = uuid;
        ctx->deviceSession().deviceIdCache = QStringLiteral("device-1");
    }

    template <typename T>
    std::optional<T> run(QCoro::Task<T> task, Millis budget = 60'000) {
        std::optional<T> out;
        captureInto(std::move(task), out);
        // The budget is virtual time. A task still pending afterwards is reported as a failure and
        // gives an empty optional, so callers need a fallback or must accept a throw from value().
        scheduler->advance(budget);
        EXPECT_TRUE(out.has_value()) << "still waiting";
        return out;
    }

    // One dial; the connect log lines it wrote.
    QString resolve(const QString& id) {
        // The line count before the dial marks where its own log lines begin.
        const qsizetype before = logLines().size();
        lastLink = run(sel->resolution().resolveLink(id)).value_or(QString());
        return logLines().mid(before).join(QLatin1Char('\n'));
    }
    QString lastLink;

    QStringList logLines() const {
        QStringList lines = ctx->connectLog().dump().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines;
    }
    QString logText() const { return ctx->connectLog().dump(); }

    // A reference into the live record, so tests can plant values as well as read them.
    DialRecord::Dial& dial() { return ctx->dialRecord().current; }
};

} // namespace velk::test_support
