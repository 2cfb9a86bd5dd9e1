#pragma once

#include "core/async/scheduler.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

class Selection;

// The escalation along the transport chain (what was tried in this episode, how many full
// cycles) and the readiness questions every step of selection asks about a transport.
class TransportChain {
public:
    explicit TransportChain(Selection& selection)
        : m_s(selection) {}

    void resetTransportChain(bool userInitiated = true, bool voidEvidence = true);
    void burnLastChainPick();
    bool chainHasUntriedMember();
    bool transportRecentlyDead(const QString& transport, std::optional<Millis> now = {});
    bool transportEndpointReady(const QString& transport, const QString& node) const;
    bool canBuildTransport(const QString& transport, const QString& node, bool quiet = false,
                           bool ignoreNarrowing = false);
    static bool engineCanBuild(const QString& transport, bool xhttpApple);
    QString activeTransport() const;
    QString activeEntryIp() const;
    QStringList allKnownEntryIps() const;
    // The network changed: the episode, the benches and the dead transports go; the last
    // good transport and the lead failures stay.
    void onNetworkChanged();
    // "reality" is neither tried nor recently dead.
    bool realityStillACandidate();

    // --- The walk over every path ---
    // A path is a transport "@" its endpoint: the server for the base transport, the front
    // for the CDN, the transport's own server for the others.
    QString memberPath(const QString& transport, const QString& server) const;
    static QString walkPath(const QString& transport, const QString& endpoint);
    static QString cdnFrontPath(const QString& host);
    // When the path was last dialled on this network; none when never (a memory taken on
    // another network is dropped first).
    std::optional<Millis> lastDialled(const QString& path);
    bool dialledOnThisNetwork();
    // The rank of a path in the walk: never dialled first, then the least recently dialled.
    Millis walkRank(const QString& path);
    // The rank of a chain member on a server; the CDN's is its freshest front's.
    Millis transportRank(const QString& transport, const QString& server);
    // Notes the path the dial record describes as dialled now.
    void recordDial();
    // The running dial carried: its path is no longer one that failed here.
    void forgetCarryingPath();
    // The chain members in walk order: a remembered lead stays first, the rest by walk rank,
    // each rank in the given order.
    QStringList walkOrder(const QStringList& order, const QString& server,
                          const QString& remembered);

private:
    // The path of the dial record's dial over a transport.
    QString dialPath(const QString& transport) const;

    Selection& m_s;
};

} // namespace velk
