#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace velk {

class BackendEndpoints;
class NetworkSeam;

// Reports of what this device learned about reachability: a blocked entry address, a dead
// CDN front, a transport's outcome on a node. Every call answers true when the report was
// accepted or there was nothing to send (the queue then drops it), false when it should be
// retried later. The object may go while a report is in flight: the report then ends with
// false at its next step (its coroutines check their liveness token after every co_await
// before they touch the object again).
class Reports {
public:
    static constexpr Millis kBudget = 12000;
    static constexpr Millis kConnectCap = 5000;
    static constexpr Millis kHeadCap = 6000;
    static constexpr Millis kDrainCap = 3000;
    // The answer is drained only to end the exchange cleanly; nothing of it is kept.
    static constexpr qint64 kDrainBytes = 64 * 1024;
    static constexpr int kMirrorsUsed = 2;

    Reports(Scheduler& scheduler, NetworkSeam& network, const BackendEndpoints& endpoints);

    QCoro::Task<bool> reportDeadEntryIp(QString address, QString deviceId);
    QCoro::Task<bool> reportTransport(QString transport, QString deviceId, QString address, bool ok,
                                      QString serverId, int kbps = 0);
    QCoro::Task<bool> reportDeadFront(QString hostName, QString deviceId);

    // With "report_via_node": the first two mirrors, then always the primary.
    QStringList reportUrls(const QString& path) const;
    // Tries the URLs in order within one 12 s budget.
    QCoro::Task<bool> postReport(QStringList urls, QJsonObject body);

    static Millis capToBudget(Millis duration, Millis remaining) {
        return duration < remaining ? duration : remaining;
    }

private:
    Scheduler& m_scheduler;
    NetworkSeam& m_network;
    const BackendEndpoints& m_endpoints;
    Liveness m_liveness;
};

} // namespace velk
