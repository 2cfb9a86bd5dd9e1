/*
 * Names connection states, formats durations and turns two counter readings into a traffic sample.
 * The functions keep no state, so the caller holds the previous reading.
 */
#include "core/tunnel/vpn_state.h"

#include <QMetaEnum>
#include <algorithm>
#include <cmath>

namespace velk {

// The names are the enumerators' own keys, so renaming an enumerator changes this text.
QString vpnStateName(VpnState state) {
    return QString::fromLatin1(QMetaEnum::fromType<VpnState>().valueToKey(static_cast<int>(state)));
}

QString formatDuration(std::int64_t seconds) {
    const std::int64_t s = std::max<std::int64_t>(seconds, 0);
    const auto two = [](std::int64_t v) {
        return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
    };
    // The width is a minimum: 3661 gives 01:01:01 and 360000 gives 100:00:00.
    return two(s / 3600) + QLatin1Char(':') + two((s % 3600) / 60) + QLatin1Char(':') + two(s % 60);
}

namespace {

// A power of two is exact in a double, and this one fits an int64, so the cast in rate() cannot
// overflow.
constexpr double kRateCap = 4611686018427387904.0; // 2^62

std::int64_t rate(std::int64_t previous, std::int64_t current, double elapsed) {
    // In double: the difference of two int64 counters may not fit an int64.
    const double perSecond =
        (static_cast<double>(current) - static_cast<double>(previous)) / elapsed;
    // From 1000 to 4000 in 2 seconds gives 1500; from 4000 back to 0 the result is negative and
    // becomes 0.
    const double clamped = std::clamp(std::round(perSecond), 0.0, kRateCap);
    return static_cast<std::int64_t>(clamped);
}

} // namespace

VpnStats computeVpnStats(std::optional<double> elapsedSeconds, std::int64_t durationSeconds,
                         std::optional<std::int64_t> previousRx,
                         std::optional<std::int64_t> previousTx, std::int64_t rx, std::int64_t tx) {
    VpnStats stats;
    // Also keeps rate() from dividing by zero.
    if (previousRx && previousTx && elapsedSeconds && *elapsedSeconds > 0) {
        stats.downloadRate = rate(*previousRx, rx, *elapsedSeconds);
        stats.uploadRate = rate(*previousTx, tx, *elapsedSeconds);
    }
    // Wraps like the counters' own type would rather than overflow.
    stats.totalBytes =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(rx) + static_cast<std::uint64_t>(tx));
    stats.receivedBytes = rx;
    stats.duration = formatDuration(durationSeconds);
    return stats;
}

} // namespace velk
