#pragma once

#include "core/tunnel/vpn_state.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace velk::ui {

// A rate in bytes per second: "512 B/s", "2 KB/s", "1.0 MB/s".
QString formatSpeed(std::int64_t bytesPerSecond);
// An amount in bytes: "512 B", "2 KB", "1.5 MB", "1.00 GB".
QString formatBytes(std::int64_t bytes);

// The four figures of the traffic card; without a sample they read as placeholders.
struct TrafficFigures {
    QString upload;
    QString download;
    QString usage;
    QString time;

    friend bool operator==(const TrafficFigures&, const TrafficFigures&) = default;
};
TrafficFigures trafficFigures(const std::optional<VpnStats>& sample);

} // namespace velk::ui
