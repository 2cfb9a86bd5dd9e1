/*
 * Turns raw traffic counters into short display strings, with units of 1024 under the labels KB,
 * MB and GB. The unit is chosen from the exact value first and rounding follows inside that unit.
 * trafficFigures sends both rates through formatSpeed and the total through formatBytes.
 */
#include "ui/home/traffic_text.h"

#include <cmath>

namespace velk::ui {

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = kKiB * 1024;
constexpr std::int64_t kGiB = kMiB * 1024;

QString fixed(std::int64_t value, std::int64_t unit, int decimals) {
    return QString::number(static_cast<double>(value) / static_cast<double>(unit), 'f', decimals);
}

// Whole kibibytes, halves rounded up.
QString wholeKiB(std::int64_t value) {
    // Halves go away from zero: 1536 / 1024 is 1.5 and gives 2.
    return QString::number(std::llround(static_cast<double>(value) / static_cast<double>(kKiB)));
}

} // namespace

QString formatSpeed(std::int64_t bytesPerSecond) {
    if (bytesPerSecond >= kMiB)
        return fixed(bytesPerSecond, kMiB, 1) + QStringLiteral(" MB/s");
    // Values under 1024 stay exact, so an idle tunnel reads "0 B/s".
    if (bytesPerSecond < kKiB)
        return QString::number(bytesPerSecond) + QStringLiteral(" B/s");
    return wholeKiB(bytesPerSecond) + QStringLiteral(" KB/s");
}

QString formatBytes(std::int64_t bytes) {
    if (bytes >= kGiB)
        return fixed(bytes, kGiB, 2) + QStringLiteral(" GB");
    if (bytes >= kMiB)
        return fixed(bytes, kMiB, 1) + QStringLiteral(" MB");
    if (bytes < kKiB)
        return QString::number(bytes) + QStringLiteral(" B");
    return wholeKiB(bytes) + QStringLiteral(" KB");
}

TrafficFigures trafficFigures(const std::optional<VpnStats>& sample) {
    if (!sample)
        return {QStringLiteral("— KB/s"), QStringLiteral("— KB/s"), QStringLiteral("— MB"),
                QStringLiteral("00:00:00")};
    // A sample with no duration yet still shows its real figures beside a zero clock.
    return {formatSpeed(sample->uploadRate), formatSpeed(sample->downloadRate),
            formatBytes(sample->totalBytes),
            sample->duration.isEmpty() ? QStringLiteral("00:00:00") : sample->duration};
}

} // namespace velk::ui
