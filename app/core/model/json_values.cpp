/*
 * Reads one JSON value as a bounded whole number or as text, with no implicit conversion between
 * types except in asText. Both number readers make the value whole first and then share one
 * clamping step, so they differ only in how a fraction is treated.
 */
#include "core/model/json_values.h"

#include <cmath>

namespace velk::json {

namespace {

std::optional<qint64> clampedWhole(double whole, qint64 lo, qint64 hi) {
    // Compared as doubles first: a huge value must never reach the integer conversion.
    if (!std::isfinite(whole))
        return std::nullopt;
    // Returning the bound itself leaves only values strictly inside the range for the cast below;
    // 1e300 gives hi.
    if (whole <= static_cast<double>(lo))
        return lo;
    if (whole >= static_cast<double>(hi))
        return hi;
    return static_cast<qint64>(whole);
}

} // namespace

std::optional<qint64> rounded(const QJsonValue& value, qint64 lo, qint64 hi) {
    if (!value.isDouble())
        return std::nullopt;
    return clampedWhole(std::round(value.toDouble()), lo, hi);
}

std::optional<qint64> truncated(const QJsonValue& value, qint64 lo, qint64 hi) {
    if (!value.isDouble())
        return std::nullopt;
    return clampedWhole(std::trunc(value.toDouble()), lo, hi);
}

std::optional<QString> string(const QJsonValue& value) {
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> asText(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Below 2^53 a whole double is exact, so 5.0 prints as "5". Other numbers get 17
        // significant digits, enough to read back the same double: 0.1 gives
        // "0.10000000000000001".
        if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    return std::nullopt;
}

} // namespace velk::json
