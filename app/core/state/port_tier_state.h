#pragma once

#include "core/async/scheduler.h"

#include <QString>
#include <optional>

namespace velk {

// The port tier beyond the current dial's own (the dial record's `dialTier`). One object in
// AppContext; the last dialled tier and the proven credential are persisted as plain values.
struct PortTierState {
    // The tier of the last dial (true: reserved), kept for the root state.
    bool lastDialedTier = false;
    // A move to the reserved tier is under way; its dial must use the reserved tier.
    bool moveDialInProgress = false;
    // The credential that carried a verified payload on the reserved tier; "" when none.
    QString provenCredential;
    // After a failed move the reserved tier is not used before this time.
    std::optional<Millis> reservedSuppressedUntil;
};

} // namespace velk
