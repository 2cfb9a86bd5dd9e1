/*
 * Joins the selection parts into one hub and answers the tunnel's questions through them. The
 * LinkSource calls pass to the link resolution, while the remaining methods give the parts one
 * shared reading of credentials, configuration, bench and clocks. Those readings come from state
 * owned elsewhere, so nothing is cached here and a change shows at the next call.
 */
#include "core/selection/selection.h"

#include "core/links/share_link.h"
#include "core/log/connect_log.h"
#include "core/model/config_keys.h"
#include "core/remote_config/remote_config.h"
#include "core/selection/log_category.h"
#include "core/state/bench_state.h"
#include "core/state/device_session_state.h"
#include "core/state/dial_record.h"
#include "core/state/transport_memory.h"

namespace velk {

// The rotator is built from m_deps, not from the moved parameter, and relies on m_deps being
// declared before it.
Selection::Selection(SelectionDeps deps, SelectionSeams seams)
    : m_deps(std::move(deps))
    , m_seams(std::move(seams))
    , m_rotator(m_deps.entryRotator, m_deps.seededRandom) {}

// The bridge only learns that something failed; the reasons are in the connect log.
QCoro::Task<std::optional<QString>> Selection::resolveLink(QString serverId) {
    // Copied because the id is moved into the resolution and is still needed for the diagnostic
    // line.
    const QString asked = serverId;
    const QString link = co_await m_resolution.resolveLink(std::move(serverId));
    // The link itself carries the credential: only whether there is one is printed.
    qCDebug(lcSelection).noquote() << "link for" << asked << (link.isEmpty() ? "none" : "found");
    if (link.isEmpty())
        co_return std::nullopt;
    co_return link;
}

// Holds a value even when there are no domains: an empty list is an answer, not a failure.
QCoro::Task<std::optional<QStringList>> Selection::resolveBypassDomains() {
    co_return m_resolution.resolveBypassDomains();
}

QCoro::Task<std::optional<TunnelOptions>> Selection::resolveTunnelOptions() {
    co_return m_resolution.resolveTunnelOptions();
}

QCoro::Task<std::optional<QStringList>> Selection::resolveFailoverLinks(QString serverId) {
    co_return co_await m_resolution.resolveFailoverLinks(std::move(serverId));
}

QString Selection::credential() const {
    return m_deps.deviceSession.deviceUuid;
}

// A suspended credential reads as empty here, while credential() still returns it.
QString Selection::usableCredential() const {
    if (m_deps.dialRecord.credentialSuspended)
        return {};
    return m_deps.deviceSession.deviceUuid;
}

QString Selection::deviceId() const {
    return m_deps.deviceSession.deviceIdCache;
}

bool Selection::stickyLastGoodEnabled() const {
    const RemoteConfigValues& v = m_deps.remoteConfig.values();
    return v.stickyLastGood && (v.neHealthFailover || v.deadTunnelFailover);
}

// An empty configured chain would leave nothing to walk, so the built-in one takes its place.
QStringList Selection::transportChainList() const {
    const QStringList& chain = m_deps.remoteConfig.transportChain();
    return chain.isEmpty() ? config_keys::defaultTransportChain() : chain;
}

QSet<QString> Selection::recentlyDeadTransports() {
    QSet<QString> out;
    // The keys are copied first because transportRecentlyDead erases expired entries from this
    // same map during the loop.
    const QStringList names = m_deps.transportMemory.transportDeadUntil.keys();
    for (const QString& t : names)
        if (m_chain.transportRecentlyDead(t))
            out.insert(t);
    return out;
}

QStringList Selection::narrowedReadyTransports() {
    return m_deps.deviceSession.narrowedReadyTransports(wallNow());
}

QStringList Selection::resolveEntryPool(const QString& node) const {
    // A node without a list becomes an empty list here.
    return velk::resolveEntryPool(node, [this](const QString& id) {
        return m_deps.remoteConfig.entryIpsFor(id).value_or(QStringList());
    });
}

// Keeps the given order; the result is empty when all addresses are benched.
QStringList Selection::liveIps(const QStringList& addresses) {
    QStringList out;
    for (const QString& address : addresses)
        if (!m_penalties.ipPenalized(address))
            out << address;
    return out;
}

Millis Selection::wallNow() const {
    return m_deps.scheduler.wallNow();
}

Millis Selection::now() const {
    return m_deps.scheduler.now();
}

void Selection::log(const QString& line) {
    m_deps.log.add(line);
}

} // namespace velk
