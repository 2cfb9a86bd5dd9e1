/*
 * Defines the logging category; by default only warnings and worse get through.
 */
#include "ui/shell/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcUi, "velk.ui", QtWarningMsg)

} // namespace velk
