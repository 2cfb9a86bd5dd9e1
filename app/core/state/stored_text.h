#pragma once

#include "core/async/scheduler.h"

#include <QStringView>
#include <optional>

namespace velk {

// A time field of a stored text: a decimal integer (an optional sign, digits, nothing else).
// Anything else is damage and reads as nothing.
std::optional<Millis> parseStoredMillis(QStringView text);

} // namespace velk
