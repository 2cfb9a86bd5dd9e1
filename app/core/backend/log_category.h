#pragma once

#include <QLoggingCategory>

namespace velk {

// Developer diagnostics of the backend clients ("velk.backend"), off by default. The connect log
// stays the product's log; neither prints a secret.
Q_DECLARE_LOGGING_CATEGORY(lcBackend)

} // namespace velk
