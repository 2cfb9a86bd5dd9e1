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

private:
    Selection& m_s;
};

} // namespace velk
