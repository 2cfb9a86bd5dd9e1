/*
 * Writes a transport's deadline as text and reads it back, refusing damaged texts.
 */
#include "core/state/transport_memory.h"

#include "core/state/stored_text.h"

namespace velk {

QString StoredTransportDeadline::toText() const {
    return transport + QLatin1Char('|') + QString::number(until);
}

std::optional<StoredTransportDeadline> StoredTransportDeadline::fromText(const QString& text) {
    // Splitting at the first "|" leaves "b|5" as the time of "a|b|5", which fails as an integer.
    const qsizetype at = text.indexOf(QLatin1Char('|'));
    if (at < 1)
        return std::nullopt;
    const std::optional<Millis> until = parseStoredMillis(QStringView(text).mid(at + 1));
    if (!until)
        return std::nullopt;
    return StoredTransportDeadline{text.left(at), *until};
}

} // namespace velk
