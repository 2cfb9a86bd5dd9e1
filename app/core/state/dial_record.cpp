/*
 * Lifts the suspension and zeroes the no-traffic count together.
 */
#include "core/state/dial_record.h"

namespace velk {

void DialRecord::credentialReplaced() {
    credentialSuspended = false;
    credentialDialsWithoutTraffic = 0;
}

} // namespace velk
