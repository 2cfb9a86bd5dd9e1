/*
 * Defines the selection logging category, silent below warnings unless logging rules enable it.
 */
#include "core/selection/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcSelection, "velk.selection", QtWarningMsg)

} // namespace velk
