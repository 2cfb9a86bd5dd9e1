#pragma once

#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace velk {

class Selection;

// What a failed dial is held against (entry address, the server's pool, the CDN front, the
// transport, a live-route lead) and what is reported; the bench with its per-network
// persistence; the transport memory and the last good server and address.
class EndpointPenalties {
public:
    static constexpr Millis kNodeBench = 300'000;
    static constexpr Millis kEndpointBench = 120'000;
    static constexpr Millis kCdnBench = 300'000;
    static constexpr Millis kTransportDead = 1'800'000;
    static constexpr Millis kRestoreCap = 300'000;
    // No address is benched for longer (the engine's own bench is as long).
    static constexpr Millis kLongestAddressBench = kNodeBench;
    static constexpr Millis kForeignRouteDistrust = 120'000;
    static constexpr Millis kLastGoodDetectDelay = 8'000;
    static constexpr Millis kRememberedFor = 12 * 3600 * 1000;

    explicit EndpointPenalties(Selection& selection);

    void penalizeLastDialedEndpoint();
    // Drops an expired entry.
    bool ipPenalized(const QString& address);
    void persistEndpointBench();
    void restoreEndpointBench();
    QString benchNetworkKey() const;
    void endpointBenchVoided();
    // Run at start: last good server and address, tier, transport memory, the bench.
    void loadLastGood();
    QCoro::Task<void> detectAndPersistLastGood();
    void recordUsage(qint64 totalDelta, qint64 receivedDelta);
    void rememberGoodTransport(const QString& transport);
    void rememberBadTransport(const QString& transport);
    void persistTransportMemory();
    static bool transportVerdictIsTrustworthy(Millis now, std::optional<Millis> eventAt);

    // The last good transport when it was remembered less than 12 h ago, else "".
    QString rememberedGoodTransport() const;
    bool deviceRemembersATransport() const;
    // Lead keys that failed less than 600 s ago.
    bool failedLeadsNow(const QString& key) const;
    bool failedLeadsWithin(const QString& key, Millis window) const;
    // A new dial: the pending last-good detection is cancelled.
    void cancelLastGoodDetection();

private:
    void recordLeadFailure(const QString& key);

    Selection& m_s;
    Timer m_lastGoodTimer;
};

} // namespace velk
