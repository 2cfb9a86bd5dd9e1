// The app's plugin host over an in-process plugin on its own call thread, in real time on
// the Qt event loop: replies resume the caller on the UI thread, late replies find their
// owners gone, the host goes with calls in flight, and a missing library is a value.
#include "bridge_fixture.h"
#include "channel/method_channel.h"
#include "core/tunnel/plugin_channel.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QThread>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace velk::test {
namespace {

// Lets a test hold the plugin's call thread inside a handler.
class Gate {
public:
    void enterAndWait() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void waitUntilEntered() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

Gate* g_gate = nullptr;

class TestPlugin final : public channel::Plugin {
public:
    void handleCall(const channel::MethodCall& call, channel::MethodResult& result) {
        if (call.method == "echo")
            result.success(call.arguments);
        else if (call.method == "start")
            result.error("service_missing", "The Velk VPN tunnel service is not installed.");
        else if (call.method == "block") {
            g_gate->enterAndWait();
            result.success("late");
        } else
            result.notImplemented();
    }
};

void registerTestPlugin(VelkPluginRegistrar* registrar) {
    channel::registerPlugin<TestPlugin>(registrar, TunnelChannel::kChannelName,
                                        [] { return std::make_unique<TestPlugin>(); });
}

struct Seen {
    std::optional<ChannelReply> reply;
    QThread* thread = nullptr;
};

QCoro::Task<void> call(TunnelChannel& channel, QString method, channel::Value args,
                       std::shared_ptr<Seen> seen) {
    auto reply = co_await channel.invoke(std::move(method), std::move(args));
    seen->thread = QThread::currentThread();
    seen->reply.emplace(std::move(reply));
}

std::shared_ptr<Seen> callSync(TunnelChannel& channel, const QString& method,
                               channel::Value args = {}) {
    auto seen = std::make_shared<Seen>();
    QCoro::waitFor(call(channel, method, std::move(args), seen));
    return seen;
}

// An owner whose coroutine outlives it: the reply must find the token dead and stop.
class Caller {
public:
    explicit Caller(TunnelChannel& channel)
        : m_channel(channel) {}
    QCoro::Task<void> run(std::shared_ptr<bool> resumed) {
        const LivenessToken alive = m_liveness.token();
        const ChannelReply reply = co_await m_channel.invoke(QStringLiteral("block"));
        *resumed = true;
        if (!alive)
            co_return;
        m_replies.push_back(reply.ok()); // would be a use after free without the check
    }

private:
    TunnelChannel& m_channel;
    std::vector<bool> m_replies;
    Liveness m_liveness;
};

class PluginChannelTest : public ::testing::Test {
protected:
    Gate gate;
    void SetUp() override { g_gate = &gate; }
    void TearDown() override { g_gate = nullptr; }
};

TEST_F(PluginChannelTest, RepliesResumeTheCallerOnTheUiThread) {
    auto channel = PluginChannel::fromFunction(&registerTestPlugin);
    ASSERT_TRUE(channel->loaded()) << channel->loadError().toStdString();

    const channel::Value args(channel::Map{{channel::Value("k"), channel::Value("v")}});
    auto echo = callSync(*channel, QStringLiteral("echo"), args);
    ASSERT_TRUE(echo->reply && echo->reply->ok());
    EXPECT_EQ(echo->reply->value(), args);
    EXPECT_EQ(echo->thread, QCoreApplication::instance()->thread());

    auto refused = callSync(*channel, QStringLiteral("start"));
    ASSERT_TRUE(refused->reply && !refused->reply->ok());
    EXPECT_EQ(refused->reply->error().kind, ChannelError::Kind::ErrorReply);
    EXPECT_EQ(refused->reply->error().code, QStringLiteral("service_missing"));
    EXPECT_EQ(refused->reply->error().message,
              QStringLiteral("The Velk VPN tunnel service is not installed."));

    auto unknown = callSync(*channel, QStringLiteral("nothing"));
    EXPECT_EQ(unknown->reply->error().kind, ChannelError::Kind::NotImplemented);
    EXPECT_EQ(channel->pendingCalls(), 0u);
}

TEST_F(PluginChannelTest, AReplyThatOutlivesItsCallerIsDropped) {
    auto channel = PluginChannel::fromFunction(&registerTestPlugin);
    auto resumed = std::make_shared<bool>(false);
    auto caller = std::make_unique<Caller>(*channel);
    caller->run(resumed);
    gate.waitUntilEntered();
    caller.reset();
    gate.open();
    // Calls are answered in order: once this reply is here, the late one was delivered.
    auto after = callSync(*channel, QStringLiteral("echo"));
    ASSERT_TRUE(after->reply && after->reply->ok());
    EXPECT_TRUE(*resumed);
    EXPECT_EQ(channel->pendingCalls(), 0u);
}

TEST_F(PluginChannelTest, TheHostGoesWithACallInFlightAndOneQueued) {
    auto channel = PluginChannel::fromFunction(&registerTestPlugin);
    auto inFlight = std::make_shared<Seen>();
    auto queued = std::make_shared<Seen>();
    call(*channel, QStringLiteral("block"), {}, inFlight);
    call(*channel, QStringLiteral("echo"), {}, queued);
    gate.waitUntilEntered();
    // The destructor waits for the running handler; the gate opens from another thread.
    std::thread opener([this] { gate.open(); });
    channel.reset();
    opener.join();
    QCoreApplication::processEvents(); // nothing posted may reach a dead context
    for (const auto& seen : {inFlight, queued}) {
        ASSERT_TRUE(seen->reply.has_value());
        ASSERT_FALSE(seen->reply->ok());
        EXPECT_EQ(seen->reply->error().kind, ChannelError::Kind::NoReply);
    }
}

TEST_F(PluginChannelTest, AMissingOrBrokenLibraryIsAValue) {
    QTemporaryDir dir;
    const QString broken = dir.filePath(PluginChannel::libraryFileName());
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a library");
    }
    struct Case {
        const char* name;
        QString path;
        const char* error;
    };
    const Case cases[] = {
        {"missing", dir.filePath(QStringLiteral("gone/") + PluginChannel::libraryFileName()),
         "plugin library missing"},
        {"relative", PluginChannel::libraryFileName(), "refusing a relative plugin path"},
        {"not a library", broken, "cannot load"},
    };
    for (const Case& c : cases) {
        auto channel = PluginChannel::openLibrary(c.path);
        EXPECT_FALSE(channel->loaded()) << c.name;
        EXPECT_TRUE(channel->loadError().contains(QLatin1String(c.error)))
            << c.name << ": " << channel->loadError().toStdString();
        auto seen = callSync(*channel, QStringLiteral("status"));
        ASSERT_TRUE(seen->reply && !seen->reply->ok()) << c.name;
        EXPECT_EQ(seen->reply->error().kind, ChannelError::Kind::PluginMissing) << c.name;
    }
}

// The bridge over a channel without a plugin: a start is a reinstall, nothing is sent.
class BridgeWithoutPlugin : public BridgeFixture {};

TEST_F(BridgeWithoutPlugin, StartAsksForAReinstall) {
    auto missing = PluginChannel::openLibrary(QStringLiteral("/nonexistent/velk/") +
                                              PluginChannel::libraryFileName());
    bridge = makeBridge(*missing);
    ASSERT_TRUE(post().ok());
    const auto result = startNow();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, TunnelError::Kind::StartFailed);
    EXPECT_EQ(result.error().message, QStringLiteral("reinstall_required"));
    EXPECT_TRUE(states.empty()) << "no service ever reported";
    bridge.reset(); // before the channel it uses
}

} // namespace
} // namespace velk::test
