/*
 * Defines the category with a warning threshold, so debug lines stay silent until logging rules
 * enable them.
 */
#include "core/net/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcNet, "velk.net", QtWarningMsg)

} // namespace velk
