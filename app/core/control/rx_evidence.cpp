/*
 * Splits the tunnel's received bytes into probe replies and user traffic. record books the probe
 * count's growth as debt and lets newly received bytes pay it first. What is left enters the
 * window that recentRealRx sums.
 */
#include "core/control/rx_evidence.h"

namespace velk {

void RxEvidence::reset(std::int64_t probeBaseline) {
    m_window.clear();
    m_probeDebt.clear();
    m_lastRxTotal.reset();
    m_lastProbeCount = probeBaseline;
}

// A probe count that went backwards adds no debt but still becomes the base.
std::int64_t RxEvidence::chargeDelta(std::int64_t probeCount) {
    const std::int64_t growth = probeCount - m_lastProbeCount;
    m_lastProbeCount = probeCount;
    return growth > 0 ? growth : 0;
}

void RxEvidence::prune(std::deque<Sample>& samples, Millis now) {
    while (!samples.empty() && samples.front().at < now - kWindow)
        samples.pop_front();
}

void RxEvidence::record(Millis now, std::int64_t receivedTotal, std::int64_t probeCount) {
    const std::int64_t owed = chargeDelta(probeCount);
    if (owed > 0)
        m_probeDebt.push_back({now, owed});
    prune(m_probeDebt, now);

    // A first or falling total only sets the base.
    if (!m_lastRxTotal || receivedTotal < *m_lastRxTotal) {
        m_lastRxTotal = receivedTotal;
        return;
    }
    std::int64_t delta = receivedTotal - *m_lastRxTotal;
    m_lastRxTotal = receivedTotal;
    // With 300 then 500 owed, a delta of 600 clears the 300, cuts the 500 to 200 and adds nothing
    // to the window.
    while (delta > 0 && !m_probeDebt.empty()) {
        Sample& oldest = m_probeDebt.front();
        if (oldest.bytes > delta) {
            oldest.bytes -= delta;
            delta = 0;
        } else {
            delta -= oldest.bytes;
            m_probeDebt.pop_front();
        }
    }
    if (delta > 0)
        m_window.push_back({now, delta});
    prune(m_window, now);
}

std::int64_t RxEvidence::recentRealRx(Millis now) {
    prune(m_window, now);
    std::int64_t sum = 0;
    for (const Sample& sample : m_window)
        sum += sample.bytes;
    return sum;
}

} // namespace velk
