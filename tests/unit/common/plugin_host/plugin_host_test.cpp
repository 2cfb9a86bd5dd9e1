/*
 * Checks how the plugin host queues calls, runs them and reports their outcome. Most tests
 * register a probe plugin from a function in this process: its handler runs on the host's call
 * thread, can be held at a gate, and shares its records with the test under one mutex. Outcomes
 * arrive through callbacks that collect them in order, and the test waits for a number of them
 * before it looks. The last two tests load a real plugin library instead.
 */
#include "plugin_host/plugin_host.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace velk::plugin_host;
using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The in-process plugin: records how its calls run and can hold one at a gate.
struct Probe {
    // Guards the fields below, which the call thread and the test thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    // Only the message "block" waits for the gate; other messages pass even while it is closed.
    bool gateOpen = true;
    bool entered = false;
    int active = 0;
    int maxActive = 0;
    std::set<std::thread::id> threads;
    int destroyed = 0;
};

// The registration function receives nothing but the registrar, so the probe has to reach it
// through a global. The fixture sets it before a host is made.
Probe* g_probe = nullptr;

void probeHandler(void* context, const std::uint8_t* message, std::size_t size,
                  VelkReplyFunction reply, void* replyContext) {
    auto* p = static_cast<Probe*>(context);
    const std::string m(reinterpret_cast<const char*>(message), size);
    {
        std::unique_lock lock(p->mutex);
        // Counting in and taking the peak happen under one lock. The wait below gives the mutex
        // up, so a second handler running at the same time would get in here and raise maxActive
        // to 2.
        p->maxActive = std::max(p->maxActive, ++p->active);
        p->threads.insert(std::this_thread::get_id());
        if (m == "block") {
            p->entered = true;
            p->changed.notify_all();
            p->changed.wait(lock, [p] { return p->gateOpen; });
        }
        --p->active;
    }
    const std::string answer = "re:" + m;
    if (m == "silent")
        return;
    if (m == "empty") {
        // A reply of no bytes is still a reply; it must not be reported like "silent", which gives
        // none.
        reply(replyContext, nullptr, 0);
        return;
    }
    reply(replyContext, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    // A second reply to the same call, which the host has to ignore.
    if (m == "twice")
        reply(replyContext, reinterpret_cast<const std::uint8_t*>("late"), 4);
}

void registerProbe(VelkPluginRegistrar* registrar) {
    ASSERT_EQ(registrar->structSize, sizeof(VelkPluginRegistrar));
    ASSERT_EQ(registrar->abiVersion, VELK_REGISTRAR_ABI_VERSION);
    registrar->setMessageHandler(registrar->hostContext, "probe", &probeHandler, g_probe);
    // The probe belongs to the fixture, so the destroy function counts and does not delete.
    registrar->adoptPlugin(registrar->hostContext, g_probe, [](void* p) {
        auto* probe = static_cast<Probe*>(p);
        std::lock_guard lock(probe->mutex);
        ++probe->destroyed;
    });
}

// Collects replies from the call thread.
struct Replies {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, CallResult>> got;

    // The callback points back to this object, which must therefore still exist when a call is
    // answered or cancelled.
    ReplyCallback callback(std::string tag) {
        return [this, tag](CallResult r) {
            std::lock_guard lock(mutex);
            got.emplace_back(tag, std::move(r));
            changed.notify_all();
        };
    }
    // Waits without a time limit, so n must not exceed the number of calls that will be answered.
    void waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return got.size() >= n; });
    }
};

class PluginHostTest : public testing::Test {
protected:
    // Tests keep their host as a local variable, so it is gone before TearDown and before the
    // probe and replies it uses.
    void SetUp() override { g_probe = &probe; }
    void TearDown() override { g_probe = nullptr; }

    std::unique_ptr<PluginHost> makeHost() {
        auto host = PluginHost::fromFunction(&registerProbe);
        EXPECT_TRUE(host.ok());
        return host.ok() ? std::move(host.value()) : nullptr;
    }

    void waitEntered() {
        std::unique_lock lock(probe.mutex);
        // entered is not set back, so this tells about the first "block" of a test only.
        probe.changed.wait(lock, [&] { return probe.entered; });
    }
    void openGate() {
        std::lock_guard lock(probe.mutex);
        probe.gateOpen = true;
        probe.changed.notify_all();
    }

    Probe probe;
    Replies replies;
};

TEST_F(PluginHostTest, CallsRunOneAtATimeInOrderOnOneThread) {
    auto host = makeHost();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->channels(), std::vector<std::string>{"probe"});
    EXPECT_FALSE(host->callInFlight());
    // Needs no lock: no call has been sent yet, so no handler can be reading it.
    probe.gateOpen = false;
    ASSERT_TRUE(host->send("probe", text("block"), replies.callback("block")));
    // Once "block" is inside the handler it no longer counts as queued, which makes the 3 below
    // exact.
    waitEntered();
    for (const char* m : {"a", "b", "c"})
        ASSERT_TRUE(host->send("probe", text(m), replies.callback(m)));
    EXPECT_TRUE(host->callInFlight());
    EXPECT_EQ(host->queuedCalls(), 3u);

    openGate();
    replies.waitFor(4);
    ASSERT_EQ(replies.got.size(), 4u);
    const char* order[] = {"block", "a", "b", "c"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(replies.got[i].first, order[i]);
        EXPECT_EQ(replies.got[i].second.status, CallStatus::Replied);
        EXPECT_EQ(text(replies.got[i].second.reply), std::string("re:") + order[i]);
    }
    EXPECT_EQ(probe.maxActive, 1);
    ASSERT_EQ(probe.threads.size(), 1u);
    EXPECT_NE(*probe.threads.begin(), std::this_thread::get_id());
    EXPECT_FALSE(host->callInFlight());
    EXPECT_EQ(host->queuedCalls(), 0u);
}

TEST_F(PluginHostTest, NoHandlerNoReplyAndOnlyTheFirstReplyAreTold) {
    auto host = makeHost();
    ASSERT_TRUE(host);
    host->send("nobody", text("x"), replies.callback("nobody"));
    host->send("probe", text("silent"), replies.callback("silent"));
    host->send("probe", text("empty"), replies.callback("empty"));
    host->send("probe", text("twice"), replies.callback("twice"));
    // Results are checked by position, which works because even a call without a handler is
    // reported in its turn.
    replies.waitFor(4);
    EXPECT_EQ(replies.got[0].second.status, CallStatus::NoHandler);
    EXPECT_EQ(replies.got[1].second.status, CallStatus::NoReply);
    EXPECT_EQ(replies.got[2].second.status, CallStatus::Replied);
    EXPECT_TRUE(replies.got[2].second.reply.empty());
    EXPECT_EQ(replies.got[3].second.status, CallStatus::Replied);
    EXPECT_EQ(text(replies.got[3].second.reply), "re:twice"); // the first reply counts
}

TEST_F(PluginHostTest, CloseCancelsQueuedCallsAndDestructionDestroysThePlugin) {
    auto host = makeHost();
    ASSERT_TRUE(host);
    probe.gateOpen = false;
    host->send("probe", text("block"), replies.callback("block"));
    waitEntered();
    host->send("probe", text("a"), replies.callback("a"));
    host->send("probe", text("b"), replies.callback("b"));
    // The call at the gate is already running and still gets its reply, while "a" and "b" are
    // cancelled. The refused "c" gets no callback at all, hence three results and not four.
    host->close();
    EXPECT_FALSE(host->send("probe", text("c"), replies.callback("c")));
    // The gate must open before the host goes: the replies are read right after reset() with no
    // wait, so destruction has to see the running call through.
    openGate();
    host.reset();
    ASSERT_EQ(replies.got.size(), 3u);
    EXPECT_EQ(replies.got[0].second.status, CallStatus::Replied);
    EXPECT_EQ(replies.got[1].second.status, CallStatus::Cancelled);
    EXPECT_EQ(replies.got[2].second.status, CallStatus::Cancelled);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST_F(PluginHostTest, AThrowingReceiverDoesNotStopTheCallThread) {
    auto host = makeHost();
    ASSERT_TRUE(host);
    // This receiver records nothing, so the first collected result is the one for "b".
    host->send("probe", text("a"), [](CallResult) { throw std::runtime_error("receiver"); });
    host->send("probe", text("b"), replies.callback("b"));
    replies.waitFor(1);
    EXPECT_EQ(text(replies.got[0].second.reply), "re:b");
}

TEST(PluginHostLibrary, LoadsRegistersAndUnloads) {
    auto host = PluginHost::load(ECHO_PLUGIN_PATH);
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(host.value()->channels(), std::vector<std::string>{"test/echo"});
    Replies replies;
    host.value()->send("test/echo", text("abc"), replies.callback("abc"));
    host.value()->send("test/echo", text("count"), replies.callback("count"));
    replies.waitFor(2);
    EXPECT_EQ(text(replies.got[0].second.reply), "cba");
    // The plugin counts a call before it answers: "abc" was the first and "count" itself the
    // second.
    EXPECT_EQ(text(replies.got[1].second.reply), "2");
}

TEST(PluginHostLibrary, LoadFailuresAreValues) {
    auto missing = PluginHost::load("/nonexistent/velk_no_such_plugin.so");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("cannot load"), std::string::npos);

    // The second argument names the function to look up. The library loads, so the error has to
    // name the missing export.
    auto noExport = PluginHost::load(ECHO_PLUGIN_PATH, "NoSuchExport");
    ASSERT_FALSE(noExport.ok());
    EXPECT_NE(noExport.error().find("NoSuchExport"), std::string::npos);

    EXPECT_FALSE(PluginHost::fromFunction(nullptr).ok());
}

} // namespace
