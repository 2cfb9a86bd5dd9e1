#include "core/state/dial_record.h"

namespace velk {

void DialRecord::credentialReplaced() {
    _credentialSuspended = false;
    _credentialDialsWithoutTraffic = 0;
}

} // namespace velk
