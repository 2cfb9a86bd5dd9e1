/*
 * Answers one dial with a share link and writes down in the dial record what was chosen, so that a
 * failure can be charged to the right thing. resolveLinkSteps runs a fixed ladder: config refresh,
 * operator pin, forced CDN, choice of server, leads, another server or the transport chain, and
 * last an entry address. The first step that returns a link ends the ladder. The steps share the
 * dial record, the chain state and the bench; resolveTunnelOptions reads that record, so it
 * belongs after resolveLink. Coroutines test a liveness token after a wait before they touch the
 * selection again.
 */
#include "core/selection/link_resolution.h"

#include "core/async/random.h"
#include "core/async/tasks.h"
#include "core/deployment/deployment.h"
#include "core/links/endpoint_assignment.h"
#include "core/links/share_link.h"
#include "core/log/connect_log.h"
#include "core/model/server_model.h"
#include "core/remote_config/remote_config.h"
#include "core/selection/selection.h"
#include "core/settings/settings_store.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/device_session_state.h"
#include "core/state/dial_record.h"
#include "core/state/probe_state.h"
#include "core/state/route_notes.h"
#include "core/state/transport_memory.h"

#include <cmath>

namespace velk {

namespace {

const QString kAuto = QStringLiteral("auto");
const QString kHk1 = QStringLiteral("hk-1");
const QString kReality = QStringLiteral("reality");
const QString kCdn = QStringLiteral("cdn");
const QString kHysteria2 = QStringLiteral("hysteria2");

QString yesNo(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The base transport, cdn and an empty pin are not in this list, so linkForUsableOperatorPin
// passes them over without a log line.
bool isPinnable(const QString& t) {
    return t == QLatin1String("shadowsocks") || t == QLatin1String("hysteria2") ||
           t == QLatin1String("tuic") || t == QLatin1String("xhttp") ||
           t == QLatin1String("webproxy");
}

} // namespace

// --- Configuration freshness ---

QCoro::Task<bool> LinkResolution::fetchAndNote() {
    // The token is taken before the wait, because the selection can be gone when the fetch ends;
    // the result is then returned without touching the record.
    const LivenessToken alive = m_s.liveness();
    auto fetch = m_s.deps().remoteConfig.fetch(kFetchBudget);
    const bool ok = co_await std::move(fetch);
    // A late success still counts: the configuration service is reachable again.
    if (alive && ok)
        m_s.deps().dialRecord.configFailStreak = 0;
    co_return ok;
}

// The placed country wins over the one the device reports, and the log mentions the device's when
// they differ. Case is ignored: HK against hk is no difference.
void LinkResolution::logConfigOutcome(bool ok, Millis elapsed) {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    const QString placed = config.placedCountry();
    const QString device = config.deviceCountry();
    QString country;
    if (!placed.isEmpty()) {
        country = placed;
        if (!device.isEmpty() && device.compare(placed, Qt::CaseInsensitive) != 0)
            country += QStringLiteral(" (device said %1)").arg(device);
    } else {
        country = device.isEmpty() ? QStringLiteral("?") : device;
    }
    const QString chain = m_s.transportChainList().join(QLatin1Char('>'));
    if (ok)
        m_s.log(QStringLiteral("config: ok in %1ms via %2 (cc=%3 chain=%4)")
                    .arg(elapsed)
                    .arg(config.fetchSource(), country, chain));
    else
        m_s.log(QStringLiteral("config: UNREACHABLE (using cached/baked values) after %1ms "
                               "(cc=%2 chain=%3)")
                    .arg(elapsed)
                    .arg(country, chain));
}

QCoro::Task<void> LinkResolution::refreshConfig(bool rapid) {
    DialRecord& rec = m_s.deps().dialRecord;
    // The fetch was already made for this dial, so nobody waits for another. A QCoro task starts
    // when it is called and runs on after its handle is dropped; a rapid retry starts none.
    if (rec.configFetchedForDial) {
        if (!rapid)
            fetchAndNote(); // in the background; only its success is noted
        co_return;
    }
    // Set before the wait, so a second call that comes in meanwhile takes the short way above.
    rec.configFetchedForDial = true;
    const LivenessToken alive = m_s.liveness();
    Scheduler& scheduler = m_s.deps().scheduler;
    const Millis start = scheduler.now();
    auto waited =
        co_await withTimeout(scheduler, fetchAndNote(), rapid ? kRapidFetchWait : kFetchWait);
    if (!alive)
        co_return;
    // A timeout counts as a failure. The streak is what countDialAndSpotRapidRetry reads on the
    // next dial, and it is held at 99.
    const bool ok = waited.value_or(false);
    if (ok)
        rec.configFailStreak = 0;
    else
        rec.configFailStreak = std::clamp(rec.configFailStreak + 1, 0, 99);
    logConfigOutcome(ok, scheduler.now() - start);
}

// --- Small answers ---

QString LinkResolution::deviceEndpointKey(const QString& credential, const QString& deviceId) {
    return credential.isEmpty() ? deviceId : credential;
}

// An empty answer means that the published host is kept: either it is not benched, or no other
// candidate is free of a bench. Candidates are tried in the order hrwOrder gives for this key.
QString LinkResolution::unbenchedEndpoint(const QString& key, const QString& host,
                                          const QStringList& candidates) {
    if (!m_s.penalties().ipPenalized(host))
        return {};
    for (const QString& ip : hrwOrder(key, kReality, candidates))
        if (!ip.isEmpty() && ip != host && !m_s.penalties().ipPenalized(ip))
            return ip;
    return {};
}

// A CDN server gets 443 whatever the tier is. For the others dialTier chooses between 443 and
// 8443, so decideDialTier must have run before the port is meaningful.
int LinkResolution::tierPortFor(const QString& node) const {
    const auto server = m_s.deps().remoteConfig.serverFor(node);
    if (server && server->isCdn())
        return 443;
    return m_s.deps().dialRecord.dialTier ? 443 : 8443;
}

// Builds the link in layers: the server's own link or the built-in fallback, then the usable
// credential, then another address if the host is benched, then the port. quiet is for callers
// that put their own address in and would make the log line untrue.
QString LinkResolution::baseLinkFor(const QString& node, bool quiet) {
    const SelectionDeps& d = m_s.deps();
    const auto server = d.remoteConfig.serverFor(node);
    QString link = server && isValidVlessLink(server->link)
                       ? server->link
                       : d.deployment.string(QStringLiteral("builtin_fallback_link"));
    const QString credential = m_s.usableCredential();
    if (!credential.isEmpty())
        link = withUuid(link, credential);
    const QString host = hostOfShareLink(link);
    QStringList candidates = d.remoteConfig.entryIpsFor(node).value_or(QStringList());
    const auto& pool = d.remoteConfig.entryAddresses().entryPool();
    // Once an entry pool is known, candidates outside this server's part of it are dropped. A
    // server the pool does not list loses them all, and the link then keeps its published host.
    if (!pool.isEmpty()) {
        const QStringList listed = pool.value(node);
        candidates.removeIf([&listed](const QString& ip) { return !listed.contains(ip); });
    }
    const QString alt =
        unbenchedEndpoint(deviceEndpointKey(m_s.credential(), m_s.deviceId()), host, candidates);
    if (!alt.isEmpty() && !quiet)
        m_s.log(QStringLiteral("entry: the published endpoint for %1 is benched right now — "
                               "dialing %2 instead, which this device has not condemned")
                    .arg(node, alt));
    return shareLinkWithEndpoint(link, alt, tierPortFor(node));
}

// With fewer than two fingerprints there is nothing to choose, and the link keeps the one it has.
// Otherwise the index is drawn from 0 up to the pool size minus one.
QString LinkResolution::rotateFingerprint(const QString& link) {
    const QStringList& pool = m_s.deps().remoteConfig.values().utlsFpPool;
    if (pool.size() < 2)
        return link;
    const auto i = m_s.deps().seededRandom.nextBelow(std::uint64_t(pool.size()));
    return withFingerprint(link, pool[qsizetype(i)]);
}

// Reads dialedNode and dialedTransport from the current record, so callers must set the node
// first; a stale node would check the wrong server for Hysteria2. The user's UDP setting, a
// credential and a Hysteria2 endpoint are required, and a non-empty narrowed set must contain
// hysteria2.
bool LinkResolution::udpPrimaryDial() {
    const SelectionDeps& d = m_s.deps();
    SettingsStore* settings = d.settings ? d.settings() : nullptr;
    const QString protocol = settings ? settings->protocol() : kAuto;
    if (protocol != QLatin1String("udp"))
        return false;
    if (!d.remoteConfig.hysteria2For(d.dialRecord.current.dialedNode))
        return false;
    if (m_s.credential().isEmpty())
        return false;
    const QStringList narrowed = m_s.narrowedReadyTransports();
    if (!narrowed.isEmpty() && !narrowed.contains(QStringLiteral("hysteria2")))
        return false;
    const QString& t = d.dialRecord.current.dialedTransport;
    return t != QLatin1String("shadowsocks") && t != QLatin1String("tuic") && !udpPrimaryCharged();
}

bool LinkResolution::udpPrimaryCharged() {
    // A UDP-first dial that failed was charged to Hysteria2; until that charge ends the
    // user's UDP choice falls back to TCP, or the pool would never empty.
    const QString hy2 = QStringLiteral("hysteria2");
    return m_s.deps().chain.current.chainTried.contains(hy2) ||
           m_s.chain().transportRecentlyDead(hy2);
}

// The remembered address has to belong to this very server and be among the entries offered now.
// An address served as a spare is turned down, so that success on a spare does not make it the
// regular entry.
bool LinkResolution::stickyLastGoodLeads(const QString& node, const QStringList& entries) const {
    const TransportMemory& memory = m_s.deps().transportMemory;
    if (!m_s.stickyLastGoodEnabled() || memory.lastGoodNode != node || !memory.lastGoodIp ||
        memory.lastGoodIp->isEmpty() || !entries.contains(*memory.lastGoodIp))
        return false;
    return !m_s.deps().remoteConfig.servedAsSpare(node, *memory.lastGoodIp);
}

// wide collects members with a live address, narrow those whose live addresses include one that is
// no spare. With A regular, B on spares and C without live addresses, the answer is A; if B alone
// is live, it is B.
QStringList LinkResolution::dialableGroupMembers(const QStringList& members) {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    QStringList wide;
    QStringList narrow;
    for (const QString& member : members) {
        const QStringList live = m_s.liveIps(config.entryIpsFor(member).value_or(QStringList()));
        if (live.isEmpty())
            continue;
        wide << member;
        for (const QString& ip : live)
            if (!config.servedAsSpare(member, ip)) {
                narrow << member;
                // One regular address is enough; going on would add the member again and give it
                // more turns in the rotation.
                break;
            }
    }
    return narrow.isEmpty() ? wide : narrow;
}

// A remembered transport leads just the first dial of an episode: once something was tried, the
// chain order decides. It must still be in the current chain and not be marked dead.
QString LinkResolution::leadCandidate(const QStringList& chain, const QSet<QString>& tried,
                                      const QSet<QString>& recentlyDead,
                                      const QString& remembered) {
    // The base transport is the pool's own path, not a lead.
    if (remembered.isEmpty() || remembered == kReality || !tried.isEmpty())
        return {};
    if (chain.contains(remembered) && !recentlyDead.contains(remembered))
        return remembered;
    return {};
}

// serverLeadRoute looks failures up under this key and linkForLiveRouteLead records it for
// penalizeLastDialedEndpoint, so both must build it here or failed leads would be offered again.
QString LinkResolution::leadKey(const QString& transport, const QString& address) {
    return transport + QLatin1Char('@') + address;
}

// The own pool wins unless escalation is forced, then another server with live addresses, then the
// chain. Forced with a full pool and another live server gives node; forced with the same server
// or none gives chain.
DialStep LinkResolution::dialStepFor(const std::optional<QString>& other,
                                     const QStringList& otherPool, const QString& node, bool forced,
                                     const QStringList& pool) {
    if (!forced && !pool.isEmpty())
        return DialStep::pool;
    if (!other || other->isEmpty())
        return DialStep::chain;
    if (*other != node && !otherPool.isEmpty())
        return DialStep::node;
    return DialStep::chain;
}

// Dead transports move to the end instead of dropping out. For the chain reality, cdn, tuic, xhttp
// with cdn dead and xhttp remembered, the order is xhttp, reality, tuic, cdn. A remembered
// transport leads even if it is marked dead.
QStringList LinkResolution::orderChainForDevice(const QStringList& chain,
                                                const QSet<QString>& recentlyDead,
                                                const QString& remembered) {
    QStringList order;
    if (!remembered.isEmpty() && chain.contains(remembered))
        order << remembered;
    for (const QString& t : chain)
        if (t != remembered && !recentlyDead.contains(t))
            order << t;
    for (const QString& t : chain)
        if (t != remembered && recentlyDead.contains(t))
            order << t;
    return order;
}

// Looks for the first transport that was held back by the narrowed set and can still be built for
// this server. An empty set means nothing is held back, so there is nothing to probe.
QString LinkResolution::narrowProbeCandidate(const QStringList& order, const QString& node) {
    const QStringList narrowed = m_s.narrowedReadyTransports();
    if (narrowed.isEmpty())
        return {};
    const auto& tried = m_s.deps().chain.current.chainTried;
    for (const QString& t : order) {
        // The base transport is not narrowed, so there is nothing to probe on it.
        if (t == kCdn || t == kReality || tried.contains(t) || narrowed.contains(t))
            continue;
        if (m_s.chain().canBuildTransport(t, node, true, true) &&
            m_s.chain().transportEndpointReady(t, node))
            return t;
    }
    return {};
}

// Other devices' routes are a hint for a device that knows nothing itself: with a remembered
// transport, or once this episode tried something, none is offered. The list's order is kept and
// the first route that passes the tests is taken.
std::optional<LiveRoute> LinkResolution::serverLeadRoute(const QString& node) {
    if (m_s.penalties().deviceRemembersATransport() ||
        !m_s.deps().chain.current.chainTried.isEmpty())
        return std::nullopt;
    const QStringList chain = m_s.transportChainList();
    const QSet<QString> dead = m_s.recentlyDeadTransports();
    const QList<LiveRoute>& routes = m_s.deps().remoteConfig.values().liveRoutes;
    // Six routes are looked at and no more, even if the first six are skipped.
    for (qsizetype i = 0; i < routes.size() && i < 6; ++i) {
        const LiveRoute& route = routes[i];
        const QString& t = route.transport;
        const QString head = QStringLiteral("lead skipped %1@%2: ").arg(t, route.ip);
        if (!chain.contains(t)) {
            m_s.log(head + QStringLiteral("not in this country's chain"));
            continue;
        }
        if (dead.contains(t)) {
            m_s.log(head + QStringLiteral("this device benched it recently"));
            continue;
        }
        // The base transport is tracked by server and the others by address, so each is looked up
        // under the kind of path its dial is compared by.
        const QString path = t == kReality ? m_s.chain().memberPath(t, route.serverId)
                                           : TransportChain::walkPath(t, route.ip);
        // A higher rank means dialled more recently. An equal rank passes, so the route is still
        // offered when neither path was dialled.
        if (m_s.chain().walkRank(path) > directRank(node)) {
            m_s.log(head + QStringLiteral("it was dialled on this network after the direct path "
                                          "to %1 and has not carried since")
                               .arg(node));
            continue;
        }
        if (m_s.penalties().failedLeadsNow(leadKey(t, route.ip))) {
            m_s.log(head + QStringLiteral("it was led with and failed since the last verified "
                                          "payload — a network flap does not make it fresh "
                                          "again"));
            continue;
        }
        // The route must be for the server already chosen and its address unbenched in that
        // server's pool. A cdn route does not pass here; fronts are picked by the remembered lead
        // and the chain.
        const bool dialable = route.serverId == node &&
                              m_s.liveIps(m_s.resolveEntryPool(node)).contains(route.ip) &&
                              t != kCdn && m_s.chain().canBuildTransport(t, node, true) &&
                              m_s.chain().transportEndpointReady(t, node);
        if (!dialable) {
            m_s.log(head + QStringLiteral("not dialable here — wrong node, the address is "
                                          "penalised, or this build cannot emit that transport"));
            continue;
        }
        return route;
    }
    return std::nullopt;
}

// Transports the server does not offer get an empty address, so the map has the same four keys
// each time. escalateToOtherNodeElseChain calls this again when it changes the server.
void LinkResolution::fillRouteIps(const QString& node) {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    QMap<QString, QString> ips;
    ips.insert(QStringLiteral("hysteria2"),
               config.hysteria2For(node) ? config.hysteria2For(node)->server : QString());
    ips.insert(QStringLiteral("tuic"),
               config.tuicFor(node) ? config.tuicFor(node)->server : QString());
    ips.insert(QStringLiteral("xhttp"),
               config.xhttpFor(node) ? config.xhttpFor(node)->server : QString());
    ips.insert(QStringLiteral("shadowsocks"),
               config.shadowsocksFor(node) ? config.shadowsocksFor(node)->server : QString());
    m_s.deps().dialRecord.current.dialedRouteIps = ips;
}

// The entry fields are emptied so that a failure is charged to the front pickCdnLink recorded and
// not to an entry address that was not dialled. The link gets the device's id first, then the
// server's region, then a fingerprint.
QString LinkResolution::cdnAnswer(const QString& link, const QString& node) {
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    dial.dialedEntryIp.clear();
    dial.dialedEntryNode.clear();
    dial.dialedNode = node;
    return rotateFingerprint(m_s.cdn().regionCdnLink(m_s.cdn().cdnLinkWithDeviceUuid(link), node));
}

// --- The dial ---

// Each step below either answers the dial with a link or leaves the next step
// to decide.

bool LinkResolution::countDialAndSpotRapidRetry() {
    const SelectionDeps& d = m_s.deps();
    DialRecord& rec = d.dialRecord;
    ++d.probe.dialCounter;
    d.log.advanceGeneration();
    const Millis startedAt = m_s.wallNow();
    // Rapid means that two config fetches in a row failed and the last resolve was less than
    // kRapidWindow ago. The previous time is read before it is overwritten below; the other way
    // round the gap would be zero each time.
    const bool rapid = rec.configFailStreak >= 2 && rec.lastResolveAt &&
                       startedAt - *rec.lastResolveAt < kRapidWindow;
    rec.lastResolveAt = startedAt;
    return rapid;
}

void LinkResolution::resetRecordsForNewDial() {
    const SelectionDeps& d = m_s.deps();
    // Runs before the first step that fills in the dial, so values of the previous dial do not
    // show through in this one.
    d.probe.beginDial();
    // The probe reads the dial's age on the monotonic clock, like its other
    // stamps.
    d.probe.dialedAt = m_s.now();
    d.routeNotes.beginDial();
    d.dialRecord.beginDial();
}

std::optional<QString> LinkResolution::linkForUsableOperatorPin(const QString& id) {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    const QString pinned = config.forcedTransportFor(m_s.deviceId());
    if (!isPinnable(pinned))
        return std::nullopt;
    // The pin is handled before a server is chosen, so auto has no server yet and stands for hk-1.
    const QString pinNode = id == kAuto ? kHk1 : id;
    // shadowsocks and webproxy count as usable without a lookup; the other three need an endpoint
    // configured for this server.
    bool usable = pinned == QLatin1String("shadowsocks") || pinned == QLatin1String("webproxy");
    if (pinned == QLatin1String("hysteria2"))
        usable = config.hysteria2For(pinNode).has_value();
    else if (pinned == QLatin1String("tuic"))
        usable = config.tuicFor(pinNode).has_value();
    else if (pinned == QLatin1String("xhttp"))
        usable = config.xhttpFor(pinNode).has_value();
    const bool credential = !m_s.credential().isEmpty();
    if (credential && usable) {
        m_s.log(QStringLiteral("pin: %1 — ops pinned this device to one transport, so this "
                               "dial has NO group and NO failover")
                    .arg(pinned));
        DialRecord::Dial& dial = m_s.deps().dialRecord.current;
        dial.dialedTransport = pinned;
        // resolveTunnelOptions passes this on, so the engine learns that the dial is pinned.
        dial.pinnedDial = true;
        dial.dialedNode = pinNode;
        return baseLinkFor(pinNode);
    }
    // An unusable pin is logged and given up, and the dial goes through the ordinary steps instead
    // of ending without a link.
    m_s.log(QStringLiteral("pin: %1 NOT usable here (cred=%2 endpoint=%3 platform=true) — "
                           "ignoring the pin")
                .arg(pinned, yesNo(credential), yesNo(usable)));
    return std::nullopt;
}

std::optional<QString> LinkResolution::linkForForcedCdnAsRequested(const QString& id) {
    if (!m_s.deps().remoteConfig.cdnForced())
        return std::nullopt;
    // The pick is not strict here, unlike in the lead and chain steps, because with CDN forced
    // there is no other path to go to.
    const QString link = m_s.cdn().cdnLinkWithDeviceUuid(m_s.cdn().pickCdnLink());
    if (!isValidVlessLink(link))
        return std::nullopt;
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    dial.dialedEntryIp.clear();
    dial.dialedEntryNode.clear();
    // The record needs a server, so auto is noted as hk-1, while the region in the link is built
    // from the id as it was asked for.
    dial.dialedNode = id == kAuto ? kHk1 : id;
    return rotateFingerprint(m_s.cdn().regionCdnLink(link, id));
}

void LinkResolution::leaveCdnRecordToCdnSteps() {
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    // pickCdnLink records host and key as soon as it answers, even if the link was then turned
    // down. Left in place, they would make a later failure on another transport bench that front.
    dial.dialedCdnHost.reset();
    dial.dialedCdnKey.reset();
    m_s.penalties().cancelLastGoodDetection();
}

void LinkResolution::suspendCredentialDialingWithoutTraffic() {
    if (m_s.usableCredential().isEmpty())
        return;
    DialRecord& rec = m_s.deps().dialRecord;
    // Counts dials, not failures; recordUsage sets it back to zero when traffic flows. The
    // comparison below is strict, so with a limit of N the credential is suspended on dial N + 1
    // in a row.
    ++rec.credentialDialsWithoutTraffic;
    if (rec.credentialDialsWithoutTraffic > kCredentialDialsWithoutTraffic)
        rec.credentialSuspended = true;
}

QCoro::Task<QString> LinkResolution::bestNodeElseHk1() {
    // The race decides first. Without a winner the answer is hk-1 when it is listed or nothing is
    // listed at all, and otherwise the first listed server. An empty answer means the selection is
    // gone, which the caller tests for itself.
    const LivenessToken alive = m_s.liveness();
    auto pick = m_s.bestServer().pickBestNodeId();
    const auto best = co_await std::move(pick);
    if (!alive)
        co_return QString();
    if (best)
        co_return *best;
    const QList<ServerNode> list = serverList(m_s.deps().remoteConfig);
    bool hasHk1 = false;
    for (const ServerNode& n : list)
        hasHk1 = hasHk1 || n.id == kHk1;
    // The condition covers both tests, as || binds tighter than the conditional operator; first()
    // is therefore not reached with an empty list.
    co_return list.isEmpty() || hasHk1 ? kHk1 : list.first().id;
}

QCoro::Task<QString> LinkResolution::rotatedGroupMemberElseBestNode(QString id) {
    // An id that is no group comes back as it is. For a group the rotator is keyed by the group's
    // id, so groups take turns independently. If no member has a live address the best-server race
    // decides, and without a winner the id itself is returned.
    const LivenessToken alive = m_s.liveness();
    const QStringList members = m_s.deps().remoteConfig.groupMembers(id);
    if (members.isEmpty())
        co_return id;
    const QStringList dialable = dialableGroupMembers(members);
    if (!dialable.isEmpty())
        co_return m_s.rotator().pick(id, dialable);
    auto pick = m_s.bestServer().pickBestNodeId();
    const auto best = co_await std::move(pick);
    if (!alive)
        co_return QString();
    co_return best.value_or(id);
}

std::optional<QString> LinkResolution::linkForRememberedLead(const QString& lead,
                                                             const QString& node) {
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    if (lead == kCdn) {
        // A strict pick: a lead is a shortcut, and taking a benched front for it would be worse
        // than going on to the next step.
        const QString link =
            m_s.deps().remoteConfig.cdnEnabled() ? m_s.cdn().pickCdnLink(true) : QString();
        if (isValidVlessLink(link)) {
            dial.chainPick = kCdn;
            m_s.log(QStringLiteral("lead: cdn — it carried real bulk here recently (host=%1)")
                        .arg(dial.dialedCdnHost.value_or(QString())));
            return cdnAnswer(link, node);
        }
        // The pick may have written a host and key for a link that is not used, so they are
        // withdrawn before another step fills the record.
        dial.dialedCdnHost.reset();
        dial.dialedCdnKey.reset();
    } else if (!lead.isEmpty()) {
        if (m_s.chain().canBuildTransport(lead, node) &&
            m_s.chain().transportEndpointReady(lead, node)) {
            // chainPick names what this dial stands for, so that a failure can burn this transport
            // in the chain.
            dial.chainPick = lead;
            dial.dialedTransport = lead;
            m_s.log(QStringLiteral("lead: %1 — it carried real bulk here recently").arg(lead));
            dial.dialedNode = node;
            return baseLinkFor(node);
        }
    }
    return std::nullopt;
}

// Fills in leadKey besides the usual fields, so that a failure stops this route from being led
// with for ten minutes without condemning it for good.
std::optional<QString> LinkResolution::linkForLiveRouteLead(const QString& node) {
    const auto route = serverLeadRoute(node);
    if (!route)
        return std::nullopt;
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    const QString& t = route->transport;
    dial.chainPick = t;
    dial.leadKey = leadKey(t, route->ip);
    QString line = QStringLiteral("lead: %1 on %2 — ").arg(t, route->ip);
    if (route->kbps >= 1)
        line += QStringLiteral("%1 kbit/s ").arg(route->kbps);
    if (route->fromAdmin)
        line += QStringLiteral("(operator-set for this country, not a measurement)");
    else
        line +=
            QStringLiteral("for other devices here %1m ago").arg(qint64(route->age.count() / 60));
    m_s.log(line);
    // Must come before udpPrimaryDial, which looks up Hysteria2 for the server in the record.
    dial.dialedNode = node;
    if (t == kReality) {
        const bool udp = udpPrimaryDial();
        // A UDP-first dial goes to Hysteria2, so the TCP entry address and its server stay empty
        // and a failure does not bench them.
        dial.dialedEntryIp = udp ? QString() : route->ip;
        dial.dialedEntryNode = udp ? QString() : node;
        if (udp)
            dial.chainPick = kHysteria2; // what a UDP-first dial dials
        return rotateFingerprint(shareLinkWithEndpoint(
            baseLinkFor(node, true), route->ip, m_s.deps().dialRecord.dialTier ? 443 : 8443));
    }
    dial.dialedTransport = t;
    // resolveTunnelOptions hands this address on as the one to dial, so the engine goes to the
    // address the route was reported for.
    dial.dialedTransportEndpoint = route->ip;
    return baseLinkFor(node);
}

// Reading the request also uses it up, so one failed group dial forces one escalation.
// penalizeLastDialedEndpoint sets it again after the next one.
bool LinkResolution::takeForcedChainEscalation() {
    ChainState& chain = m_s.deps().chain;
    if (!chain.forceChainEscalation)
        return false;
    chain.forceChainEscalation = false;
    m_s.log(QStringLiteral("chain: forced — the engine group owns the endpoint choice, so the "
                           "pool can never empty; escalating by transport instead"));
    return true;
}

// node and entries are in-out: without a link, linkForEntryAddress goes on with whatever they
// hold. The pool step leaves them alone, the node step switches both to the other server, and an
// exhausted chain fills entries with the unfiltered pool.
std::optional<QString>
LinkResolution::escalateToOtherNodeElseChain(const std::optional<QString>& other, bool forced,
                                             const QStringList& chain, const QSet<QString>& dead,
                                             QString& node, QStringList& entries) {
    // Benched addresses are filtered out first, so another server whose pool is fully benched
    // counts as having none and the chain is walked instead.
    const QStringList otherPool = other ? m_s.liveIps(m_s.resolveEntryPool(*other)) : QStringList();
    switch (dialStepFor(other, otherPool, node, forced, entries)) {
    case DialStep::pool:
        return std::nullopt;
    case DialStep::node:
        node = *other;
        entries = otherPool;
        fillRouteIps(node); // the record describes the node that is dialled
        return std::nullopt;
    case DialStep::chain:
        break;
    }
    if (auto link = walkChain(chain, dead, node))
        return link;
    entries = rearmExhaustedChain(node);
    return std::nullopt;
}

// Tries the transports that are ready, and a probe of one that is held back when none is. The
// transport fields are cleared first, so a walk that finds nothing leaves no transport in the
// record.
std::optional<QString> LinkResolution::walkChain(const QStringList& chain,
                                                 const QSet<QString>& dead, const QString& node) {
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    dial.dialedTransport.clear();
    dial.dialedTransportEndpoint.clear();
    const QString remembered = m_s.penalties().deviceRemembersATransport()
                                   ? m_s.deps().transportMemory.lastGoodTransport
                                   : QString();
    // Two orderings in turn: orderChainForDevice puts the remembered transport first and dead ones
    // last, then walkOrder arranges that by when the paths were dialled.
    const QStringList order =
        m_s.chain().walkOrder(orderChainForDevice(chain, dead, remembered), node, remembered);
    if (auto link = linkForFirstReadyChainTransport(order, node))
        return link;
    return linkForNarrowedProbe(order, node);
}

// The rank of the server's direct path is the yardstick that leads and chain members are compared
// with.
Millis LinkResolution::directRank(const QString& node) {
    return m_s.chain().walkRank(m_s.chain().memberPath(kReality, node));
}

// Without an earlier dial of the direct path there is nothing to yield to, and the entry pool
// takes the dial. Otherwise the ready member with the lowest rank below the direct path's wins:
// with direct at 500, tuic at 300 and xhttp at 400, it is tuic.
std::optional<QString> LinkResolution::chainMemberBeforeDirectPath(const QStringList& chain,
                                                                   const QSet<QString>& dead,
                                                                   const QString& node) {
    const auto direct = m_s.chain().lastDialled(m_s.chain().memberPath(kReality, node));
    if (!direct)
        return std::nullopt;
    const SelectionDeps& d = m_s.deps();
    std::optional<QString> due;
    Millis dueRank = *direct;
    for (const QString& t : orderChainForDevice(chain, dead, QString())) {
        if (t == kReality)
            continue;
        // Asks strictPickPossible instead of picking, because pickCdnLink would write a front into
        // the record while the members are still being compared.
        const bool ready = t == kCdn ? d.remoteConfig.cdnEnabled() && m_s.cdn().strictPickPossible()
                                     : m_s.chain().canBuildTransport(t, node, true) &&
                                           m_s.chain().transportEndpointReady(t, node);
        if (!ready)
            continue;
        const Millis rank = m_s.chain().transportRank(t, node);
        // Strictly less, so on equal ranks the member that comes earlier in the chain order stays,
        // and the direct path keeps a tie.
        if (rank < dueRank) {
            due = t;
            dueRank = rank;
        }
    }
    return due;
}

std::optional<QString> LinkResolution::linkForFirstReadyChainTransport(const QStringList& order,
                                                                       const QString& node) {
    const SelectionDeps& d = m_s.deps();
    DialRecord::Dial& dial = d.dialRecord.current;
    // The base transport dials the entry pool itself, so it is passed over when the server has no
    // unbenched address. Other transports do not depend on this.
    const bool nodeHasLive = !m_s.liveIps(m_s.resolveEntryPool(node)).isEmpty();
    QString selected;
    for (const QString& t : order) {
        if ((t == kReality && !nodeHasLive) || d.chain.current.chainTried.contains(t))
            continue;
        if (t == kCdn) {
            // A link that does not hold up is no reason to stop: the front is taken back out of
            // the record and the walk goes on with the next transport.
            const QString link =
                d.remoteConfig.cdnEnabled() ? m_s.cdn().pickCdnLink(true) : QString();
            if (isValidVlessLink(link)) {
                dial.chainPick = kCdn;
                m_s.log(QStringLiteral("chain: cdn selected (host=%1)")
                            .arg(dial.dialedCdnHost.value_or(QString())));
                return cdnAnswer(link, node);
            }
            dial.dialedCdnHost.reset();
            dial.dialedCdnKey.reset();
            continue;
        }
        if (m_s.chain().canBuildTransport(t, node) && m_s.chain().transportEndpointReady(t, node)) {
            dial.chainPick = t;
            dial.probingNarrowed = false;
            m_s.log(QStringLiteral("chain: %1 selected").arg(t));
            // "" stands for the base transport in the record.
            dial.dialedTransport = t == kReality ? QString() : t;
            dial.dialedTransportEndpoint.clear();
            selected = t;
            break;
        }
    }
    if (selected.isEmpty())
        return std::nullopt;
    // The server is recorded without an address, so a failure benches its whole pool for 5 minutes
    // instead of a single address.
    dial.dialedEntryIp.clear();
    dial.dialedEntryNode = node;
    dial.dialedNode = node;
    return baseLinkFor(node);
}

std::optional<QString> LinkResolution::linkForNarrowedProbe(const QStringList& order,
                                                            const QString& node) {
    const QString probe = narrowProbeCandidate(order, node);
    if (probe.isEmpty())
        return std::nullopt;
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    dial.chainPick = probe;
    // Tells penalizeLastDialedEndpoint to leave out the transport report. The dial is otherwise
    // recorded like an ordinary chain pick, so the bench on this device still applies.
    dial.probingNarrowed = true;
    m_s.log(QStringLiteral("chain: probing %1 even though the propagation window has not "
                           "elapsed — everything else is spent and the alternative is "
                           "re-dialing a penalised endpoint. A failure here is NOT reported "
                           "to the control plane.")
                .arg(probe));
    dial.dialedTransport = probe;
    dial.dialedTransportEndpoint.clear();
    dial.dialedEntryIp.clear();
    dial.dialedEntryNode = node;
    dial.dialedNode = node;
    return baseLinkFor(node);
}

// The pool comes back without the bench filter, as a dial to a benched address is the last thing
// left to offer. Clearing the tried set lets the next escalation start over instead of finding the
// chain spent again.
QStringList LinkResolution::rearmExhaustedChain(const QString& node) {
    const SelectionDeps& d = m_s.deps();
    m_s.log(QStringLiteral("chain: EXHAUSTED — no transport available, dialing the raw "
                           "(penalised) pool; ss=true hy2=%1 cdn=%2")
                .arg(yesNo(d.remoteConfig.hysteria2For(node).has_value()),
                     yesNo(d.remoteConfig.cdnEnabled())));
    rearmChain();
    return m_s.resolveEntryPool(node);
}

void LinkResolution::rearmChain() {
    ChainState& chain = m_s.deps().chain;
    // The count matters beyond the log: from the first full cycle on, entryAddressFor stops
    // preferring live routes and leaves the choice to the sticky address or the rotator.
    ++chain.current.chainCycles;
    m_s.log(QStringLiteral("chain: re-armed after a full cycle (n=%1) — every member is "
                           "offered again on the next escalation")
                .arg(chain.current.chainCycles));
    chain.current.chainTried.clear();
}

// The device's own last good address comes first, then an address other devices report, then the
// rotator's turn. An empty pool gives an empty answer.
QString LinkResolution::entryAddressFor(const QString& node, const QStringList& entries,
                                        const QStringList& live) {
    const SelectionDeps& d = m_s.deps();
    std::optional<QString> routeIp;
    if (d.chain.current.chainCycles < 1)
        for (const LiveRoute& route : d.remoteConfig.values().liveRoutes)
            if (route.transport == kReality && route.serverId == node && live.contains(route.ip)) {
                // The first matching route in list order is taken, provided its address is in
                // live, so a reported address that this device benched is not used.
                routeIp = route.ip;
                break;
            }
    if (stickyLastGoodLeads(node, entries))
        return *d.transportMemory.lastGoodIp;
    if (routeIp)
        return *routeIp;
    if (!entries.isEmpty())
        return m_s.rotator().pick(node, entries);
    return {};
}

// Explains in the log why the bench was not followed. With live empty there was no choice;
// otherwise the address was chosen while unbenched ones stood by, and their number is logged.
void LinkResolution::logBenchedEntryDialedAnyway(const QString& ip, const QStringList& live) {
    if (ip.isEmpty() || !m_s.penalties().ipPenalized(ip))
        return;
    if (live.isEmpty())
        m_s.log(QStringLiteral("entry: %1 is benched and is being dialed anyway — nothing in "
                               "this pool is unbenched, and a dial to a suspect endpoint "
                               "beats no dial at all")
                    .arg(ip));
    else
        m_s.log(QStringLiteral("entry: %1 is benched and was dialed anyway — nothing on this "
                               "path filters the bench, and %2 unbenched address(es) were "
                               "passed over")
                    .arg(ip)
                    .arg(live.size()));
}

// The last step of the ladder. live is worked out again from entries, since these may be the
// unfiltered pool of an exhausted chain.
QString LinkResolution::linkForEntryAddress(const QString& node, const QStringList& entries) {
    const QStringList live = m_s.liveIps(entries);
    const QString ip = entryAddressFor(node, entries, live);
    logBenchedEntryDialedAnyway(ip, live);
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    // Set before udpPrimaryDial, which reads the server from the record.
    dial.dialedNode = node;
    const bool udp = udpPrimaryDial();
    // On a UDP-first dial the entry fields stay empty and hysteria2 becomes the chain pick, so a
    // failure is charged to Hysteria2 and not to a TCP address that was not the one in use.
    dial.dialedEntryIp = udp ? QString() : ip;
    dial.dialedEntryNode = udp ? QString() : node;
    if (udp)
        dial.chainPick = kHysteria2; // what a UDP-first dial dials
    return rotateFingerprint(shareLinkWithEndpoint(baseLinkFor(node, true), ip, tierPortFor(node)));
}

// The walk over every path. A path is a transport over its endpoint: a server's entry pool
// for the base transport (the entry rotator takes its addresses in turn), a CDN front, the
// own server of any other transport. Each dial notes its path and the time, per network; a
// verified payload takes the path out again (it carried, it did not fail), a tap forgets all.
// - The best-server race ranks servers by when their direct path was last dialled here
//   (never first), then by speed; a race nobody answered takes the least recently dialled
//   server once anything was dialled here, instead of the default server every time.
// - A server whose direct path was dialled already yields to a chain member dialled less
//   recently (never first); the chain is walked in that order, a remembered lead first, and
//   coming back to a member this episode tried re-arms the chain.
// - Benches and dead marks hold a failed path back only for their time: it comes back once
//   everything fresher was dialled. A failed path is retried later, never dropped.
// So every dial, failover or dead-end retry alike, takes the least recently dialled path
// that is not benched: paths not yet tried on this network before paths that failed, and
// each path within as many dials as there are paths.
QCoro::Task<QString> LinkResolution::resolveLink(QString id) {
    const LivenessToken alive = m_s.liveness();
    auto steps = resolveLinkSteps(std::move(id));
    QString link = co_await std::move(steps);
    // An empty link means that nothing was dialled, so no path is marked as used; otherwise it
    // would fall behind paths that really had their turn.
    if (alive && !link.isEmpty())
        m_s.chain().recordDial();
    co_return link;
}

// The rules in their fixed order; every step after an await first checks that
// the selection still exists.
QCoro::Task<QString> LinkResolution::resolveLinkSteps(QString id) {
    const LivenessToken alive = m_s.liveness();
    // Must run before refreshConfig, which changes the fail streak that this reads.
    const bool rapid = countDialAndSpotRapidRetry();
    auto refresh = refreshConfig(rapid);
    co_await std::move(refresh);
    if (!alive)
        co_return QString();
    resetRecordsForNewDial();
    // A usable pin ends the ladder before any server race or chain step, so no failover choice can
    // override it.
    if (auto link = linkForUsableOperatorPin(id))
        co_return *link;
    // The tier has to be settled before the steps below build their links, because tierPortFor
    // turns it into a port.
    m_s.portTier().decideDialTier();
    if (auto link = linkForForcedCdnAsRequested(id))
        co_return *link;
    leaveCdnRecordToCdnSteps();
    suspendCredentialDialingWithoutTraffic();
    if (id == kAuto) {
        auto best = bestNodeElseHk1();
        id = co_await std::move(best);
        if (!alive)
            co_return QString();
    }
    // Given its own copy of id, which has to live through the waits inside that coroutine.
    auto member = rotatedGroupMemberElseBestNode(id);
    QString node = co_await std::move(member);
    if (!alive)
        co_return QString();
    fillRouteIps(node);
    // Chain and dead set are read once, so the lead, the chain member check and the walk of this
    // dial work from the same picture.
    const QStringList chain = m_s.transportChainList();
    const QSet<QString> dead = m_s.recentlyDeadTransports();
    QString lead = leadCandidate(chain, m_s.deps().chain.current.chainTried, dead,
                                 m_s.penalties().rememberedGoodTransport());
    if (!lead.isEmpty() && m_s.chain().transportRank(lead, node) > directRank(node)) {
        // Dialled here after the server's own path and not carried since: the walk takes the
        // older path first and offers this one again in its turn.
        m_s.log(QStringLiteral("lead skipped %1: it was dialled on this network after the direct "
                               "path to %2 and has not carried since")
                    .arg(lead, node));
        lead.clear();
    }
    if (auto link = linkForRememberedLead(lead, node))
        co_return *link;
    // Skipped as well when there was a remembered lead that gave no link; the dial then goes on to
    // the pool.
    if (lead.isEmpty())
        if (auto link = linkForLiveRouteLead(node))
            co_return *link;
    QStringList entries = m_s.liveIps(m_s.resolveEntryPool(node));
    // Read into a variable of its own. Behind the || below it would not run when entries is empty,
    // and the request would stay set for a later dial.
    const bool forced = takeForcedChainEscalation();
    if (forced || entries.isEmpty()) {
        auto pick = m_s.bestServer().pickBestNodeId(node);
        const auto other = co_await std::move(pick);
        if (!alive)
            co_return QString();
        if (auto link = escalateToOtherNodeElseChain(other, forced, chain, dead, node, entries))
            co_return *link;
    } else if (const auto member = chainMemberBeforeDirectPath(chain, dead, node)) {
        m_s.log(QStringLiteral("walk: the direct path to %1 was dialled on this network more "
                               "recently than %2 — the chain takes this dial")
                    .arg(node, *member));
        // Coming back to a member this episode tried is a full cycle: all are offered again.
        if (m_s.deps().chain.current.chainTried.contains(*member))
            rearmChain();
        if (auto link = walkChain(chain, dead, node))
            co_return *link;
    }
    // Reached with the chosen server, or with the one escalation switched to. If a chain walk
    // found no link, this is still an answer for the dial.
    co_return linkForEntryAddress(node, entries);
}

// --- The bridge's other questions ---

TunnelOptions LinkResolution::resolveTunnelOptions() {
    const SelectionDeps& d = m_s.deps();
    // Worked out from the record resolveLink has just written and kept in the chain state for
    // readers outside this call.
    d.chain.udpPrimaryDial = udpPrimaryDial();
    TunnelOptions options;
    if (SettingsStore* settings = d.settings ? d.settings() : nullptr) {
        options.protocol = settings->protocol();
        // The same charge that udpPrimaryDial tests, so the engine does not start with Hysteria2
        // while the link was built for TCP.
        if (options.protocol == QLatin1String("udp") && udpPrimaryCharged()) {
            options.protocol = QStringLiteral("tcp");
            m_s.log(QStringLiteral("chain: UDP first is on hold — Hysteria2 failed here, so this "
                                   "dial goes over TCP until that charge ends"));
        }
        options.adBlock = settings->adBlock();
        options.customDns = settings->customDns();
        options.killSwitch = settings->killSwitch();
        options.reconnectOnDrop = settings->reconnectOnDrop();
    }
    const DialRecord::Dial& dial = d.dialRecord.current;
    // Empty for the base transport, so nothing is forced and the engine uses the link itself.
    options.forcedTransport = dial.dialedTransport;
    options.dialEntryAddress = dial.dialedTransportEndpoint;
    options.reservedTier = d.dialRecord.dialTier;
    options.deviceUuid = m_s.credential();
    options.cdnGroupLink = m_s.cdn().cdnGroupMemberLink();
    options.pinned = dial.pinnedDial;
    // The narrowed set is passed on as it is, and an empty one here means that no narrowing
    // applies.
    const QStringList ready = m_s.narrowedReadyTransports();
    options.readyTransports = QSet<QString>(ready.cbegin(), ready.cend());
    options.realityCandidate = m_s.chain().realityStillACandidate();
    return options;
}

QStringList LinkResolution::resolveBypassDomains() {
    const SelectionDeps& d = m_s.deps();
    SettingsStore* settings = d.settings ? d.settings() : nullptr;
    return settings ? settings->activeBypassDomains() : QStringList();
}

QCoro::Task<QStringList> LinkResolution::resolveFailoverLinks(QString id) {
    const LivenessToken alive = m_s.liveness();
    {
        // The braces end this reference before the wait; it is taken afresh below, once the
        // selection is known to exist.
        const RemoteConfigService& config = m_s.deps().remoteConfig;
        if (!config.values().neHealthFailover || config.cdnForced())
            co_return QStringList();
    }
    if (m_s.seams().awaitEngineLearning) {
        // Copied to a local, so the callable stays valid while the coroutine waits for it.
        auto learnt = m_s.seams().awaitEngineLearning;
        co_await learnt();
        if (!alive)
            co_return QStringList();
    }
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    const int port = m_s.deps().dialRecord.dialTier ? 443 : 8443;
    const bool rotate = config.values().utlsFpPool.size() >= 2;
    QStringList links;
    QStringList side;
    // Shared by all calls of addNode, so an address that two servers list is offered once, under
    // the first of them.
    QSet<QString> seen;

    // Adds up to n unbenched addresses of a server. Benched ones go to side and do not use up n,
    // so a server with two benched and three free addresses can still give three links.
    auto addNode = [&](const QString& server, int n) {
        const QString base = baseLinkFor(server, true);
        int taken = 0;
        for (const QString& ip : config.entryIpsFor(server).value_or(QStringList())) {
            if (taken >= n || links.size() >= kMaxFailoverLinks)
                break;
            if (ip.isEmpty() || seen.contains(ip))
                continue;
            seen.insert(ip);
            QString link = shareLinkWithEndpoint(base, ip, port);
            if (rotate)
                link = rotateFingerprint(link);
            if (m_s.penalties().ipPenalized(ip)) {
                side << link;
                continue;
            }
            links << link;
            ++taken;
        }
    };

    QStringList servers;
    for (const RemoteServer& s : config.servers())
        servers << s.id;
    // A short built-in list keeps failover possible before any server list has been received.
    if (servers.isEmpty())
        servers = {kHk1, QStringLiteral("mr-1"), QStringLiteral("ft-1")};
    const QStringList members = config.groupMembers(id);
    if (id == kAuto) {
        for (const QString& s : servers)
            if (links.size() < kMaxFailoverLinks)
                addNode(s, 3);
    } else if (!members.isEmpty()) {
        // Six links are shared out among the members, with at least two each: one member gets 6,
        // two get 3 and ten get 2, as ceil(0.6) is 1 and is raised. The total still stops at
        // kMaxFailoverLinks.
        const int per = std::clamp(int(std::ceil(6.0 / double(members.size()))), 2, 6);
        for (const QString& m : members)
            if (links.size() < kMaxFailoverLinks)
                addNode(m, per);
        // Servers outside the group add one address each, so failover has somewhere to go if the
        // whole group is down.
        for (const QString& s : servers)
            if (!members.contains(s) && links.size() < kMaxFailoverLinks)
                addNode(s, 1);
    } else {
        // The requested server comes first with up to six addresses, and the others follow as a
        // reserve with one each.
        addNode(id, 6);
        for (const QString& s : servers)
            if (s != id && links.size() < kMaxFailoverLinks)
                addNode(s, 1);
    }
    // A group needs two members to fail over between. With one free address and three benched
    // ones, the benched ones are added behind it, so the free one stays first.
    if (links.size() < 2 && !side.isEmpty()) {
        m_s.log(QStringLiteral("entry pool: %1 benched IP(s) re-served — filtering them would "
                               "leave %2 member(s), below the group minimum")
                    .arg(side.size())
                    .arg(links.size()));
        for (const QString& link : side)
            if (links.size() < kMaxFailoverLinks)
                links << link;
    }
    co_return links;
}

} // namespace velk
