#pragma once

#include <QJsonValue>
#include <QString>
#include <optional>

// Tolerant reading of single values of the remote configuration: a value of the wrong type
// reads as nothing, so the caller keeps what it had.
namespace velk::json {

// A JSON number rounded half away from zero, then clamped to lo..hi (both within +-2^53).
std::optional<qint64> rounded(const QJsonValue& value, qint64 lo, qint64 hi);
// A JSON number with its fraction dropped, then clamped to lo..hi (both within +-2^53).
std::optional<qint64> truncated(const QJsonValue& value, qint64 lo, qint64 hi);
// True exactly for the literal true.
inline bool isTrue(const QJsonValue& value) {
    return value.isBool() && value.toBool();
}
// A JSON string, else nothing.
std::optional<QString> string(const QJsonValue& value);
// Strings as they are; numbers and booleans as their text; nothing for null and containers.
std::optional<QString> asText(const QJsonValue& value);

} // namespace velk::json
