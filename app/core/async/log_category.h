#pragma once

#include <QLoggingCategory>

namespace velk {

// Developer diagnostics of the scheduler and its awaitables ("velk.async"), off by default. The
// connect log stays the product's log; neither prints a secret.
Q_DECLARE_LOGGING_CATEGORY(lcAsync)

} // namespace velk
