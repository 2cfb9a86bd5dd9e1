/*
 * Puts the evidence objects on top of a whole app context whose clock, network and outside answers
 * are controlled by the test. AppRun creates one virtual clock, gives it to the context and shares
 * it with the fakes, so a delayed answer arrives only when the test advances that clock. A test
 * sets a fake's public fields before acting and reads its counters or recorded calls afterwards.
 * Construction order matters: the context comes first, then the fakes that need its clock, then
 * the report queue, and last the log learner, which is handed the queue.
 */
#pragma once

// The evidence side over fakes, in virtual time: a real AppContext (its state objects, its
// remote configuration fed through the fake network) with the engine's log, the network
// key, the report operations, the selection operations and the interface list faked.
#include "core/app_context.h"
#include "core/async/fake_scheduler.h"
#include "core/async/random.h"
#include "core/async/tasks.h"
#include "core/evidence/block_report_queue.h"
#include "core/evidence/engine_log_learning.h"
#include "core/evidence/evidence_seams.h"
#include "core/evidence/network_monitor.h"
#include "core/net/fake_network.h"
#include "core/platform/locale_provider.h"
#include "shared_preferences.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <memory>

// Failures show texts as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace velk::test_support {

inline QJsonObject jsonObject(const char* text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    // Fatal on purpose: QJsonDocument::object() gives an empty object for an array or unparsable
    // text, so a typo would otherwise run the test against no data at all.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qFatal("bad test JSON: %s", text);
    return doc.object();
}

class FakeEngineLog final : public EngineLogSource {
public:
    explicit FakeEngineLog(Scheduler& scheduler)
        : m_scheduler(scheduler) {}
    // Starts as std::nullopt, so unless a test sets it a fetch yields no text, which is distinct
    // from an empty text.
    std::optional<QString> ring;
    Millis delay = 0;
    int calls = 0;

    QCoro::Task<std::optional<QString>> fetchTunnelLogs() override {
        ++calls;
        // Copied before the wait, so changing `ring` while a delayed fetch is pending affects the
        // next fetch and not this one.
        const std::optional<QString> answer = ring;
        if (delay > 0)
            co_await sleep(m_scheduler, delay);
        co_return answer;
    }

private:
    Scheduler& m_scheduler;
};

class FakeSelectionMemory final : public SelectionMemory {
public:
    int benchPersists = 0;
    int benchVoids = 0;
    int transportPersists = 0;
    void persistEndpointBench() override { ++benchPersists; }
    void endpointBenchVoided() override { ++benchVoids; }
    void persistTransportMemory() override { ++transportPersists; }
};

// Answers `key`, or the next of `script` while it lasts.
class FakeNetworkKey final : public NetworkKeySource {
public:
    QString key = QStringLiteral("net-a");
    QStringList script;
    int reads = 0;
    QCoro::Task<QString> benchNetworkKey() override {
        ++reads;
        co_return script.isEmpty() ? key : script.takeFirst();
    }
};

// The report operations: records every call and answers after `delay` with `accept`.
class FakeSender final : public BlockReportSender {
public:
    explicit FakeSender(Scheduler& scheduler)
        : m_scheduler(scheduler) {}
    QStringList calls; // "op(arg,arg,...)"
    Millis delay = 0;
    // Receives the same string that is stored in `calls`, so a test can refuse by operation or by
    // argument.
    std::function<bool(const QString& call)> accept = [](const QString&) {
        return true;
    };

    QCoro::Task<bool> reportDeadEntryIp(QString address, QString deviceId) override {
        co_return co_await answer(QStringLiteral("ip(%1,%2)").arg(address, deviceId));
    }
    QCoro::Task<bool> reportDeadFront(QString hostName, QString deviceId) override {
        co_return co_await answer(QStringLiteral("front(%1,%2)").arg(hostName, deviceId));
    }
    QCoro::Task<bool> reportTransport(QString transport, QString deviceId, QString address, bool ok,
                                      QString serverId, int kbps) override {
        co_return co_await answer(QStringLiteral("transport(%1,%2,%3,%4,%5,%6)")
                                      .arg(transport, deviceId, address,
                                           ok ? QStringLiteral("ok") : QStringLiteral("failed"),
                                           serverId, QString::number(kbps)));
    }

private:
    // `call` is taken by value because it is read again after the wait, when a caller's temporary
    // would be gone.
    QCoro::Task<bool> answer(QString call) {
        // Recorded before the wait, so a pending report can already be seen. The verdict is asked
        // for after it, so `accept` may still be replaced meanwhile.
        calls.append(call);
        if (delay > 0)
            co_await sleep(m_scheduler, delay);
        co_return accept(call);
    }
    Scheduler& m_scheduler;
};

class FakeInterfaces final : public NetworkInterfaceSource {
public:
    // Nothing: the list cannot be read.
    std::optional<QList<NetworkInterfaceInfo>> list = QList<NetworkInterfaceInfo>{};
    Result<QList<NetworkInterfaceInfo>, QString> interfaces() const override {
        if (!list)
            return fail(QStringLiteral("interface list unreadable"));
        return *list;
    }
};

// `done` is written after the fetch comes back, so it has to live until then. It says that the
// fetch ended; its outcome is not looked at here.
inline QCoro::Task<void> markFetched(RemoteConfigService& config, bool& done) {
    co_await config.fetch();
    done = true;
}

// One run of the app: its context and the evidence objects over it.
struct AppRun {
    // Neither pointer owns its object: the context does, so both are valid only while `app` lives.
    FakeScheduler* scheduler = nullptr;
    FakeNetwork* network = nullptr;
    // Members are destroyed in reverse order, so `learning` and `queue` go before the fakes and
    // the context they work on. Keep `app` above them.
    std::unique_ptr<AppContext> app;
    std::unique_ptr<FakeEngineLog> engineLog;
    FakeSelectionMemory selection;
    FakeNetworkKey networkKey;
    std::unique_ptr<FakeSender> sender;
    std::unique_ptr<BlockReportQueue> queue;
    std::unique_ptr<EngineLogLearning> learning;

    // The store belongs to the caller and must outlive the run. Being outside, it can also be
    // handed to a second run.
    explicit AppRun(PreferencesStore& store) {
        AppContext::Parts parts;
        auto fakeScheduler = std::make_unique<FakeScheduler>();
        // The raw pointer has to be taken before the move, which leaves the unique_ptr null.
        scheduler = fakeScheduler.get();
        parts.scheduler = std::move(fakeScheduler);
        // Fixed seeds make each run repeatable, and two different ones keep the two sources from
        // producing the same sequence.
        parts.secureRandom = std::make_unique<SeededRandom>(1);
        parts.seededRandom = std::make_unique<SeededRandom>(2);
        parts.preferences = std::make_unique<SharedPreferences>(store);
        parts.locale = std::make_unique<FixedLocaleProvider>(QStringLiteral("en"), QStringList{});
        auto deployment = Deployment::compiledIn();
        if (!deployment)
            qFatal("deployment: %s", qPrintable(deployment.error()));
        parts.deployment = std::move(*deployment);
        parts.package = PackageInfo{QStringLiteral("1.4.0"), 0};
        auto fakeNetwork = std::make_unique<FakeNetwork>(*scheduler);
        network = fakeNetwork.get();
        parts.network = std::move(fakeNetwork);
        app = std::make_unique<AppContext>(std::move(parts));
        engineLog = std::make_unique<FakeEngineLog>(*scheduler);
        sender = std::make_unique<FakeSender>(*scheduler);
        queue = std::make_unique<BlockReportQueue>(BlockReportQueue::Deps{
            .state = app->blockReports(),
            .preferences = app->preferences(),
            .remoteConfig = app->remoteConfig(),
            .log = app->connectLog(),
            .sender = *sender,
            .networkKey = networkKey,
            .deviceId = [] { return QStringLiteral("dev-1"); },
        });
        learning = std::make_unique<EngineLogLearning>(EngineLogLearning::Deps{
            .scheduler = *scheduler,
            .log = app->connectLog(),
            .evidence = app->engineEvidence(),
            .bench = app->bench(),
            .remoteConfig = app->remoteConfig(),
            .dialRecord = app->dialRecord(),
            .deviceSession = app->deviceSession(),
            .groupTrace = app->groupTrace(),
            .reports = *queue,
            .selection = selection,
            .engineLog = *engineLog,
        });
    }

    // Applies a trusted configuration document, the way a fetch from the backend does.
    void applyConfig(const QJsonObject& document) {
        const QByteArray body = QJsonDocument(document).toJson(QJsonDocument::Compact);
        // Only the host of the backend base address serves the document; other hosts refuse the
        // connection. The handler captures by value because it stays installed after this function
        // returns.
        const QString primary = QUrl(app->deployment().backendBase()).host();
        network->setHandler([primary, body](const HttpRequest& request) {
            if (request.url.host() == primary)
                return FakeNetwork::Reply::ok(body);
            return FakeNetwork::Reply::fails(NetError::Kind::ConnectFailed);
        });
        bool done = false;
        markFetched(app->remoteConfig(), done);
        // Thirty virtual seconds let the fetch run to its end without any real waiting.
        scheduler->advance(30'000);
        if (!done)
            ADD_FAILURE() << "the configuration was not applied";
    }

    // The connect-log lines written so far, without their time stamps.
    QStringList logLines() const { return messagesOf(app->connectLog()); }

    static QStringList messagesOf(ConnectLog& log) {
        QStringList lines;
        const QString dump = log.dump();
        // Splitting an empty string gives one empty line, so without this return an untouched log
        // would count as one message.
        if (dump.isEmpty())
            return lines;
        // Cuts at the first space only, so the message keeps its own spaces: "T route: a b"
        // becomes "route: a b". A line without a space gives index -1 and is kept whole.
        for (const QString& line : dump.split(QLatin1Char('\n')))
            lines << line.mid(line.indexOf(QLatin1Char(' ')) + 1);
        return lines;
    }
};

} // namespace velk::test_support
