// The plugin's state tables over a fake service manager and a fake clock, through the real
// codec and channel glue.
#include "channel/method_channel.h"
#include "clash_client.h"
#include "fake_service_control.h"
#include "plugin.h"

#include <gtest/gtest.h>

namespace {

using namespace velk::channel;
using velk::test::FakeServiceControl;
using velk::test::FakeWorld;
using velk_tunnel_windows::formatOsError;
using velk_tunnel_windows::ListenerOwnerCheck;
using velk_tunnel_windows::PluginEnvironment;
using velk_tunnel_windows::VelkTunnelWindowsPlugin;
using velk_tunnel_windows::Win32Error;
namespace svc = velk::svc;

using Events = std::vector<std::string>;

// The plugin's clock counts in nanoseconds, so test times are written as multiples of this: 57 *
// kSecond minus 50 * kSecond reads as a "dur" of 7.
constexpr std::int64_t kSecond = 1'000'000'000;

// The callbacks capture this and look at world when the plugin calls them, so a test may change
// world after the plugin is built and the next call sees it. What has to be in place before
// makePlugin() is owners, because part of the wiring depends on it.
class TunnelPlugin : public testing::Test {
protected:
    // The plugin is built in the body, once world and owners exist. owners is still null here, so
    // tests that do not build a plugin themselves run without an owner check.
    TunnelPlugin() { plugin = makePlugin(); }

    // A new plugin starts with no stored secret and no known start time, which is why table tests
    // call this again between cases. The service fake works on the fixture's own world, so its
    // events land in the same list as "Write" and "Get".
    std::unique_ptr<VelkTunnelWindowsPlugin> makePlugin() {
        PluginEnvironment env;
        env.serviceControl = std::make_unique<FakeServiceControl>(world);
        env.monotonicNowNs = [this] {
            return world.nowNs;
        };
        env.writeStagingConfig = [this](const std::string& config) {
            // The attempt is logged even when it is set to fail, so a test can tell a failed write
            // from one that was never tried. The text is kept just for writes that succeed.
            world.events.push_back("Write");
            if (world.writeSucceeds)
                world.written.push_back(config);
            return world.writeSucceeds;
        };
        // As the system environment wires it when the test gives an owner check: the listener
        // is checked before anything is sent to it.
        env.clashGet = [this](std::uint16_t port, const std::string& path,
                              const std::string& secret) {
            // A refusal returns an empty body before anything is recorded, so portsAsked and
            // secretsSent hold what was really sent. To the plugin it looks like a control API
            // that gave no answer.
            if (owners && !owners->allows(port, world.status.processId))
                return std::string();
            world.events.push_back("Get " + path);
            world.portsAsked.push_back(port);
            world.secretsSent.push_back(secret);
            return world.body;
        };
        // This hook is decided when the plugin is built, while the check in clashGet looks at
        // owners on the call. A test that sets owners must therefore build a new plugin
        // afterwards, or the plugin could not drop a remembered owner.
        if (owners)
            env.forgetListenerOwner = [this] {
                owners->forget();
            };
        env.readLogTail = [] {
            return std::string("line 1\nline 2\n");
        };
        // An empty string stands for a user that could not be determined, and a start then fails.
        env.stagingUser = [this] {
            return world.stagingUser;
        };
        env.loopbackPortTaken = [this](std::uint16_t port) {
            return world.takenPorts.count(port) > 0;
        };
        // A freePort of 0 means that no port could be found, and the config is then staged with
        // its own port.
        env.freeLoopbackPort = [this] {
            return world.freePort;
        };
        return std::make_unique<VelkTunnelWindowsPlugin>(std::move(env));
    }

    // One call through the channel as the host would make it.
    Envelope call(const std::string& method, const Value& args = {}) {
        return callRaw(encodeMethodCall(method, args).value());
    }
    // Takes raw bytes so that a test can also send a message the codec cannot decode. The reply
    // has to arrive before dispatchMessage returns, because the sink writes into locals of this
    // function.
    Envelope callRaw(const Bytes& message) {
        Bytes reply;
        int replies = 0;
        // The lambda captures nothing so that it converts to a plain function pointer. The reply
        // buffer and the counter travel through the context pointer instead, which must stay in
        // step with the pair type it is cast back to.
        auto sink = [](void* context, const std::uint8_t* data, std::size_t size) {
            auto* p = static_cast<std::pair<Bytes*, int*>*>(context);
            p->first->assign(data, data + size);
            ++*p->second;
        };
        std::pair<Bytes*, int*> context{&reply, &replies};
        velk::channel::detail::dispatchMessage<VelkTunnelWindowsPlugin>(
            plugin.get(), message.data(), message.size(), sink, &context);
        // A missing reply would leave the host waiting and a second one would answer a finished
        // call, so exactly one is required, for malformed messages too.
        EXPECT_EQ(replies, 1);
        auto envelope = decodeEnvelope(reply);
        EXPECT_TRUE(envelope.ok());
        return envelope.ok() ? envelope.value() : Envelope{};
    }

    Envelope start(const std::string& config = "{\"x\":1}") {
        return call("start", Value(Map{{"config", config}}));
    }

    // Turns the reply's map into one looked up by plain string. With at() a missing key throws,
    // while [] yields a null value that then fails the comparison. A reply that holds no map gives
    // an empty result after the failed expectation.
    std::map<std::string, Value> stats(const Value& args = {}) {
        const Envelope e = call("stats", args);
        EXPECT_EQ(e.kind, Envelope::Kind::Success);
        std::map<std::string, Value> out;
        if (const auto* m = e.result.get<Map>())
            for (const auto& [k, v] : *m)
                out[*k.get<std::string>()] = v;
        return out;
    }

    // Clears the event list and nothing else: the service state, the injected errors, the secrets
    // sent and the configs written carry over to the next step.
    void resetEvents() { world.events.clear(); }

    // Declared before plugin so that it is destroyed after it, since the plugin's callbacks and
    // service fake refer to it until the end.
    FakeWorld world;
    // Null unless a test wants the listener checked before a request goes out.
    std::shared_ptr<ListenerOwnerCheck> owners;
    std::unique_ptr<VelkTunnelWindowsPlugin> plugin;
};

// ASSERT_EQ leaves this helper, not the calling test, so a test goes on after a wrong kind. The
// code is printed because the helper is called from many places.
void expectError(const Envelope& e, const std::string& code, const std::string& message) {
    ASSERT_EQ(e.kind, Envelope::Kind::Error) << code;
    EXPECT_EQ(e.error.code, code);
    EXPECT_EQ(e.error.message, message);
    EXPECT_TRUE(e.error.details.isNull());
}

// The default value is null, so a call without a second argument also checks that the reply
// carries no result.
void expectSuccess(const Envelope& e, const Value& v = {}) {
    ASSERT_EQ(e.kind, Envelope::Kind::Success)
        << e.error.code << ": " << e.error.message.value_or("");
    EXPECT_EQ(e.result, v);
}

// The service is opened and queried before the config is written, so a service that cannot be
// opened leaves nothing staged. The access mask is part of the text, so asking for other rights
// than 0x34 fails the tests too.
const Events kOpenForStart = {"OpenSCManager", "OpenService VelkVPNTunnel 0x34", "Query", "Write"};

// Puts the expected steps between the opening and the closing. The service handle is closed before
// the manager handle, and both are closed whatever the steps in between led to.
Events withOpen(Events tail) {
    Events e = kOpenForStart;
    e.insert(e.end(), tail.begin(), tail.end());
    e.insert(e.end(), {"CloseService", "CloseSCManager"});
    return e;
}

// A start goes ahead when the service is stopped or its state cannot be read. In the other states
// the plugin asks it to stop, unless it is stopping already, and answers "stopping" so that the
// caller tries again. The config is staged in all cases.
TEST_F(TunnelPlugin, StartStartsAStoppedServiceAndOtherwiseStopsItForARetry) {
    struct Case {
        const char* name;
        std::uint32_t state;
        Win32Error queryError;
        Win32Error startError;
        Events steps;     // after the staging write
        const char* code; // nullptr: success
        bool startedKnown;
    };
    // The 1056 row is a race: the query saw a stopped service, but another start got in before
    // ours. The plugin then sends a stop just as if it had found the service running, so the
    // events are "Start" followed by "Control 1".
    const Case cases[] = {
        {"query failed (0)", 0, 5, 0, {"Start"}, nullptr, true},
        {"stopped", svc::kStateStopped, 0, 0, {"Start"}, nullptr, true},
        {"start pending", svc::kStateStartPending, 0, 0, {"Control 1"}, "stopping", false},
        {"running", svc::kStateRunning, 0, 0, {"Control 1"}, "stopping", false},
        {"stop pending", svc::kStateStopPending, 0, 0, {}, "stopping", false},
        {"continue pending", svc::kStateContinuePending, 0, 0, {"Control 1"}, "stopping", false},
        {"pause pending", svc::kStatePausePending, 0, 0, {"Control 1"}, "stopping", false},
        {"paused", svc::kStatePaused, 0, 0, {"Control 1"}, "stopping", false},
        {"started meanwhile (1056)",
         svc::kStateStopped,
         0,
         svc::kErrorServiceAlreadyRunning,
         {"Start", "Control 1"},
         "stopping",
         false},
        {"start refused",
         svc::kStateStopped,
         0,
         svc::kErrorAccessDenied,
         {"Start"},
         "start_failed",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning to world keeps the object in place, so references held by the plugin from the
        // previous case stay valid until makePlugin() replaces it.
        world = FakeWorld{};
        plugin = makePlugin();
        world.status.currentState = c.state;
        world.queryError = c.queryError;
        world.startError = c.startError;
        world.status.processId = 7;
        world.nowNs = 50 * kSecond;
        const Envelope e = start("{\"staged\":true}");
        EXPECT_EQ(world.events, withOpen(c.steps));
        // Every start names the staging user, so the service promotes only that user's file.
        for (const auto& args : world.startArgs)
            EXPECT_EQ(args, std::vector<std::string>{"-staging-owner=S-1-5-21-1-2-3-1001"});
        EXPECT_EQ(world.openHandles, 0);
        EXPECT_EQ(world.written, std::vector<std::string>{"{\"staged\":true}"});
        if (c.code == nullptr)
            expectSuccess(e);
        else if (std::string(c.code) == "stopping")
            expectError(e, "stopping", "The tunnel service is restarting.");
        else
            expectError(e, "start_failed", formatOsError("StartService", c.startError));

        // Whether the start anchored "dur": a later stats reads the clock only.
        world.body = R"({"downloadTotal":1,"uploadTotal":2})";
        // The query has to work again here, otherwise stats could not learn the process id and the
        // case without a known start would not reach the process age.
        world.queryError = 0;
        world.processAge = 1000;
        world.nowNs = 57 * kSecond;
        // A successful start at second 50 gives 57 - 50 = 7. After any other outcome the start is
        // unknown and the service's age of 1000 is used, a value the clock alone could not produce
        // here.
        EXPECT_EQ(stats()["dur"], Value(std::int64_t{c.startedKnown ? 7 : 1000}));
    }
}

// An empty, a missing and a non-string config are refused alike, before the service manager is
// opened. The secret is taken over first, so it survives the failed start.
TEST_F(TunnelPlugin, StartWithoutConfigStoresTheSecretAndTouchesNothing) {
    const Value cases[] = {
        Value(Map{{"config", ""}, {"clashSecret", "first"}}),
        Value(Map{{"clashSecret", "first"}}),
        Value(Map{{"config", Value(std::int64_t{5})}, {"clashSecret", "first"}}),
    };
    for (const auto& args : cases) {
        world = FakeWorld{};
        plugin = makePlugin();
        expectError(call("start", args), "start_failed", "Empty VPN config.");
        EXPECT_TRUE(world.events.empty());
        world.body = "{}";
        // The other secret is offered to show that the stored one wins: had the failed start not
        // kept "first", this call would have filled in "other".
        stats(Value(Map{{"clashSecret", "other"}}));
        EXPECT_EQ(world.secretsSent, std::vector<std::string>{"first"});
    }
    // Arguments that are no map at all.
    expectError(call("start"), "start_failed", "Empty VPN config.");
    expectError(call("start", Value(List{Value("config")})), "start_failed", "Empty VPN config.");
}

TEST_F(TunnelPlugin, StartFailsBeforeStagingWhenTheServiceCannotBeOpened) {
    struct Case {
        const char* name;
        Win32Error connectError;
        Win32Error openError;
        Events events;
        const char* code;
        std::string message;
    };
    // What gets closed follows what was opened: nothing when the manager itself fails, the manager
    // alone when the service fails. A service that is not installed has its own code, while the
    // other failures carry the system's error text.
    const Case cases[] = {
        {"no service manager",
         svc::kErrorFailedServiceControllerConnect,
         0,
         {"OpenSCManager"},
         "start_failed",
         formatOsError("OpenSCManager", 1063)},
        {"not installed",
         0,
         svc::kErrorServiceDoesNotExist,
         {"OpenSCManager", "OpenService VelkVPNTunnel 0x34", "CloseSCManager"},
         "service_missing",
         "The Velk VPN tunnel service is not installed."},
        {"access denied",
         0,
         svc::kErrorAccessDenied,
         {"OpenSCManager", "OpenService VelkVPNTunnel 0x34", "CloseSCManager"},
         "start_failed",
         formatOsError("OpenService", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = FakeWorld{};
        plugin = makePlugin();
        world.connectError = c.connectError;
        world.openError = c.openError;
        expectError(start(), c.code, c.message);
        EXPECT_EQ(world.events, c.events);
        EXPECT_TRUE(world.written.empty());
        EXPECT_EQ(world.openHandles, 0);
    }
}

// Anyone can listen on the document's control port first: the plugin then moves the engine's
// control API to a free loopback port and reads the counters there.
TEST_F(TunnelPlugin, ATakenControlPortMovesTheControlApiToAFreeOne) {
    const std::string doc =
        R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9191","secret":"s"}},)"
        R"("outbounds":[{"type":"direct"}]})";
    struct Case {
        const char* name;
        std::set<std::uint16_t> taken;
        std::uint16_t freePort;
        std::string config;
        std::string staged; // empty: the config unchanged
        std::uint16_t askedPort;
    };
    // The port that counts is the one in the config, so a taken 9191 does not matter to a config
    // on 9300. Where no loopback port can be read from the config, it is staged unchanged and the
    // counters are asked for on 9191. Text that is not JSON does not fail the start either.
    const Case cases[] = {
        {"free", {}, 40001, doc, "", 9191},
        {"taken",
         {9191},
         40001,
         doc,
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:40001","secret":"s"}},)"
         R"("outbounds":[{"type":"direct"}]})",
         40001},
        {"taken, no free port", {9191}, 0, doc, "", 9191},
        {"another port, free",
         {9191},
         40001,
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9300"}}})",
         "",
         9300},
        {"not loopback: left to the service",
         {9191},
         40001,
         R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9191"}}})",
         "",
         9191},
        {"no controller", {9191}, 40001, R"({"outbounds":[]})", "", 9191},
        {"not JSON", {9191}, 40001, "{", "", 9191},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = FakeWorld{};
        world.takenPorts = c.taken;
        world.freePort = c.freePort;
        world.status.currentState = svc::kStateStopped;
        plugin = makePlugin();
        expectSuccess(start(c.config));
        ASSERT_EQ(world.written.size(), 1u);
        // The comparison is on the exact text, so moving the port may change the digits of the
        // address and nothing else, not even key order or spacing.
        EXPECT_EQ(world.written[0], c.staged.empty() ? c.config : c.staged);
        stats();
        // stats has to ask the port that was staged. If the plugin moved the control API without
        // remembering it, "taken" would show 9191 here instead of 40001.
        EXPECT_EQ(world.portsAsked, std::vector<std::uint16_t>{c.askedPort});
    }
}

// The user is looked up before the service manager is opened, so the event list stays empty.
// Without a user there is no owner to name in the start arguments.
TEST_F(TunnelPlugin, StartWithoutAKnownUserStagesAndStartsNothing) {
    world.stagingUser.clear();
    expectError(start(), "start_failed", "Could not tell the current user.");
    EXPECT_TRUE(world.events.empty());
    EXPECT_TRUE(world.written.empty());
}

TEST_F(TunnelPlugin, UnwritableConfigDoesNotStartTheService) {
    world.writeSucceeds = false;
    expectError(start(), "config_unwritable",
                "Could not write the VPN config. Reinstall Velk VPN.");
    EXPECT_EQ(world.events, (Events{"OpenSCManager", "OpenService VelkVPNTunnel 0x34", "Query",
                                    "Write", "CloseService", "CloseSCManager"}));
}

// The system message depends on the machine's language, so on Windows just the beginning is
// compared; rfind with position 0 is a "starts with" test.
TEST_F(TunnelPlugin, OsErrorTextIsTheOperationTheCodeAndTheSystemMessage) {
    const std::string text = formatOsError("StartService", 1056);
    EXPECT_EQ(text.rfind("StartService (error 1056): ", 0), 0u);
#ifndef _WIN32
    EXPECT_EQ(text, "StartService (error 1056): "); // no system message table here
#endif
    // The largest code must print as an unsigned number, not as -1, and the text keeps its form
    // for such an unusual code.
    EXPECT_EQ(
        formatOsError("OpenService", 0xFFFFFFFFu).rfind("OpenService (error 4294967295): ", 0), 0u);
}

// A state that cannot be read counts as possibly running, so the stop is sent. The call succeeds
// in all rows, also when there was nothing left to do. Stop opens the service with 0x24, a
// different mask from the one start uses.
TEST_F(TunnelPlugin, StopSendsStopUnlessTheServiceIsStoppedOrStopping) {
    struct Case {
        const char* name;
        std::uint32_t state;
        Win32Error queryError;
        bool sendsStop;
    };
    const Case cases[] = {
        {"query failed (0)", 0, 5, true},
        {"stopped", svc::kStateStopped, 0, false},
        {"start pending", svc::kStateStartPending, 0, true},
        {"stop pending", svc::kStateStopPending, 0, false},
        {"running", svc::kStateRunning, 0, true},
        {"continue pending", svc::kStateContinuePending, 0, true},
        {"pause pending", svc::kStatePausePending, 0, true},
        {"paused", svc::kStatePaused, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetEvents();
        world.status.currentState = c.state;
        world.queryError = c.queryError;
        expectSuccess(call("stop"));
        Events expected{"OpenSCManager", "OpenService VelkVPNTunnel 0x24", "Query"};
        if (c.sendsStop)
            expected.push_back("Control 1");
        expected.insert(expected.end(), {"CloseService", "CloseSCManager"});
        EXPECT_EQ(world.events, expected);
    }
}

TEST_F(TunnelPlugin, StopSucceedsWithoutTheServiceAndReportsOtherOpenFailures) {
    world.openError = svc::kErrorServiceDoesNotExist;
    expectSuccess(call("stop")); // nothing to stop
    world.openError = svc::kErrorAccessDenied;
    expectError(call("stop"), "stop_failed", formatOsError("OpenService", 5));
    // openError is still set from the step before, so this also shows that a failing manager is
    // reported ahead of a failing service.
    world.connectError = svc::kErrorAccessDenied;
    expectError(call("stop"), "stop_failed", formatOsError("OpenSCManager", 5));
    EXPECT_EQ(world.openHandles, 0);
}

// Unlike start and stop, status never reports an error: a failed open or query and an unknown
// state such as 99 all read as "disconnected". It also opens the service with a mask of its own,
// 0x4.
TEST_F(TunnelPlugin, StatusMapsEveryServiceStateAndFailuresReadDisconnected) {
    struct Case {
        std::uint32_t state;
        Win32Error queryError;
        const char* text;
    };
    const Case cases[] = {
        {0, 5, "disconnected"},
        {svc::kStateStopped, 0, "disconnected"},
        {svc::kStateStartPending, 0, "connecting"},
        {svc::kStateStopPending, 0, "connecting"},
        {svc::kStateRunning, 0, "connected"},
        {svc::kStateContinuePending, 0, "connecting"},
        {svc::kStatePausePending, 0, "connecting"},
        {svc::kStatePaused, 0, "disconnected"},
        {99, 0, "disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        resetEvents();
        world.status.currentState = c.state;
        world.queryError = c.queryError;
        expectSuccess(call("status"), Value(c.text));
        EXPECT_EQ(world.events, (Events{"OpenSCManager", "OpenService VelkVPNTunnel 0x4", "Query",
                                        "CloseService", "CloseSCManager"}));
    }
    // The state is set back to running so that "disconnected" below can come from the open
    // failures alone and not from the 99 left by the last case.
    world.status.currentState = svc::kStateRunning;
    world.queryError = 0;
    world.openError = svc::kErrorServiceDoesNotExist;
    expectSuccess(call("status"), Value("disconnected"));
    world.connectError = svc::kErrorAccessDenied;
    expectSuccess(call("status"), Value("disconnected"));
    EXPECT_EQ(world.openHandles, 0);
}

TEST_F(TunnelPlugin, StatsWithoutCountersIsNotOk) {
    // The third body has an upload counter but no download counter, and that is not enough: its 5
    // must not show up as "tx" in a reply that is not ok.
    for (const char* body : {"", R"({"message":"Unauthorized"})", R"({"uploadTotal":5})"}) {
        world.body = body;
        resetEvents();
        const auto s = stats();
        EXPECT_EQ(s.at("ok"), Value(false));
        EXPECT_EQ(s.at("rx"), Value(std::int64_t{0}));
        EXPECT_EQ(s.at("tx"), Value(std::int64_t{0}));
        EXPECT_EQ(s.at("dur"), Value(std::int64_t{0}));
        EXPECT_EQ(world.events, Events{"Get /connections"}); // nothing anchored
    }
}

TEST_F(TunnelPlugin, StatsReadsTheCountersInOrder) {
    // The space after one colon and the tab after the other are deliberate, since the numbers must
    // be found past either. "rx" comes from downloadTotal and "tx" from uploadTotal.
    world.body = R"({"downloadTotal": 12345, "uploadTotal":	678, "connections":[]})";
    world.processAge = 0;
    world.status.processId = 42;
    const Envelope e = call("stats");
    ASSERT_EQ(e.kind, Envelope::Kind::Success);
    EXPECT_EQ(e.result, Value(Map{{"ok", true},
                                  {"rx", std::int64_t{12345}},
                                  {"tx", std::int64_t{678}},
                                  {"dur", std::int64_t{0}}}));
}

TEST_F(TunnelPlugin, DurIsAnchoredAtTheServiceAgeWhenTheStartIsUnknown) {
    world.body = R"({"downloadTotal":1,"uploadTotal":1})";
    world.status.processId = 4242;
    world.processAge = 120;
    // With no start known, the first stats with counters looks up the service's process and places
    // the start 120 seconds before now.
    EXPECT_EQ(stats()["dur"], Value(std::int64_t{120}));
    EXPECT_EQ(world.events,
              (Events{"Get /connections", "OpenSCManager", "OpenService VelkVPNTunnel 0x4", "Query",
                      "ProcessAge 4242", "CloseService", "CloseSCManager"}));
    // Five and a half seconds later the exact value is 125.5, which is cut to 125. The process age
    // stays at 120 in the fake, so the growth comes from the clock.
    world.nowNs += 5 * kSecond + kSecond / 2;
    resetEvents();
    EXPECT_EQ(stats()["dur"], Value(std::int64_t{125})); // truncated, counted on
    EXPECT_EQ(world.events, Events{"Get /connections"});

    // "stop" forgets the start; the next stats re-anchors at the service's age.
    world.openError = svc::kErrorServiceDoesNotExist;
    // The start is forgotten even though the service is reported as not installed and no stop
    // could be sent.
    expectSuccess(call("stop"));
    world.openError = 0;
    world.processAge = 30;
    EXPECT_EQ(stats()["dur"], Value(std::int64_t{30}));
}

TEST_F(TunnelPlugin, UnknownServiceAgeAnchorsNow) {
    // A download counter alone is enough for "dur" to be counted, in contrast to the upload
    // counter alone.
    world.body = R"({"downloadTotal":1})";
    struct Case {
        const char* name;
        std::uint32_t pid;
        Win32Error openError;
        std::int64_t age;
    };
    // The age of 77 is a decoy in the rows where it must not be asked for: a "dur" of 77 would
    // show that it was used. An age of -1 means unknown and must not be taken as a number of
    // seconds.
    const Case cases[] = {
        {"no pid", 0, 0, 77},
        {"age unknown", 9, 0, -1},
        {"not installed", 9, svc::kErrorServiceDoesNotExist, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin = makePlugin();
        world.status.processId = c.pid;
        world.openError = c.openError;
        world.processAge = c.age;
        resetEvents();
        EXPECT_EQ(stats()["dur"], Value(std::int64_t{0}));
        const bool askedAge = std::find(world.events.begin(), world.events.end(), "ProcessAge 9") !=
                              world.events.end();
        EXPECT_EQ(askedAge, c.pid != 0 && c.openError == 0);
        // Moving the clock shows that the first call really set the start to its own time: the
        // next one gives 3, where a plugin that had remembered nothing would give 0 again.
        world.nowNs += 3 * kSecond;
        EXPECT_EQ(stats()["dur"], Value(std::int64_t{3}));
    }
}

// The walk over the processes behind "stats" runs once per engine: again when the engine or
// the service is restarted, when the plugin starts a new one and after a call that failed.
TEST_F(TunnelPlugin, TheListenerOwnerIsWalkedOncePerEngine) {
    std::vector<std::uint64_t> sockets{41};
    bool below = true;
    int walks = 0;
    // Both callbacks refer to locals of this test while owners is a fixture member that outlives
    // them, so the check may be used only while the test body runs.
    owners = std::make_shared<ListenerOwnerCheck>(ListenerOwnerCheck::Platform{
        .identify = [&](std::uint16_t) { return std::optional(sockets); },
        .ownedBelow =
            [&](std::uint16_t port, std::uint32_t servicePid) {
                EXPECT_EQ(port, 9191);
                EXPECT_EQ(servicePid, world.status.processId);
                ++walks;
                return below;
            },
    });
    // The plugin from the constructor was wired without an owner check and has no way to forget
    // one, so a new one is needed after owners is set.
    plugin = makePlugin();
    const std::string counters = R"({"downloadTotal":7,"uploadTotal":3})";
    world.body = counters;
    world.status.currentState = svc::kStateStopped;
    expectSuccess(start());
    world.status = {.currentState = svc::kStateRunning, .processId = 500};

    // Takes the running total of walks, not the number since the last step.
    const auto okAfter = [&](int expectedWalks) {
        EXPECT_EQ(stats().at("ok"), Value(true));
        EXPECT_EQ(walks, expectedWalks);
    };
    for (int i = 0; i < 5; ++i)
        okAfter(1);

    sockets = {42}; // the engine restarted: a new socket
    okAfter(2);
    okAfter(2);

    world.body = R"({"message":"Unauthorized"})"; // a call that failed
    // The remembered owner still serves this call, so the total stays at 2. The bad answer then
    // drops it, and the next call walks again although socket and process are the same.
    EXPECT_EQ(stats().at("ok"), Value(false));
    EXPECT_EQ(walks, 2);
    world.body = counters;
    okAfter(3);
    okAfter(3);

    world.status.processId = 501; // the service restarted
    okAfter(4);

    // The service has to look stopped, or start would answer "stopping". Socket 42 and process 501
    // are the same before and after, so the fifth walk can come from nothing but the start.
    world.status.currentState = svc::kStateStopped;
    expectSuccess(start()); // a new engine
    world.status = {.currentState = svc::kStateRunning, .processId = 501};
    okAfter(5);
    okAfter(5);

    // A refused listener is sent nothing and walked again on every call.
    below = false;
    // A new socket is needed for the refusal to be noticed, because the earlier approval is still
    // remembered for socket 42. A refusal is not remembered, so three calls bring the total from 5
    // to 6, 7 and 8.
    sockets = {43};
    world.secretsSent.clear();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(stats().at("ok"), Value(false));
        EXPECT_EQ(walks, 5 + i);
    }
    EXPECT_TRUE(world.secretsSent.empty());
}

// The six stats calls give the six expected entries. The first sends the empty secret, the next
// three send "from-stats", and the two after the start send "from-start". A secret that is not a
// string is ignored, and neither a start without one nor a stop clears what is stored.
TEST_F(TunnelPlugin, StartSetsTheSecretAndStatsOnlyFillsAnEmptyOne) {
    world.body = "{}";
    stats(Value(Map{{"clashSecret", ""}}));
    stats(Value(Map{{"clashSecret", "from-stats"}})); // empty so far: taken
    stats(Value(Map{{"clashSecret", "ignored"}}));    // never replaced by stats
    stats(Value(Map{{"clashSecret", Value(std::int64_t{1})}}));
    call("start", Value(Map{{"config", "{}"}, {"clashSecret", "from-start"}}));
    stats(Value(Map{{"clashSecret", "ignored again"}}));
    call("start", Value(Map{{"config", "{}"}})); // no secret: kept
    call("stop");
    stats();
    EXPECT_EQ(world.secretsSent,
              (std::vector<std::string>{"", "from-stats", "from-stats", "from-stats", "from-start",
                                        "from-start"}));
}

TEST_F(TunnelPlugin, LogsReturnTheTailAndUnknownOrMalformedCallsAreNotImplemented) {
    expectSuccess(call("logs"), Value("line 1\nline 2\n"));
    // Method names must match exactly: another case, a trailing space or an empty name is not
    // recognised.
    for (const char* name : {"Start", "status ", "", "restart"}) {
        EXPECT_EQ(call(name).kind, Envelope::Kind::NotImplemented) << name;
    }
    EXPECT_EQ(callRaw(Bytes{0xff, 0x00}).kind, Envelope::Kind::NotImplemented);
    EXPECT_TRUE(world.events.empty());
}

// The registration glue refuses a registrar it does not understand.
TEST(TunnelPluginRegistration, RejectsAnUnusableRegistrar) {
    // Counts what the plugin side asks of the host. The registrar copies below share this context,
    // so a call made through a refused one would show up here as well.
    struct Host {
        int handlers = 0;
        int adopted = 0;
    } host;
    VelkPluginRegistrar registrar{};
    registrar.structSize = sizeof registrar;
    registrar.abiVersion = VELK_REGISTRAR_ABI_VERSION;
    registrar.hostContext = &host;
    registrar.setMessageHandler = [](void* h, const char*, VelkMessageHandler,
                                     void*) -> std::int32_t {
        ++static_cast<Host*>(h)->handlers;
        return 0;
    };
    // The host takes over the plugin and has to release it through the given function. This one
    // does so at once, which works because the registered handler is never called afterwards.
    registrar.adoptPlugin = [](void* h, void* plugin, VelkDestroyFunction destroy) {
        ++static_cast<Host*>(h)->adopted;
        destroy(plugin);
    };
    // The environment is left empty, since registering a plugin needs none of its callbacks.
    auto make = [] {
        PluginEnvironment env;
        return std::make_unique<VelkTunnelWindowsPlugin>(std::move(env));
    };
    // Each refused registrar differs from the good one in a single field, so the size and the
    // version are checked independently. A null registrar is refused as well.
    VelkPluginRegistrar small = registrar;
    small.structSize = 8;
    EXPECT_FALSE(registerPlugin<VelkTunnelWindowsPlugin>(&small, "c", make));
    VelkPluginRegistrar future = registrar;
    future.abiVersion = VELK_REGISTRAR_ABI_VERSION + 1;
    EXPECT_FALSE(registerPlugin<VelkTunnelWindowsPlugin>(&future, "c", make));
    EXPECT_FALSE(registerPlugin<VelkTunnelWindowsPlugin>(nullptr, "c", make));
    // A refusal has to come before the handler is set, or the host would be left with a handler
    // whose plugin was never handed over.
    EXPECT_EQ(host.handlers, 0);
    EXPECT_TRUE(registerPlugin<VelkTunnelWindowsPlugin>(&registrar, "c", make));
    EXPECT_EQ(host.handlers, 1);
    EXPECT_EQ(host.adopted, 1);
}

} // namespace
