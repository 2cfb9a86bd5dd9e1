#pragma once

#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

// What the tunnel probe needs from the modules around it. Each is a small interface so
// the probe can be driven alone; the app wires them to selection, passive evidence, the
// reports and the remote configuration.

// Endpoint selection: the running dial and what a proven success tells it.
class ProbeSelection {
public:
    virtual ~ProbeSelection() = default;
    virtual std::optional<QString> currentNode() const = 0;
    virtual QString activeTransport() const = 0;
    virtual QString activeEntryAddress() const = 0; // "" when not known
    // The entry pool of the current node.
    virtual QStringList entryPool() const = 0;
    virtual bool chainHasUntriedMember() const = 0;
    virtual bool cdnFrontInUse() const = 0;
    // The engine's failover group picks the transport, so which one carried is unknown.
    virtual bool crossTransportGroupActive() const = 0;
    virtual bool reservedTierDial() const = 0;

    virtual void rememberGoodTransport() = 0;
    // The chain reset after a proven payload (not user-initiated).
    virtual void resetChainAfterProof() = 0;
    virtual void rememberReservedTierProven() = 0;
};

// Passive evidence: the engine's log and the machine's own routes.
class ProbePassiveEvidence {
public:
    virtual ~ProbePassiveEvidence() = default;
    virtual QCoro::Task<void> learnFromEngineLog() = 0;
    // Entry addresses the engine has failed to dial and that are still within their term.
    virtual QSet<QString> liveEngineDeadIps() = 0;
    virtual QCoro::Task<void> checkIpv6Escape() = 0;
    // A foreign tunnel (after a dial of this process) and a foreign route, if any.
    virtual QCoro::Task<void> reportForeignTunnelAndRoute() = 0;
    virtual void noteEgress(const QString& address) = 0;
};

struct TransportSuccess {
    QString transport;
    QString node;
    QString entryAddress; // "" when not known
    int kbps = 0;
};

// Reports to the backend.
class ProbeReports {
public:
    virtual ~ProbeReports() = default;
    // The transport report with success true (the device id made sure of first); true
    // when it was delivered.
    virtual QCoro::Task<bool> reportTransportSuccess(TransportSuccess success) = 0;
    virtual void queueBlockReport(const QString& kind, const QString& payload) = 0;
};

// What the probe reads of the remote configuration (and the deployment behind it).
struct ProbeSettings {
    QString healthProbeUrl;       // the first 204 target: an address literal
    QString connectivityCheckUrl; // the second: a name
    bool deadTunnelFailoverWin = true;
    std::optional<double> premiumDownMbps;
    QString payloadHost;
    QStringList pinnedPayloadAddresses;
};

struct ConfigRefreshNote {
    QString sourceLabel;
    QString country; // "" when none
    QStringList transportChain;
    QString egress; // "" when the configuration reported none
};

class ProbeConfig {
public:
    virtual ~ProbeConfig() = default;
    virtual ProbeSettings settings() const = 0;
    // A remote-configuration fetch within the budget; true when it succeeded.
    virtual QCoro::Task<bool> refresh(Millis budget) = 0;
    virtual ConfigRefreshNote refreshNote() const = 0;
};

} // namespace velk
