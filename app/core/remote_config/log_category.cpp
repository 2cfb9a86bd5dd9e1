/*
 * Defines the logging category; debug and info messages stay off by default.
 */
#include "core/remote_config/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcRemoteConfig, "velk.remote_config", QtWarningMsg)

} // namespace velk
