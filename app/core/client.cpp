/*
 * Assembles the client's core out of the services in AppContext and joins the parts that would
 * otherwise depend on each other in circles. Parts owns them, hands each one references or
 * closures to the others, and itself answers the tunnel probe's questions about selection,
 * evidence and reports. Construction has two stages: the members are built in declaration order,
 * then the constructor creates the report queue, the log learning and at last the root state,
 * which closures made earlier reach through pointers. Client::start loads stored state and starts
 * the root, whose dependencies build the VPN controller on request. Teardown begins with the root.
 */
#include "core/client.h"

#include "core/app_context.h"
#include "core/app_root/root_state.h"
#include "core/app_root/vpn_wiring.h"
#include "core/backend/device_session.h"
#include "core/backend/reports.h"
#include "core/backend/user_api.h"
#include "core/evidence/block_report_queue.h"
#include "core/evidence/engine_log_learning.h"
#include "core/evidence/evidence_seams.h"
#include "core/evidence/network_change.h"
#include "core/evidence/network_monitor.h"
#include "core/evidence/payload_check.h"
#include "core/evidence/probe_config.h"
#include "core/evidence/route_note_reporter.h"
#include "core/evidence/tunnel_probe.h"
#include "core/evidence/udp_tunnel_probe.h"
#include "core/selection/selection.h"
#include "core/tunnel/engine_inputs.h"

namespace velk {
namespace {

// Wraps a value already at hand for an interface that expects a task. The text is taken by value
// so that it lives in the coroutine frame, and as a QCoro task starts at once, it is finished on
// return.
QCoro::Task<QString> readyText(QString text) {
    co_return text;
}

// A new network monitor per controller, over the machine's interfaces.
class MonitorFeed final : public NetworkChangeFeed {
public:
    MonitorFeed(Scheduler& scheduler, const NetworkInterfaceSource& source)
        : m_monitor(scheduler, source) {}
    // Keeps at most one subscription. A new listener replaces the old one, which is unsubscribed
    // first so that a change is not delivered twice; an empty listener only unsubscribes.
    void setChangeListener(std::function<void()> listener) override {
        if (m_id)
            m_monitor.unsubscribe(m_id);
        m_id = listener ? m_monitor.subscribe(std::move(listener)) : 0;
    }
    void dispose() override { m_monitor.dispose(); }

private:
    PollingNetworkMonitor m_monitor;
    // 0 stands for no subscription.
    int m_id = 0;
};

// Endpoint memory, as the evidence side asks for it.
class SelectionAdapter final : public SelectionMemory, public NetworkKeySource {
public:
    // Holds a plain reference, so the Selection must outlive the adapter. One object serves both
    // interfaces: the learning and the network reaction use it as memory, the report queue as the
    // source of its network key.
    explicit SelectionAdapter(Selection& s)
        : m_s(s) {}
    void persistEndpointBench() override { m_s.penalties().persistEndpointBench(); }
    void endpointBenchVoided() override { m_s.penalties().endpointBenchVoided(); }
    void persistTransportMemory() override { m_s.penalties().persistTransportMemory(); }
    QCoro::Task<QString> benchNetworkKey() override {
        return readyText(m_s.penalties().benchNetworkKey());
    }

private:
    Selection& m_s;
};

class ChannelLogSource final : public EngineLogSource {
public:
    explicit ChannelLogSource(TunnelChannel& channel)
        : m_channel(channel) {}
    QCoro::Task<std::optional<QString>> fetchTunnelLogs() override {
        return WindowsTunnelBridge::fetchTunnelLogs(m_channel);
    }

private:
    TunnelChannel& m_channel;
};

} // namespace

// The order of the members is part of the design. They are initialised from top to bottom, and the
// Deps functions called in their initialisers bind references to members above them; moving a
// member up can bind a reference to something not yet constructed or dereference an empty pointer.
struct Client::Parts final : ProbeSelection, ProbePassiveEvidence, ProbeReports {
    // The channel must not be null, since engineLog dereferences it during construction. The
    // interface source may be null: the machine's own interfaces through Qt are used then.
    Parts(AppContext& c, std::unique_ptr<TunnelChannel> ch,
          std::unique_ptr<NetworkInterfaceSource> ifs)
        : ctx(c)
        , channel(std::move(ch))
        , interfaces(ifs ? std::move(ifs) : std::make_unique<QtNetworkInterfaceSource>()) {}

    AppContext& ctx;
    std::unique_ptr<TunnelChannel> channel;
    std::unique_ptr<NetworkInterfaceSource> interfaces;
    RemoteConfigEngineLookups lookups{ctx.remoteConfig()};
    UserApi userApi{ctx.network(), ctx.deployment().backendBase()};
    Reports reports{ctx.scheduler(), ctx.network(), ctx.backendEndpoints()};
    // Stands between the queue and Reports; the queue gets this sender and not Reports itself.
    ReportsSender reportsSender{reports};
    DeviceSession deviceSession{deviceSessionDeps()};
    // Declared before selection: its seams call into these.
    std::unique_ptr<BlockReportQueue> blockQueue;
    // Like its two neighbours, empty until the Client constructor fills it. The selection's
    // closures dereference the queue and the learning without a check, so no seam that uses them
    // may run before the wiring is done.
    std::unique_ptr<EngineLogLearning> learning;
    std::unique_ptr<VelkVpnAppState> root;
    // Mutable: the probe's read-only questions go through selection parts that tidy up as
    // they read (expired entries).
    mutable Selection selection{selectionDeps(), selectionSeams()};
    SelectionAdapter memory{selection};
    ChannelLogSource engineLog{*channel};
    RouteNoteReporter routeNotes{routeNoteDeps()};
    NetworkChangeReaction networkChange{networkChangeDeps()};
    RemoteProbeConfig probeConfig{ctx.remoteConfig(), ctx.deployment()};
    PayloadChecks payload{payloadDeps()};
    UdpTunnelProbe udp{ctx.network(), ctx.scheduler(), ctx.secureRandom(),
                       stunServersOf(ctx.deployment())};
    // Comes last because it takes references to payload, udp and probeConfig, and to this object
    // under three interfaces.
    TunnelProbe probe{tunnelProbeDeps()};

    // --- Wiring, one layer each ---
    DeviceSession::Deps deviceSessionDeps() {
        return DeviceSession::Deps{
            .scheduler = ctx.scheduler(),
            .preferences = ctx.preferences(),
            .protection = ctx.secretProtection(),
            .secureRandom = ctx.secureRandom(),
            .log = ctx.connectLog(),
            .endpoints = ctx.backendEndpoints(),
            .api = userApi,
            .state = ctx.deviceSession(),
            .dialRecord = ctx.dialRecord(),
            .blockReports = ctx.blockReports(),
        };
    }
    // Runs while the members below selection do not exist yet, so it may name only the context and
    // members declared earlier. The settings are passed as a closure because they can still be
    // null and are looked up on each call.
    SelectionDeps selectionDeps() {
        return SelectionDeps{
            .scheduler = ctx.scheduler(),
            .seededRandom = ctx.seededRandom(),
            .preferences = ctx.preferences(),
            .deployment = ctx.deployment(),
            .log = ctx.connectLog(),
            .remoteConfig = ctx.remoteConfig(),
            .deviceSession = ctx.deviceSession(),
            .dialRecord = ctx.dialRecord(),
            .bench = ctx.bench(),
            .transportMemory = ctx.transportMemory(),
            .chain = ctx.chain(),
            .entryRotator = ctx.entryRotator(),
            .portTier = ctx.portTier(),
            .probe = ctx.probe(),
            .engineEvidence = ctx.engineEvidence(),
            .routeNotes = ctx.routeNotes(),
            .groupTrace = ctx.groupTrace(),
            .network = &ctx.network(),
            .settings = [this] { return ctx.settingsOrNull(); },
        };
    }
    // Every closure captures this and looks up its target when called. That is how selection can
    // refer to routeNotes, declared after it, and to the queue, the learning and the root, which
    // are created later still.
    SelectionSeams selectionSeams() {
        return SelectionSeams{
            .networkDigest =
                [this] {
                    auto digest = currentDigest(*interfaces);
                    // No digest becomes an empty string, so the seam has a single text value for
                    // "unknown".
                    return digest ? *digest : QString();
                },
            .fetchExitIp = [this] { return exitIp(); },
            .foreignRouteNote =
                [this](const QString& exitIp) {
                    const auto& notes = ctx.routeNotes();
                    // Inside the closure this name means the free function, not the field being
                    // initialised. The second argument tells whether the exit address is the entry
                    // address of a node in the remote configuration.
                    return foreignRouteNote(exitIp,
                                            ctx.remoteConfig().nodeForEntryIp(exitIp).has_value(),
                                            notes.lineExitIp);
                },
            .foreignTunnelReport =
                [this](bool whileConnected) {
                    routeNotes.reportForeignTunnelIfAny(whileConnected);
                },
            .queueBlockReport =
                [this](const QString& kind, const QString& payload) {
                    blockQueue->queueBlockReport(kind, payload);
                },
            .flushBlockReports = [this] { blockQueue->flushBlockReports(); },
            .awaitEngineLearning = [this] { return learning->learnDeadEntryIpsFromEngine(); },
            .reconnect = [this](const QString& cause) { return reconnect(cause); },
            .connected =
                [this] {
                    // Both checks are needed: the root is created last and destroyed first, and it
                    // can be without a controller. In either case the answer is false, as it is
                    // for wantsTunnel below.
                    return root && root->vpn() && root->vpn()->state() == VpnState::connected;
                },
            .wantsTunnel = [this] { return root && root->vpn() && root->vpn()->connectIntent(); },
        };
    }
    // Binds *interfaces, the same source that the network digest and the monitors read.
    RouteNoteReporter::Deps routeNoteDeps() {
        return RouteNoteReporter::Deps{
            .scheduler = ctx.scheduler(),
            .log = ctx.connectLog(),
            .notes = ctx.routeNotes(),
            .probe = ctx.probe(),
            .remoteConfig = ctx.remoteConfig(),
            .network = &ctx.network(),
            .interfaces = *interfaces,
            .exitIpUrl = exitIpEchoUrlOf(ctx.deployment()),
        };
    }
    NetworkChangeReaction::Deps networkChangeDeps() {
        return NetworkChangeReaction::Deps{
            .log = ctx.connectLog(),
            .chain = ctx.chain(),
            .dialRecord = ctx.dialRecord(),
            .bench = ctx.bench(),
            .transportMemory = ctx.transportMemory(),
            .engineEvidence = ctx.engineEvidence(),
            .routeNotes = ctx.routeNotes(),
            .selection = memory,
        };
    }
    PayloadChecks::Deps payloadDeps() {
        return PayloadChecks::Deps{
            .net = ctx.network(),
            .scheduler = ctx.scheduler(),
            .probe = ctx.probe(),
            .meter = ctx.probeRxMeter(),
            .log = ctx.connectLog(),
            .targets =
                [this] {
                    // Asked for on each call of the closure, not copied once at construction, so
                    // later checks can follow a changed configuration.
                    const ProbeSettings s = probeConfig.settings();
                    return PayloadTargets{s.payloadHost, s.pinnedPayloadAddresses};
                },
        };
    }
    // Passes this object three times, once for each interface it implements; the overrides further
    // down are the probe's way to the other parts.
    TunnelProbe::Deps tunnelProbeDeps() {
        return TunnelProbe::Deps{
            .scheduler = ctx.scheduler(),
            .net = ctx.network(),
            .probe = ctx.probe(),
            .meter = ctx.probeRxMeter(),
            .dial = ctx.dialRecord(),
            .log = ctx.connectLog(),
            .payload = payload,
            .udp = udp,
            .selection = *this,
            .evidence = *this,
            .reports = *this,
            .config = probeConfig,
        };
    }
    // Has to run before wireEngineLogLearning, which dereferences blockQueue. The device id is a
    // closure, so it is asked for when the queue needs it and not while wiring.
    void wireBlockReportQueue() {
        blockQueue = std::make_unique<BlockReportQueue>(BlockReportQueue::Deps{
            .state = ctx.blockReports(),
            .preferences = ctx.preferences(),
            .remoteConfig = ctx.remoteConfig(),
            .log = ctx.connectLog(),
            .sender = reportsSender,
            .networkKey = memory,
            .deviceId = [this] { return deviceSession.ensureDeviceIdCached(); },
        });
    }
    // The learning writes its findings to the same queue that selection and the probe use, so all
    // three share one list of block reports.
    void wireEngineLogLearning() {
        learning = std::make_unique<EngineLogLearning>(EngineLogLearning::Deps{
            .scheduler = ctx.scheduler(),
            .log = ctx.connectLog(),
            .evidence = ctx.engineEvidence(),
            .bench = ctx.bench(),
            .remoteConfig = ctx.remoteConfig(),
            .dialRecord = ctx.dialRecord(),
            .deviceSession = ctx.deviceSession(),
            .groupTrace = ctx.groupTrace(),
            .reports = *blockQueue,
            .selection = memory,
            .engineLog = engineLog,
        });
    }
    // Assigned afterwards instead of through SelectionDeps. The closure reads the device id anew
    // on every call, then asks the backend.
    void wireFleetTierStatus() {
        selection.portTier().fleetTierStatus = [this] {
            return userApi.fleetTierStatus(deviceSession.ensureDeviceIdCached());
        };
    }

    // A failed lookup becomes an empty string; the caller cannot tell it from an empty answer.
    QCoro::Task<QString> exitIp() {
        auto fetched = routeNotes.fetchExitIp();
        auto answer = co_await std::move(fetched);
        co_return answer.value_or(QString());
    }
    // The cause is taken by value because the coroutine may outlive the caller's string. Without a
    // root or a controller it finishes at once and does nothing.
    QCoro::Task<void> reconnect(QString cause) {
        if (root && root->vpn())
            co_await root->vpn()->reconnect(cause);
    }

    // --- ProbeSelection ---
    std::optional<QString> currentNode() const override {
        // An empty dialed node means none was dialed; it is turned into nullopt so that the probe
        // has just one form of "no node" to handle.
        const QString node = ctx.dialRecord().current.dialedNode;
        return node.isEmpty() ? std::nullopt : std::optional<QString>(node);
    }
    QString activeTransport() const override { return selection.chain().activeTransport(); }
    QString activeEntryAddress() const override { return selection.chain().activeEntryIp(); }
    QStringList entryPool() const override {
        // Without a current node the pool is resolved for an empty name, and selection decides
        // what that yields. This const method can call it because selection is mutable.
        return selection.resolveEntryPool(currentNode().value_or(QString()));
    }
    bool chainHasUntriedMember() const override {
        return selection.chain().chainHasUntriedMember();
    }
    bool cdnFrontInUse() const override {
        return ctx.dialRecord().current.dialedCdnHost.has_value();
    }
    bool crossTransportGroupActive() const override {
        return selection.cdn().crossTransportGroupActive();
    }
    bool reservedTierDial() const override { return ctx.dialRecord().dialTier; }
    // Takes the transport that is active at the moment of the call, so it records the proven one
    // only if the chain has not moved on since the proof.
    void rememberGoodTransport() override {
        selection.penalties().rememberGoodTransport(selection.chain().activeTransport());
    }
    // The flags are userInitiated and voidEvidence, in the order used in buildController: this
    // reset is not the user's doing and leaves the evidence standing.
    void resetChainAfterProof() override { selection.chain().resetTransportChain(false, false); }
    void rememberReservedTierProven() override {
        selection.portTier().rememberReservedTierProven();
    }

    // --- ProbePassiveEvidence ---
    QCoro::Task<void> learnFromEngineLog() override {
        // The same learning run that selection awaits through awaitEngineLearning, so both feed
        // one set of results.
        return learning->learnDeadEntryIpsFromEngine();
    }
    QSet<QString> liveEngineDeadIps() override { return learning->liveEngineDeadIps(); }
    QCoro::Task<void> checkIpv6Escape() override {
        // Without a controller the answer is false, and the reporter is still called with it.
        // Nothing here waits; the coroutine form only satisfies the interface.
        const bool ipv6 = root && root->vpn() && root->vpn()->bridge().tunCarriesIpv6();
        routeNotes.reportIpv6EscapeIfAny(ipv6);
        co_return;
    }
    QCoro::Task<void> reportForeignTunnelAndRoute() override {
        // A recorded dial time stands for "while connected". The tunnel check runs to its end
        // first, then the route check is awaited.
        routeNotes.reportForeignTunnelIfAny(ctx.probe().dialedAt.has_value());
        co_await routeNotes.reportForeignRouteIfAny();
    }
    void noteEgress(const QString& address) override { routeNotes.noteEgress(address); }

    // --- ProbeReports ---
    QCoro::Task<bool> reportTransportSuccess(TransportSuccess s) override {
        const QString deviceId = deviceSession.ensureDeviceIdCached();
        // The fixed true marks a success. It goes straight to Reports and its result returns to
        // the probe, whereas blocks go through the queue below.
        return reports.reportTransport(s.transport, deviceId, s.entryAddress, true, s.node, s.kbps);
    }
    void queueBlockReport(const QString& kind, const QString& payload) override {
        blockQueue->queueBlockReport(kind, payload);
    }

    // Called by the root through its closure, not during wiring. The controller keeps references
    // and closures into this object, so it must be gone before any part is destroyed.
    std::unique_ptr<VpnController> buildController() {
        auto made = buildVpnController(VpnWiring{
            .bridge =
                {
                    .scheduler = ctx.scheduler(),
                    .channel = *channel,
                    .links = selection,
                    .remoteConfig = ctx.remoteConfig(),
                    .lookups = lookups,
                    .deployment = ctx.deployment(),
                    .groupTrace = ctx.groupTrace(),
                    .log = ctx.connectLog(),
                    .secureRandom = ctx.secureRandom(),
                    .preferences = ctx.preferences(),
                    .protection = ctx.secretProtection(),
                },
            .dialFlags = ctx.dialFlags(),
            .settings = [this] { return ctx.settingsOrNull(); },
            .remoteConfig = ctx.remoteConfig(),
            .probe = ctx.probe(),
            .probeRxMeter = ctx.probeRxMeter(),
            .tunnelProbe = [this] { return probe.tunnelProbe(); },
            .networkMonitor = [this]() -> std::unique_ptr<NetworkChangeFeed> {
                // Each call makes a separate feed, so disposing of one controller's monitor does
                // not touch another's; the interface source behind them is shared.
                return std::make_unique<MonitorFeed>(ctx.scheduler(), *interfaces);
            },
            .recordUsage =
                [this](std::int64_t total, std::int64_t received) {
                    selection.penalties().recordUsage(total, received);
                },
            .penalizeLastDialedEndpoint =
                [this] { selection.penalties().penalizeLastDialedEndpoint(); },
            .resetTransportChain =
                [this](bool userInitiated, bool voidEvidence) {
                    selection.chain().resetTransportChain(userInitiated, voidEvidence);
                },
            .chainHasUntriedMember = [this] { return selection.chain().chainHasUntriedMember(); },
            .onNetworkChanged = [this] { networkChange.onNetworkChanged(); },
        });
        // A failed build is logged and becomes a null controller. This is one reason why the code
        // here tests root->vpn() before using it.
        if (!made) {
            ctx.connectLog().add(QStringLiteral("start-up: ") + made.error());
            return nullptr;
        }
        return std::move(*made);
    }

    // Evaluated when the root is created, after the wiring, though its closures look up their
    // targets only when they are called.
    RootStateDeps rootDeps() {
        return RootStateDeps{
            .scheduler = ctx.scheduler(),
            .routeNotes = ctx.routeNotes(),
            .buildVpnController = [this] { return buildController(); },
            .fetchRemoteConfig = [this] { return ctx.remoteConfig().fetch(); },
            .cdnForced = [this] { return ctx.remoteConfig().cdnForced(); },
            .egressIp = [this] { return ctx.remoteConfig().egressIp(); },
            .deviceId = [this] { return deviceSession.ensureDeviceIdCached(); },
            .ping = [this](QString id, QString platform,
                           QString version) { return userApi.ping(id, platform, version); },
            .appVersionText = [this] { return ctx.remoteConfig().appVersionText(); },
            .initDeviceSession = [this] { return deviceSession.initDeviceSession(); },
            .noteEgress = [this](const QString& egress) { routeNotes.noteEgress(egress); },
            .rememberLineExitIp = [this] { routeNotes.rememberLineExitIp(); },
            .reportForeignTunnel = [this](bool whileConnected) -> QCoro::Task<void> {
                // The lambda only forwards to a member coroutine. Were it a coroutine itself, it
                // would read its captures through the closure object, which can be gone by the
                // time it resumes.
                return foreignTunnel(whileConnected);
            },
            .portTierChecks =
                [this](VpnController& vpn) {
                    // On a disconnect both calls run, onDisconnected first; for any other state
                    // only the general notification does. The order lets the notification work on
                    // what the disconnect has already changed.
                    if (vpn.state() == VpnState::disconnected)
                        selection.portTier().onDisconnected();
                    selection.portTier().onControllerNotification();
                },
        };
    }
    // Does its work before it returns, since QCoro tasks start at once; the task type is there for
    // the root's interface.
    QCoro::Task<void> foreignTunnel(bool whileConnected) {
        routeNotes.reportForeignTunnelIfAny(whileConnected);
        co_return;
    }
};

Client::Client(AppContext& context, std::unique_ptr<TunnelChannel> channel,
               std::unique_ptr<NetworkInterfaceSource> interfaces)
    : m(std::make_unique<Parts>(context, std::move(channel), std::move(interfaces))) {
    // The order of these four steps matters: the learning needs the queue, and the root comes last
    // so that whatever it calls is already wired.
    m->wireBlockReportQueue();
    m->wireEngineLogLearning();
    m->wireFleetTierStatus();
    m->root = std::make_unique<VelkVpnAppState>(m->rootDeps());
}

// Left to itself, Parts would destroy its members from the bottom up, so selection and the probe
// would go before the root, which is declared above them. Resetting also empties the pointer
// before the old root is deleted, so closures that test root during the teardown find it null.
Client::~Client() {
    // The root goes first: the controller's callbacks point into the parts.
    if (m)
        m->root.reset();
}

namespace {
// The part up to the first real wait runs inside the call, so the cache has been read when start()
// moves on to its next line. The service is held by reference and must outlive the fetch.
QCoro::Task<void> loadCacheThenFetch(RemoteConfigService& config) {
    config.loadCache();
    auto fetch = config.fetch();
    co_await std::move(fetch);
}
} // namespace

// Dropping the returned task does not cancel it: a QCoro coroutine that is still waiting runs on
// by itself.
Result<void, QString> Client::start() {
    // The cache, then a fetch whose result nobody waits for; the endpoint memory is read
    // while the rest starts.
    loadCacheThenFetch(m->ctx.remoteConfig());
    m->selection.penalties().loadLastGood();
    m->selection.portTier().load();
    // This result is all the caller learns; a failed fetch of the configuration does not make the
    // start fail.
    return m->root->initState();
}

VelkVpnAppState& Client::root() {
    return *m->root;
}
// May be null, so callers have to check it. The root owns the controller, and the pointer must not
// be kept beyond the root's life.
VpnController* Client::vpn() {
    return m->root->vpn();
}
// The channel belongs to Parts; the reference is valid as long as this Client exists.
TunnelChannel& Client::channel() {
    return *m->channel;
}

} // namespace velk
