#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

class NetworkSeam;
class Selection;
struct ServerNode;

// The server list the user sees: region groups folded into one entry, placeholders while
// the configuration has no servers.
QList<ServerNode> serverList(const class RemoteConfigService& config);
// The placeholder's latency for the default servers, else 100.
int defaultPing(const QString& nodeId);

// TCP connect latency to port 443 of `address`: two attempts one after the other, each within
// `connectTimeout`; the smaller of the successful times, or none when both failed. No
// attempt starts once `alive` is gone.
QCoro::Task<std::optional<Millis>> tcpPingTwice(NetworkSeam* network, LivenessToken alive,
                                                QString address, Millis connectTimeout);

// Automatic server choice: the last good server when sticky, else the fastest TCP connect
// over every server's live addresses; groups resolve to one member.
class BestServer {
public:
    static constexpr Millis kRaceBudget = 4000;
    static constexpr Millis kConnectTimeout = 2000;
    static constexpr int kAddressesPerServer = 3;
    static constexpr quint16 kProbePort = 443;

    explicit BestServer(Selection& selection)
        : m_s(selection) {}

    QCoro::Task<std::optional<QString>> pickBestNodeId(std::optional<QString> stay = {});
    QStringList liveOf(const QString& id, bool spares = false);
    QString concrete(const QString& id, const std::optional<QString>& stay);
    QCoro::Task<std::optional<Millis>> tcpPingMs(QString address);

private:
    // The walk rank of a server's direct path (a group's: its best member's).
    Millis directPathRank(const QString& id);
    // The candidate whose direct path was dialled least recently here; none while nothing
    // was dialled on this network.
    std::optional<QString> leastRecentlyDialled(const QStringList& candidates,
                                                const std::optional<QString>& stay);

    Selection& m_s;
};

} // namespace velk
