#pragma once

#include <QLoggingCategory>

namespace velk {

// Developer diagnostics of the network seam ("velk.net"), off by default. The connect log stays the
// product's log; neither prints a secret.
Q_DECLARE_LOGGING_CATEGORY(lcNet)

} // namespace velk
