#pragma once

#include <QLoggingCategory>

namespace velk {

// Developer diagnostics of endpoint selection ("velk.selection"), off by default. The connect log
// stays the product's log; neither prints a secret.
Q_DECLARE_LOGGING_CATEGORY(lcSelection)

} // namespace velk
