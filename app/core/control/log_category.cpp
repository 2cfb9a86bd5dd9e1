/*
 * Debug and info messages of this category are off by default.
 */
#include "core/control/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcControl, "velk.control", QtWarningMsg)

} // namespace velk
