#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace velk {
Q_NAMESPACE

// The three-valued connection state: what the service reports, and what the screens see
// (derived from the controller's phase), in this order.
enum class VpnState { disconnected, connecting, connected };
Q_ENUM_NS(VpnState)

// "disconnected", "connecting" or "connected".
QString vpnStateName(VpnState state);

// One traffic sample of the running tunnel.
struct VpnStats {
    std::int64_t uploadRate = 0;   // bytes per second
    std::int64_t downloadRate = 0; // bytes per second
    std::int64_t totalBytes = 0;   // received + sent since the engine started
    std::int64_t receivedBytes = 0;
    QString duration; // "HH:MM:SS", more hour digits from 100 hours on

    friend bool operator==(const VpnStats&, const VpnStats&) = default;
};

// Hours, minutes and seconds, each at least two digits, joined by colons. A negative
// count reads as zero.
QString formatDuration(std::int64_t seconds);

// A sample from two successive counter readings. Rates are 0 without a previous reading
// or a positive elapsed time (seconds), and never negative: a counter that went backwards
// (a restarted engine) gives 0.
VpnStats computeVpnStats(std::optional<double> elapsedSeconds, std::int64_t durationSeconds,
                         std::optional<std::int64_t> previousRx,
                         std::optional<std::int64_t> previousTx, std::int64_t rx, std::int64_t tx);

// Whether the tun interface of the staged document carries IPv6 (the health code asks).
class TunIpv6Aware {
public:
    virtual ~TunIpv6Aware() = default;
    virtual bool tunCarriesIpv6() const = 0;
};

} // namespace velk

Q_DECLARE_METATYPE(velk::VpnStats)
