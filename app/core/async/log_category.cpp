/*
 * Defines the lcAsync logging category, which drops debug and info messages unless logging rules
 * enable them.
 */
#include "core/async/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcAsync, "velk.async", QtWarningMsg)

} // namespace velk
