/*
 * Reads a stored time strictly, so that damaged text is never taken for a number.
 */
#include "core/state/stored_text.h"

#include <QString>

namespace velk {

std::optional<Millis> parseStoredMillis(QStringView text) {
    const QStringView digits =
        text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+')) ? text.mid(1) : text;
    if (digits.isEmpty())
        return std::nullopt;
    // Checked by hand because toLongLong ignores surrounding whitespace: " 5" must fail here.
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qlonglong value = text.toString().toLongLong(&ok); // fails on overflow
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace velk
