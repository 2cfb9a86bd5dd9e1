#pragma once

#include <QLoggingCategory>

namespace velk {

// Developer diagnostics of the remote configuration ("velk.remote_config"), off by default. The
// connect log stays the product's log; neither prints a secret.
Q_DECLARE_LOGGING_CATEGORY(lcRemoteConfig)

} // namespace velk
