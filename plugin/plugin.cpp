/*
 * Answers channel calls by driving a Windows service through the service manager and by reading
 * counters from the engine's local control API. A start stages the configuration first and then
 * asks the service to run; if the service is already up, it is told to stop instead and the caller
 * has to call start again. A successful start leaves behind the control port and the start time,
 * which later stats calls use together with the kept secret. The start time can also be rebuilt
 * from the age of the service's process, so durations work for a tunnel this object did not start.
 * Outside effects go through the environment's functions, which systemEnvironment binds to the
 * real system.
 */
#include "plugin.h"

#include "channel/tunnel_protocol.h"
#include "clash_client.h"
#include "log_tail.h"
#include "platform/platform.h"
#include "staging_writer.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace velk_tunnel_windows {

using velk::channel::Map;
using velk::channel::MethodCall;
using velk::channel::MethodResult;
using velk::channel::Value;
namespace svc = velk::svc;
namespace protocol = velk::tunnel_protocol;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Stop is included because start() also sends a stop control when it finds the service already
// running. The bits are 0x04 for query, 0x10 for start and 0x20 for stop.
constexpr std::uint32_t kStartAccess =
    svc::kServiceQueryStatus | svc::kServiceStart | svc::kServiceStop;              // 0x34
constexpr std::uint32_t kStopAccess = svc::kServiceQueryStatus | svc::kServiceStop; // 0x24

// The running service's process id, 0 when unknown.
std::uint32_t servicePid(ServiceControl& control) {
    auto manager = control.connect();
    if (!manager)
        return 0;
    // Locals are destroyed in reverse order, so the service handle closes before the manager it
    // came from.
    auto service = (*manager)->openService(kServiceName, svc::kServiceQueryStatus);
    if (!service)
        return 0;
    const auto status = (*service)->query();
    return status ? status->processId : 0;
}

} // namespace

PluginEnvironment systemEnvironment() {
    PluginEnvironment env;
    env.serviceControl = makeSystemServiceControl();
    // A steady clock keeps durations from jumping when the wall clock is changed. Its readings
    // mean something only relative to each other.
    env.monotonicNowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    env.writeStagingConfig = [](const std::string& config) {
        return velk_tunnel_windows::writeStagingConfig(dataFolder(), config);
    };
    // The pointee stays put when the environment moves into the plugin. The plugin's calls
    // run one at a time, so the owner check's memory needs no lock.
    auto owners = std::make_shared<ListenerOwnerCheck>(ListenerOwnerCheck::systemPlatform());
    // The process id is looked up again on each request, so after a service restart the owner
    // check is given the new process. The captured pointer is not owning: the service control
    // object must live as long as this function is called.
    env.clashGet = [control = env.serviceControl.get(), owners](
                       std::uint16_t port, const std::string& path, const std::string& secret) {
        return velk_tunnel_windows::clashGet(port, path, secret, servicePid(*control), *owners);
    };
    env.forgetListenerOwner = [owners] {
        owners->forget();
    };
    env.loopbackPortTaken = [](std::uint16_t port) {
        return platform::loopbackPortTaken(port);
    };
    env.freeLoopbackPort = [] {
        return platform::freeLoopbackPort();
    };
    env.readLogTail = [] {
        return velk_tunnel_windows::readLogTail(engineLog(dataFolder()));
    };
    env.stagingUser = [] {
        return platform::currentUserId();
    };
    return env;
}

// Works from the code passed in, so callers can close their handles before formatting. Code 5 from
// "OpenService" gives "OpenService (error 5): " followed by the system's text.
std::string formatOsError(const char* operation, Win32Error code) {
    return std::string(operation) + " (error " + std::to_string(code) +
           "): " + platform::systemMessage(code);
}

// Zero is not a real service state, and each caller reads it differently: start() tries to start
// anyway, stop() still sends the stop, and status() reports disconnected.
std::uint32_t queryServiceState(ScService& service) {
    const auto status = service.query();
    return status ? status->currentState : 0;
}

// Until a start succeeds, stats() asks the default control port.
VelkTunnelWindowsPlugin::VelkTunnelWindowsPlugin(PluginEnvironment environment)
    : m_controlPort(kControlApiPort)
    , m_env(std::move(environment)) {}

VelkTunnelWindowsPlugin::~VelkTunnelWindowsPlugin() = default;

// Each branch must answer the result exactly once, including on its early returns.
void VelkTunnelWindowsPlugin::handleCall(const MethodCall& call, MethodResult& result) {
    const std::string& method = call.method;
    if (method == protocol::method::kStart)
        start(call.arguments, result);
    else if (method == protocol::method::kStop)
        stop(result);
    else if (method == protocol::method::kStatus)
        status(result);
    else if (method == protocol::method::kStats)
        stats(call.arguments, result);
    else if (method == protocol::method::kLogs)
        result.success(Value(m_env.readLogTail()));
    else
        result.notImplemented();
}

void VelkTunnelWindowsPlugin::start(const Value& args, MethodResult& result) {
    // The secret is kept whatever the outcome, before anything else happens.
    std::string config;
    if (const auto* c = velk::channel::findString(args, protocol::arg::kConfig))
        config = *c;
    // A call without this argument leaves the earlier secret in place.
    if (const auto* s = velk::channel::findString(args, protocol::arg::kClashSecret))
        m_clashSecret = *s;

    // A missing config and an empty one end here alike, before the service manager is contacted.
    if (config.empty()) {
        result.error(protocol::error::kStartFailed, "Empty VPN config.");
        return;
    }
    // Without it another member of the staging group could have the service promote a
    // document of theirs in place of this one. (An environment without the seam, a simulated
    // service, names nobody.)
    std::vector<std::string> startArgs;
    if (m_env.stagingUser) {
        const std::string user = m_env.stagingUser();
        if (user.empty()) {
            result.error(protocol::error::kStartFailed, "Could not tell the current user.");
            return;
        }
        startArgs.push_back(std::string(velk::tunnel_layout::kStagingOwnerArgument) + "=" + user);
    }

    auto connected = m_env.serviceControl->connect();
    if (!connected) {
        result.error(protocol::error::kStartFailed,
                     formatOsError("OpenSCManager", connected.error()));
        return;
    }
    std::unique_ptr<ScManager> manager = std::move(connected).value();
    auto opened = manager->openService(kServiceName, kStartAccess);
    if (!opened) {
        // The error code lives in the failed open result, not in the manager, so it can still be
        // read after this close.
        manager.reset();
        if (opened.error() == svc::kErrorServiceDoesNotExist)
            result.error(protocol::error::kServiceMissing,
                         "The Velk VPN tunnel service is not installed.");
        else
            result.error(protocol::error::kStartFailed,
                         formatOsError("OpenService", opened.error()));
        return;
    }
    std::unique_ptr<ScService> service = std::move(opened).value();

    // This is only a snapshot: the service may change state while the document is being staged.
    // The already-running branch below covers a start that slips in between.
    const std::uint32_t state = queryServiceState(*service);

    // Staged only once the service is known to exist, with a control port nobody holds.
    const ControllerPlan plan =
        planControllerPort(config, m_env.loopbackPortTaken, m_env.freeLoopbackPort);
    // The planned document is written, not the caller's, because the engine has to listen on the
    // port the plan chose. This happens even if the service turns out to be running; the caller's
    // next start plans and stages again.
    if (!m_env.writeStagingConfig(plan.config)) {
        service.reset();
        manager.reset();
        result.error(protocol::error::kConfigUnwritable,
                     "Could not write the VPN config. Reinstall Velk VPN.");
        return;
    }

    // The outcome is settled while the handles are open and reported only after they are closed.
    enum class Outcome { Started, Stopping, Failed } outcome = Outcome::Stopping;
    Win32Error startError = svc::kErrorSuccess;
    // A failed query counts as stopped, which leaves the decision to the service manager: if the
    // service is in fact running, the start call says so.
    if (state == 0 || state == svc::kStateStopped) {
        const auto started = service->start(startArgs);
        startError = started ? svc::kErrorSuccess : started.error();
        if (started) {
            // A new engine is a new process, so what was remembered about the old listener no
            // longer applies. The port and start time change only here, once the start has been
            // accepted, so a refused start leaves the previous values alone.
            forgetListenerOwner();
            m_controlPort = plan.port;
            m_startedAt = m_env.monotonicNowNs();
            m_startedAtKnown = true;
            outcome = Outcome::Started;
        } else if (startError == svc::kErrorServiceAlreadyRunning) {
            // Someone started it since the query: stop it, the caller retries.
            (void)service->control(svc::kControlStop);
            outcome = Outcome::Stopping;
        } else {
            outcome = Outcome::Failed;
        }
    } else if (state == svc::kStateStopPending) {
        outcome = Outcome::Stopping;
    } else {
        // A running tunnel never switches configuration in place: stop, then start again.
        (void)service->control(svc::kControlStop);
        // Start-pending and paused services come here too. The caller gets the same "restarting"
        // answer whether or not the stop control was accepted, and its next start reads the state
        // afresh.
        outcome = Outcome::Stopping;
    }

    // The service handle goes first, then the manager it was opened from.
    service.reset();
    manager.reset();
    switch (outcome) {
    case Outcome::Started:
        result.success();
        break;
    case Outcome::Stopping:
        result.error(protocol::error::kStopping, "The tunnel service is restarting.");
        break;
    case Outcome::Failed:
        result.error(protocol::error::kStartFailed, formatOsError("StartService", startError));
        break;
    }
}

void VelkTunnelWindowsPlugin::stop(MethodResult& result) {
    // Cleared before anything can fail, so the next answered stats call works out the start time
    // again from the service itself.
    m_startedAtKnown = false;

    auto connected = m_env.serviceControl->connect();
    if (!connected) {
        result.error(protocol::error::kStopFailed,
                     formatOsError("OpenSCManager", connected.error()));
        return;
    }
    std::unique_ptr<ScManager> manager = std::move(connected).value();
    auto opened = manager->openService(kServiceName, kStopAccess);
    if (!opened) {
        manager.reset();
        if (opened.error() == svc::kErrorServiceDoesNotExist)
            result.success(); // nothing to stop
        else
            result.error(protocol::error::kStopFailed,
                         formatOsError("OpenService", opened.error()));
        return;
    }
    std::unique_ptr<ScService> service = std::move(opened).value();
    const std::uint32_t state = queryServiceState(*service);
    // An unknown state of 0 passes this test, so the stop is still sent. Success below means the
    // request was made, not that the service has finished stopping; status() may report connecting
    // for a while.
    if (state != svc::kStateStopped && state != svc::kStateStopPending)
        (void)service->control(svc::kControlStop);
    service.reset();
    manager.reset();
    result.success();
}

void VelkTunnelWindowsPlugin::status(MethodResult& result) {
    // Failing to connect, open or query leaves 0, which falls through to disconnected. The caller
    // sees no error for any of these.
    std::uint32_t state = 0;
    if (auto manager = m_env.serviceControl->connect()) {
        if (auto service = (*manager)->openService(kServiceName, svc::kServiceQueryStatus))
            state = queryServiceState(**service);
    }
    const char* text = protocol::state::kDisconnected;
    switch (state) {
    case svc::kStateRunning:
        text = protocol::state::kConnected;
        break;
    case svc::kStateStartPending:
    case svc::kStateStopPending:
    case svc::kStateContinuePending:
    case svc::kStatePausePending:
        text = protocol::state::kConnecting;
        break;
    // Stopped and paused services also land here and count as disconnected.
    default:
        break;
    }
    result.success(Value(text));
}

// Calling an empty std::function throws, and an environment may leave this one unset, hence the
// test.
void VelkTunnelWindowsPlugin::forgetListenerOwner() {
    if (m_env.forgetListenerOwner)
        m_env.forgetListenerOwner();
}

// Returns -1 when the manager, the service or its process cannot be reached; stats() then counts
// from the current moment.
std::int64_t VelkTunnelWindowsPlugin::serviceUptimeSeconds() {
    // The process is measured while the service and manager handles are still open.
    auto manager = m_env.serviceControl->connect();
    if (!manager)
        return -1;
    auto service = (*manager)->openService(kServiceName, svc::kServiceQueryStatus);
    if (!service)
        return -1;
    const auto status = (*service)->query();
    // Windows reports process id 0 for a service that has no running process, so there is no age
    // to measure.
    if (!status || status->processId == 0)
        return -1;
    return m_env.serviceControl->processAgeSeconds(status->processId);
}

void VelkTunnelWindowsPlugin::stats(const Value& args, MethodResult& result) {
    // A secret already held wins over the one passed here. The argument only fills the gap when no
    // start has supplied one.
    if (m_clashSecret.empty()) {
        if (const auto* s = velk::channel::findString(args, protocol::arg::kClashSecret))
            m_clashSecret = *s;
    }
    const std::string body = m_env.clashGet(m_controlPort, "/connections", m_clashSecret);
    // The quoted key is the sign of a real answer; an empty body or an error text lacks it. The
    // call still succeeds, with ok false and zero counters, so a poller need not handle an error
    // while the engine is coming up. Forgetting the owner makes the next poll check the listener
    // again.
    if (body.find("\"downloadTotal\"") == std::string::npos) {
        forgetListenerOwner();
        result.success(Value(Map{{protocol::stats::kOk, false},
                                 {protocol::stats::kRx, std::int64_t{0}},
                                 {protocol::stats::kTx, std::int64_t{0}},
                                 {protocol::stats::kDur, std::int64_t{0}}}));
        return;
    }
    const std::int64_t rx = scrapeJsonInteger(body, "downloadTotal");
    const std::int64_t tx = scrapeJsonInteger(body, "uploadTotal");
    std::int64_t uptime = 0;
    // The service is asked only while no start time is held; later polls reuse the stored one.
    if (!m_startedAtKnown)
        uptime = serviceUptimeSeconds();
    const std::int64_t now = m_env.monotonicNowNs();
    // With an age of 90 s and the clock at 500 s, the start is set at 410 s, so a poll at 505 s
    // reports 95. An age of -1 is raised to 0, which puts the start at now and the duration at 0.
    if (!m_startedAtKnown) {
        // Anchored at the service's start, or now when its age is unknown.
        m_startedAt = now - std::max<std::int64_t>(uptime, 0) * kNanosPerSecond;
        m_startedAtKnown = true;
    }
    // Integer division drops the fraction: 2.9 s is reported as 2.
    const std::int64_t dur = (now - m_startedAt) / kNanosPerSecond;
    result.success(Value(Map{{protocol::stats::kOk, true},
                             {protocol::stats::kRx, rx},
                             {protocol::stats::kTx, tx},
                             {protocol::stats::kDur, dur}}));
}

} // namespace velk_tunnel_windows
