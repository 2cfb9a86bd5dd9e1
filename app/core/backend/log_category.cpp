/*
 * Defines the lcBackend logging category, which drops debug and info messages unless logging rules
 * enable them.
 */
#include "core/backend/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcBackend, "velk.backend", QtWarningMsg)

} // namespace velk
