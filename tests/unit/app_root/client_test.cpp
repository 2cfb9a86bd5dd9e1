/*
 * Runs the real Client over an AppContext made of fakes and follows it from start-up through a
 * dial to its destruction. The fixture scripts the channel's default answers, and each test then
 * starts the client, advances virtual time and reads the outcome from the recorded requests, the
 * channel's call counts and the controller. Nothing happens between advances, so an answer has to
 * be scripted before the time step in which it is needed.
 */
#include "core/app_context.h"
#include "core/app_root/root_state.h"
#include "core/async/fake_scheduler.h"
#include "core/async/random.h"
#include "core/client.h"
#include "core/control/vpn_controller.h"
#include "core/evidence/network_monitor.h"
#include "core/net/fake_network.h"
#include "core/platform/preferences_store.h"
#include "core/tunnel/fake_tunnel_channel.h"

#include <gtest/gtest.h>

namespace velk::test_support {
namespace {

class NoInterfaces final : public NetworkInterfaceSource {
public:
    Result<QList<NetworkInterfaceInfo>, QString> interfaces() const override {
        return QList<NetworkInterfaceInfo>{};
    }
};

// The whole client over one AppContext of fakes: virtual time, a network where the backend
// answers nothing, and a scripted plugin channel.
class ClientTest : public ::testing::Test {
protected:
    // The raw pointers are taken before the fakes are moved away. From then on ctx owns the
    // scheduler and the network and the client owns the channel, so each pointer is good only as
    // long as its owner.
    ClientTest() {
        AppContext::Parts parts;
        auto fakeScheduler = std::make_unique<FakeScheduler>();
        scheduler = fakeScheduler.get();
        parts.scheduler = std::move(fakeScheduler);
        parts.secureRandom = std::make_unique<SeededRandom>(1);
        parts.seededRandom = std::make_unique<SeededRandom>(2);
        auto prefs = MemoryPreferences::open();
        EXPECT_TRUE(prefs);
        parts.preferences = std::move(*prefs);
        parts.locale =
            std::make_unique<FixedLocaleProvider>(QStringLiteral("en_US"), QStringList{});
        auto deployment = Deployment::compiledIn();
        EXPECT_TRUE(deployment);
        parts.deployment = std::move(*deployment);
        parts.package = PackageInfo::current();
        auto fakeNetwork = std::make_unique<FakeNetwork>(*scheduler);
        network = fakeNetwork.get();
        network->setHandler([](const HttpRequest&) {
            return FakeNetwork::Reply::fails(NetError::Kind::ConnectFailed);
        });
        parts.network = std::move(fakeNetwork);
        ctx = std::make_unique<AppContext>(std::move(parts));
        // The settings are initialised before the client is built over the same context.
        EXPECT_TRUE(ctx->initSettings());
        auto fake = std::make_unique<FakeTunnelChannel>(*scheduler);
        channel = fake.get();
        channel->setDefault(QStringLiteral("start"), FakeTunnelChannel::success());
        channel->setDefault(QStringLiteral("stop"), FakeTunnelChannel::success());
        serviceSays("disconnected");
        channel->setDefault(QStringLiteral("stats"), FakeTunnelChannel::stats(0, 0, 1));
        client = std::make_unique<Client>(*ctx, std::move(fake), std::make_unique<NoInterfaces>());
    }
    // The client goes first because it works on ctx. The hour of virtual time then lets a timer it
    // left behind fire here, while the scheduler still exists.
    ~ClientTest() override {
        client.reset();
        scheduler->advance(3'600'000);
    }

    void serviceSays(const char* state) {
        channel->setDefault(QStringLiteral("status"),
                            FakeTunnelChannel::success(channel::Value(state)));
    }
    int requestsTo(const QString& path) const {
        int n = 0;
        for (const auto& r : network->requests())
            n += r.request.url.path() == path ? 1 : 0;
        return n;
    }

    FakeScheduler* scheduler = nullptr;
    FakeNetwork* network = nullptr;
    FakeTunnelChannel* channel = nullptr;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<Client> client;
};

TEST_F(ClientTest, StartUpFetchesTheConfigurationPingsTheBackendAndSyncs) {
    ASSERT_TRUE(client->start());
    scheduler->advance(1'000);
    EXPECT_GE(requestsTo(QStringLiteral("/v1/config")), 1);
    // Exactly one ping is due, while the configuration may be fetched more than once.
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/user/ping")), 1);
    EXPECT_GE(channel->count(QStringLiteral("status")), 1);
    ASSERT_NE(client->vpn(), nullptr);
    EXPECT_EQ(client->vpn()->state(), VpnState::disconnected);
}

TEST_F(ClientTest, ATapResolvesALinkThroughSelectionAndStagesADocument) {
    ASSERT_TRUE(client->start());
    scheduler->advance(1'000);
    // Set before the tap, so that the status read after the dial already finds the tunnel up.
    serviceSays("connected");
    client->vpn()->toggle();
    // Inside the probe's cold-start grace: nothing here answers the probes, so later on the
    // tunnel would be condemned and dialled again.
    scheduler->advance(10'000);
    ASSERT_EQ(channel->count(QStringLiteral("start")), 1);
    EXPECT_EQ(client->vpn()->state(), VpnState::connected);
    ASSERT_TRUE(client->vpn()->bridge().stagedConfig());
    EXPECT_TRUE(client->vpn()->bridge().stagedConfig()->contains(QStringLiteral("\"vless\"")));
    // The user's intent reached the settings store.
    EXPECT_TRUE(client->vpn()->connectIntent());
}

TEST_F(ClientTest, DestroyingTheClientMidDialLeavesNothingBehind) {
    ASSERT_TRUE(client->start());
    // With start held, the dial cannot complete, and the client is destroyed while that call is
    // still waiting.
    channel->hold(QStringLiteral("start"));
    client->vpn()->toggle();
    scheduler->advance(3'000);
    ASSERT_EQ(channel->waiting(QStringLiteral("start")), 1);
    // Under ASan: no timer or coroutine of the client may touch it after this.
    client.reset();
    // The client owned the channel, so this pointer would dangle.
    channel = nullptr;
    scheduler->advance(600'000);
    // The dial flags live in the context and so can still be read after the client is gone.
    EXPECT_TRUE(ctx->dialFlags().dialedThisProcess);
}

} // namespace
} // namespace velk::test_support
