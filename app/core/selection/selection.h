#pragma once

#include "core/async/liveness.h"
#include "core/selection/best_server.h"
#include "core/selection/cdn_links.h"
#include "core/selection/endpoint_penalties.h"
#include "core/selection/endpoint_rotation.h"
#include "core/selection/link_resolution.h"
#include "core/selection/port_tier.h"
#include "core/selection/selection_deps.h"
#include "core/selection/transport_chain.h"
#include "core/tunnel/link_source.h"

#include <QSet>
#include <QStringList>

namespace velk {

// Endpoint selection and failover: how a server id becomes one share link, and what failed
// and good dials teach the next one. The parts call each other in both directions (the
// penalty asks whether the engine group owns the choice, which asks for the CDN member
// link; resolution reads the bench and the chain), so they share this one hub. It lives as
// long as the AppContext whose states it works on; its detached work holds a liveness token.
class Selection final : public LinkSource {
public:
    Selection(SelectionDeps deps, SelectionSeams seams);
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    const SelectionDeps& deps() const { return m_deps; }
    const SelectionSeams& seams() const { return m_seams; }

    EndpointRotator& rotator() { return m_rotator; }
    CdnLinks& cdn() { return m_cdn; }
    EndpointPenalties& penalties() { return m_penalties; }
    TransportChain& chain() { return m_chain; }
    BestServer& bestServer() { return m_bestServer; }
    PortTier& portTier() { return m_portTier; }
    LinkResolution& resolution() { return m_resolution; }

    // --- LinkSource ---
    QCoro::Task<std::optional<QString>> resolveLink(QString serverId) override;
    QCoro::Task<std::optional<QStringList>> resolveBypassDomains() override;
    QCoro::Task<std::optional<TunnelOptions>> resolveTunnelOptions() override;
    QCoro::Task<std::optional<QStringList>> resolveFailoverLinks(QString serverId) override;

    // --- Shared questions of the parts ---

    // The device credential ("" until minted), whether suspended or not.
    QString credential() const;
    // The credential when it may go into links: not empty and not suspended.
    QString usableCredential() const;
    QString deviceId() const;
    // "sticky_last_good" together with "ne_health_failover" or "dead_tunnel_failover".
    bool stickyLastGoodEnabled() const;
    // The transport chain of the configuration.
    QStringList transportChainList() const;
    // Transports whose dead time lies ahead (expired entries are dropped).
    QSet<QString> recentlyDeadTransports();
    // The narrowed-ready set of the credential now.
    QStringList narrowedReadyTransports();
    // The remote entry list of a node, falling back to "hk-1"'s.
    QStringList resolveEntryPool(const QString& node) const;
    // The addresses that are not benched.
    QStringList liveIps(const QStringList& addresses);
    Millis wallNow() const;
    // The monotonic clock, for the probe's stamps.
    Millis now() const;
    void log(const QString& line);

    LivenessToken liveness() const { return m_liveness.token(); }

private:
    SelectionDeps m_deps;
    SelectionSeams m_seams;
    EndpointRotator m_rotator;
    CdnLinks m_cdn{*this};
    EndpointPenalties m_penalties{*this};
    TransportChain m_chain{*this};
    BestServer m_bestServer{*this};
    PortTier m_portTier{*this};
    LinkResolution m_resolution{*this};
    // Last, so it is destroyed first.
    Liveness m_liveness;
};

} // namespace velk
