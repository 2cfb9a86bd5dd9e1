#pragma once

#include "core/async/scheduler.h"

#include <QString>
#include <optional>

namespace velk {

// The port tier beyond the current dial's own (the dial record's `_dialTier`). One object in
// AppContext; the last dialled tier and the proven credential are persisted as plain values.
struct PortTierState {
    // The tier of the last dial (true: reserved), kept for the root state.
    bool _lastDialedTier = false;
    // A move to the reserved tier is under way; its dial must use the reserved tier.
    bool _moveDialInProgress = false;
    // The credential that carried a verified payload on the reserved tier; "" when none.
    QString _provenCredential;
    // After a failed move the reserved tier is not used before this time.
    std::optional<Millis> _reservedSuppressedUntil;
};

} // namespace velk
