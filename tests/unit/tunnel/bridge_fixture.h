#pragma once

// A WindowsTunnelBridge in virtual time over the fake channel, a fixed link source and a
// configuration service that documents reach through a fetch.
#include "../remote_config/remote_config_fixture.h"
#include "core/async/random.h"
#include "core/state/group_trace.h"
#include "core/tunnel/engine_inputs.h"
#include "core/tunnel/fake_tunnel_channel.h"
#include "core/tunnel/windows_tunnel_bridge.h"
#include "fixed_link_source.h"

#include <vector>

namespace velk::test {

// Runs a task to its end and keeps its result for the test.
template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// The same into shared storage, for a task that may outlive the test's frame.
template <typename T>
QCoro::Task<void> runShared(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    auto result = co_await std::move(task);
    out->emplace(std::move(result));
}

inline QCoro::Task<void> runShared(QCoro::Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

using BridgeResult = Result<void, TunnelError>;

class BridgeFixture : public velk::test_support::RemoteConfigFixture {
protected:
    FakeTunnelChannel channel{scheduler};
    FixedLinkSource links;
    GroupTrace trace;
    SeededRandom random{42};
    std::unique_ptr<RemoteConfigEngineLookups> lookups =
        std::make_unique<RemoteConfigEngineLookups>(*service);
    std::unique_ptr<WindowsTunnelBridge> bridge = makeBridge();

    std::vector<VpnState> states; // every reading the bridge reported
    std::vector<VpnStats> samples;

    // The readings with repeats folded, from the disconnected a new bridge starts with.
    std::vector<VpnState> changes() const {
        std::vector<VpnState> folded;
        VpnState last = VpnState::disconnected;
        for (VpnState s : states)
            if (s != last)
                folded.push_back(last = s);
        return folded;
    }

    std::unique_ptr<WindowsTunnelBridge> makeBridge() { return makeBridge(channel); }

    std::unique_ptr<WindowsTunnelBridge> makeBridge(TunnelChannel& over) {
        auto b = std::make_unique<WindowsTunnelBridge>(WindowsTunnelBridge::Deps{
            .scheduler = scheduler,
            .channel = over,
            .links = links,
            .remoteConfig = *service,
            .lookups = *lookups,
            .deployment = deployment,
            .groupTrace = trace,
            .log = log,
            .secureRandom = random,
            .preferences = &preferences,
            .protection = &protection,
        });
        QObject::connect(b.get(), &WindowsTunnelBridge::serviceReported,
                         [this](VpnState s) { states.push_back(s); });
        QObject::connect(b.get(), &WindowsTunnelBridge::statsUpdated,
                         [this](const VpnStats& s) { samples.push_back(s); });
        return b;
    }

    // A restarted app: a new bridge over the same preferences.
    void restartBridge() {
        bridge = makeBridge();
        states.clear();
        samples.clear();
    }

    BridgeResult post(const QString& serverId = QStringLiteral("hk-1")) {
        std::optional<BridgeResult> result;
        runInto(bridge->postSession(serverId), result);
        scheduler.runDue();
        EXPECT_TRUE(result.has_value()) << "postSession did not complete";
        return result.value_or(fail(TunnelError{}));
    }

    // Starts without waiting; the test advances time and reads the result.
    std::shared_ptr<std::optional<BridgeResult>> startAsync() {
        auto result = std::make_shared<std::optional<BridgeResult>>();
        runShared(bridge->start(), result);
        return result;
    }

    BridgeResult startNow() {
        auto result = startAsync();
        scheduler.runDue();
        EXPECT_TRUE(result->has_value()) << "start did not complete";
        return result->value_or(fail(TunnelError{}));
    }

    BridgeResult stopNow() {
        std::optional<BridgeResult> result;
        runInto(bridge->stop(), result);
        scheduler.runDue();
        EXPECT_TRUE(result.has_value()) << "stop did not complete";
        return result.value_or(fail(TunnelError{}));
    }

    // True when the refresh completed; it may wait on a held reply.
    bool refreshNow() {
        auto done = std::make_shared<bool>(false);
        runShared(bridge->refreshStatus(), done);
        scheduler.runDue();
        return *done;
    }

    // The staged document.
    nlohmann::ordered_json staged() const {
        return nlohmann::ordered_json::parse(bridge->stagedConfig().value_or("null").toStdString());
    }

    static ChannelReply status(const char* text) { return FakeTunnelChannel::success(text); }
};

} // namespace velk::test
