/*
 * Builds a controller, its bridge and fake collaborators into one world that a test scripts,
 * builds and then moves forward by advancing the clock. The options are read once by build(), but
 * the callbacks read the plain fields whenever the controller asks, so a test can change an answer
 * midway. Calling build() again replaces the controller and the bridge, while the clock, the
 * channel's script, the counters and the stored intent carry over, much like a restart of the app.
 */
#pragma once

// The connection controller over the real WindowsTunnelBridge, whose plugin channel is
// scripted: "status" answers what the test's service says, "start" and "stop" succeed unless
// a test says otherwise. Everything runs in virtual time; the collaborators of the start-up
// wiring are plain fields the test sets and counters it reads.
#include "core/async/completion.h"
#include "core/async/fake_scheduler.h"
#include "core/async/random.h"
#include "core/async/tasks.h"
#include "core/control/network_change_feed.h"
#include "core/control/vpn_controller.h"
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/platform/locale_provider.h"
#include "core/platform/package_info.h"
#include "core/remote_config/remote_config.h"
#include "core/state/dial_flags.h"
#include "core/state/group_trace.h"
#include "core/tunnel/engine_inputs.h"
#include "core/tunnel/fake_tunnel_channel.h"
#include "core/tunnel/link_source.h"
#include "core/tunnel/windows_tunnel_bridge.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

namespace velk::test_support {

inline Deployment controlDeployment() {
    auto d = Deployment::compiledIn();
    // Without a deployment no test can run, so qFatal ends the whole process and not just one
    // test.
    if (!d)
        qFatal("deployment: %s", qPrintable(d.error()));
    return *d;
}

// Link resolution as the bridge sees it: one fixed link, optionally held until released.
class HeldLinkSource final : public LinkSource {
public:
    QCoro::Task<std::optional<QString>> resolveLink(QString serverId) override {
        asked.push_back(serverId);
        // held is read once, on entry: setting it back to false does not free those already
        // waiting, which takes releaseAll(). The request is noted before the wait, so a test can
        // see it while it is held.
        if (held) {
            Completion<bool> gate;
            gates.push_back(gate);
            co_await gate;
        }
        // The same link whatever server was asked for; tests tell servers apart through asked.
        co_return QStringLiteral(
            "vless://0f5e8c1a-6d4e-4c39-9f2e-3b7f0f1c2a55@203.0.113.10:443?pbk=K#Node");
    }
    QCoro::Task<std::optional<QStringList>> resolveBypassDomains() override {
        co_return QStringList();
    }
    QCoro::Task<std::optional<TunnelOptions>> resolveTunnelOptions() override {
        co_return TunnelOptions();
    }
    // Empty but present: the question was answered, and there is no other link to try.
    QCoro::Task<std::optional<QStringList>> resolveFailoverLinks(QString) override {
        co_return QStringList();
    }
    void releaseAll() {
        // The list is emptied first, because completing a gate may resume code that asks for
        // another link and adds a gate; that must not disturb the loop, and the new gate stays
        // held.
        auto waiting = std::exchange(gates, {});
        for (auto& gate : waiting)
            gate.complete(true);
    }

    bool held = false;
    QStringList asked;
    std::vector<Completion<bool>> gates;
};

class FakeNetworkFeed final : public NetworkChangeFeed {
public:
    void setChangeListener(std::function<void()> l) override { listener = std::move(l); }
    void dispose() override { disposed = true; }
    void change() {
        // Does nothing until a listener has been set.
        if (listener)
            listener();
    }

    std::function<void()> listener;
    bool disposed = false;
};

struct ControllerOptions {
    bool probe = true;
    bool failover = true; // a start that failed for good fails over
};

// Everything one controller needs, so that a test can build many in turn.
class ControllerWorld {
public:
    using Options = ControllerOptions;

    ControllerWorld() {
        // The script is in place before any controller exists, so build() can start talking to the
        // channel at once.
        channel.setDefault(QStringLiteral("start"), FakeTunnelChannel::success());
        channel.setDefault(QStringLiteral("stop"), FakeTunnelChannel::success());
        serviceSays("disconnected");
        engineCounters(0, 0);
    }
    // The controller goes first, while the fields its callbacks reach through this are still
    // alive.
    virtual ~ControllerWorld() { vpn.reset(); }
    // Callbacks and members hold this object's address, so a copy would point into the original.
    ControllerWorld(const ControllerWorld&) = delete;
    ControllerWorld& operator=(const ControllerWorld&) = delete;

    void build(Options options = {}) {
        // The old controller must be gone before a new bridge is set up on the same channel and
        // scheduler, or both would act on them.
        vpn.reset();
        auto bridge = std::make_unique<WindowsTunnelBridge>(WindowsTunnelBridge::Deps{
            .scheduler = scheduler,
            .channel = channel,
            .links = links,
            .remoteConfig = remote,
            .lookups = lookups,
            .deployment = deployment,
            .groupTrace = groupTrace,
            .log = log,
            .secureRandom = random,
            .preferences = nullptr,
            .protection = nullptr,
        });
        // Taken before the move below, after which the local pointer is empty.
        bridgePtr = bridge.get();
        auto feedOwned = std::make_unique<FakeNetworkFeed>();
        feed = feedOwned.get();
        VpnController::Collaborators c{
            .scheduler = scheduler,
            .log = log,
            .dialFlags = dialFlags,
            .bridge = std::move(bridge),
            .networkMonitor = std::move(feedOwned),
            .health = std::nullopt,
            .recordUsage = [this](std::int64_t t, std::int64_t r) { usage.emplace_back(t, r); },
            .onBeforeFailover = [this] { ++penalties; },
            .onUserConnect = [this] { ++userConnects; },
            .onSettingConnect = [this] { ++settingConnects; },
            .onNetworkChanged = [this] { ++networkChanges; },
            .onChainHasUntried = [this] { return chainHasUntried; },
            .killSwitchEnabled = [this] { return killSwitch; },
            .probeRxBytes = [this] { return probeRx; },
            .readConnectIntent = [this] { return storedIntent; },
            .writeConnectIntent =
                [this](bool v) {
                    // The value outlives a rebuild, so the next controller reads what the last one
                    // wrote.
                    storedIntent = v;
                    intentWrites.push_back(v);
                },
            .failoverEnabled = [this] { return failoverEnabled; },
            .failOverFailedStarts = options.failover,
        };
        // Without this block health stays empty and the controller has no probe.
        if (options.probe)
            c.health = VpnController::HealthProbe{
                .probe = [this]() -> QCoro::Task<bool> {
                    // Scripted answers are used up from the front, then probeDefault takes over:
                    // with {false, false} and a default of true, the third probe is the first to
                    // succeed. The lambda is not a coroutine itself, so it picks the answer when
                    // called, and answerAfter keeps its own copy of it while waiting.
                    ++probeCalls;
                    bool answer = probeDefault;
                    if (!probeScript.empty()) {
                        answer = probeScript.front();
                        probeScript.pop_front();
                    }
                    return answerAfter(answer, probeTakes);
                },
                .confirmed = [this] { return healthConfirmed; },
                .interval = 3'000,
                .gracePeriod = 3'000,
            };
        auto made = VpnController::create(std::move(c));
        if (!made)
            qFatal("controller: %s", qPrintable(made.error()));
        vpn = std::move(*made);
        const auto noted = [this] {
            // Connected after create(), so signals sent during creation are not counted. State
            // changes and statistics both end up here, which is why states can hold the same state
            // several times in a row.
            ++notifications;
            states.push_back(vpn->state());
        };
        QObject::connect(vpn.get(), &VpnController::stateChanged, noted);
        QObject::connect(vpn.get(), &VpnController::statsUpdated, noted);
        QObject::connect(bridgePtr, &WindowsTunnelBridge::serviceReported,
                         [this](VpnState s) { nativeReports.push_back(s); });
    }

    QCoro::Task<bool> answerAfter(bool answer, Millis takes) {
        // With 0 no sleep is scheduled. With 2'000 the answer arrives only after the test has
        // advanced the clock that far.
        if (takes > 0) {
            auto pause = sleep(scheduler, takes);
            co_await std::move(pause);
        }
        co_return answer;
    }

    void serviceSays(const char* state) {
        channel.setDefault(QStringLiteral("status"),
                           FakeTunnelChannel::success(channel::Value(state)));
    }
    void engineCounters(std::int64_t rx, std::int64_t tx) {
        channel.setDefault(QStringLiteral("stats"), FakeTunnelChannel::stats(rx, tx, 10));
    }
    void startFailsWith(const char* code, const char* message) {
        channel.setDefault(
            QStringLiteral("start"),
            FakeTunnelChannel::error(QString::fromLatin1(code), QString::fromUtf8(message)));
    }

    // A user tap that brings the tunnel up: the service answers connected.
    void connectByTap() {
        // Set before the tap, so that the status asked for during the start already says
        // connected.
        serviceSays("connected");
        vpn->toggle();
        scheduler.advance(1'000);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(vpn->state(), VpnState::connected);
    }

    int startCalls() const { return channel.count(QStringLiteral("start")); }
    int stopCalls() const { return channel.count(QStringLiteral("stop")); }
    std::vector<Millis> startTimes() const {
        // Virtual times, so the gap between two retries is the difference of two entries.
        std::vector<Millis> at;
        for (const auto& call : channel.callsOf(QStringLiteral("start")))
            at.push_back(call.at);
        return at;
    }
    // The trail since the last mark (a table row starts with one).
    QStringList logLines() const {
        const QStringList all = log.dump().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Ends up just behind the last mark: for mark, a, mark, b it becomes 1 and then 3, leaving
        // b. Without a mark it stays 0 and the whole log is returned; with the mark last, the list
        // is empty.
        qsizetype from = 0;
        for (qsizetype i = 0; i < all.size(); ++i)
            if (all[i].contains(QStringLiteral(" ── ")))
                from = i + 1;
        return all.mid(from);
    }
    // Lines that contain text, in order.
    QStringList linesWith(const QString& text) const { return logLines().filter(text); }
    // Matches by containment, so a cause that begins another cause counts the lines of both.
    int dialsWith(const QString& cause) const {
        return static_cast<int>(linesWith(QStringLiteral("dial: ") + cause).size());
    }

    // Members are initialised from top to bottom and later ones refer to earlier ones, as log does
    // to scheduler and dialFlags; keep that order when adding fields.
    FakeScheduler scheduler;
    DialFlags dialFlags;
    ConnectLog log{scheduler, dialFlags};
    FixedLocaleProvider locale{QStringLiteral("en"), {}};
    Deployment deployment = controlDeployment();
    PackageInfo package{QStringLiteral("1.4.0"), 0};
    RemoteConfigService remote{{
        .scheduler = scheduler,
        .network = nullptr,
        .preferences = nullptr,
        .protection = nullptr,
        .locale = &locale,
        .deployment = deployment,
        .package = package,
        .log = log,
    }};
    RemoteConfigEngineLookups lookups{remote};
    GroupTrace groupTrace;
    // The fixed seed makes every run draw the same values.
    SeededRandom random{17};
    FakeTunnelChannel channel{scheduler};
    HeldLinkSource links;

    // The collaborators' answers and what they were told.
    bool healthConfirmed = true;
    bool chainHasUntried = false;
    bool killSwitch = false;
    bool failoverEnabled = true;
    bool storedIntent = false;
    std::int64_t probeRx = 0;
    std::deque<bool> probeScript;
    bool probeDefault = true;
    Millis probeTakes = 0;
    int probeCalls = 0;
    int penalties = 0;
    int userConnects = 0;
    int settingConnects = 0;
    int networkChanges = 0;
    std::vector<bool> intentWrites;
    std::vector<std::pair<std::int64_t, std::int64_t>> usage;
    int notifications = 0;
    std::vector<VpnState> states;
    std::vector<VpnState> nativeReports;

    // Both pointers look into objects the controller was given; they are renewed by build() and
    // must not be used once vpn is gone.
    WindowsTunnelBridge* bridgePtr = nullptr;
    FakeNetworkFeed* feed = nullptr;
    // Empty until the test calls build().
    std::unique_ptr<VpnController> vpn;
};

// GoogleTest makes a new fixture for each test, so each starts with a fresh world. It does not
// call build(): the test sets its fields first and then builds.
class ControllerFixture : public ::testing::Test, public ControllerWorld {};

} // namespace velk::test_support
