/*
 * Defines the category's one instance, with warnings as its lowest default level.
 */
#include "core/tunnel/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcTunnel, "velk.tunnel", QtWarningMsg)

} // namespace velk
