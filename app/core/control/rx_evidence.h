#pragma once

#include "core/async/scheduler.h"

#include <cstdint>
#include <deque>
#include <optional>

namespace velk {

// Which of the tunnel's received bytes were real user traffic in the last minute. The app's
// own probes also receive through the tunnel; what they expect to receive is a debt that the
// tunnel's counter pays first, so probe traffic never reads as user traffic.
class RxEvidence {
public:
    static constexpr Millis kWindow = 60'000;
    // More than this in the window means the tunnel carries traffic, whatever probes say.
    static constexpr std::int64_t kRealTrafficThreshold = 65'536;

    struct Sample {
        Millis at = 0;
        std::int64_t bytes = 0;
    };

    // A new dial: empty window and debt, no last received total.
    void reset(std::int64_t probeBaseline);
    // One statistics sample: the tunnel's cumulative received bytes and the probes' count.
    void record(Millis now, std::int64_t receivedTotal, std::int64_t probeCount);
    // Real traffic received in the last minute.
    std::int64_t recentRealRx(Millis now);
    bool carriesRealTraffic(Millis now) { return recentRealRx(now) > kRealTrafficThreshold; }

    const std::deque<Sample>& window() const { return m_window; }
    const std::deque<Sample>& probeDebt() const { return m_probeDebt; }

private:
    std::int64_t chargeDelta(std::int64_t probeCount);
    static void prune(std::deque<Sample>& samples, Millis now);

    std::deque<Sample> m_window;
    std::deque<Sample> m_probeDebt;
    std::optional<std::int64_t> m_lastRxTotal;
    std::int64_t m_lastProbeCount = 0;
};

} // namespace velk
