#pragma once

#include <QLoggingCategory>

namespace velk {

// Developer diagnostics of the plugin channel ("velk.tunnel"), off by default. The connect log
// stays the product's log; neither prints a secret.
Q_DECLARE_LOGGING_CATEGORY(lcTunnel)

} // namespace velk
