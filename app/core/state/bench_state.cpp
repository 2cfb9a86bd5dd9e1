/*
 * Converts a penalty to one "|"-joined text and back, giving nothing when a text cannot be read
 * whole.
 */
#include "core/state/bench_state.h"

#include "core/state/stored_text.h"

namespace velk {

QString StoredBenchEntry::toText() const {
    return QStringList{address, QString::number(entry.until), entry.why, entry.net}.join(
        QLatin1Char('|'));
}

std::optional<StoredBenchEntry> StoredBenchEntry::fromText(const QString& text) {
    const QStringList fields = text.split(QLatin1Char('|'));
    // A "|" inside a field makes a fifth part, so that entry is dropped on reading.
    if (fields.size() != 4)
        return std::nullopt;
    const std::optional<Millis> until = parseStoredMillis(fields[1]);
    if (!until)
        return std::nullopt;
    return StoredBenchEntry{fields[0], {.net = fields[3], .until = *until, .why = fields[2]}};
}

} // namespace velk
