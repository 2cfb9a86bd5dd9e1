/*
 * Defines the evidence code's logging category, enabled from warnings up by default.
 */
#include "core/evidence/log_category.h"

namespace velk {

Q_LOGGING_CATEGORY(lcEvidence, "velk.evidence", QtWarningMsg)

} // namespace velk
