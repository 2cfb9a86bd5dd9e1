/*
 * Limits a fresh credential to its ready transports while the window lasts, then drops the stored
 * restriction.
 */
#include "core/state/device_session_state.h"

namespace velk {

QStringList narrowedReadyTransports(const QStringList& ready, Millis mintedAt, Millis now) {
    if (ready.isEmpty() || mintedAt <= 0)
        return {};
    const Millis age = now - mintedAt;
    // A negative age, from a clock set back before the mint time, also ends the restriction;
    // exactly 12 hours is already outside.
    if (age >= 0 && age < DeviceSessionState::kNarrowWindow)
        return ready;
    return {};
}

QStringList DeviceSessionState::narrowedReadyTransports(Millis wallNow) {
    QStringList narrowed =
        velk::narrowedReadyTransports(freshUuidReadyTransports, deviceUuidMintedAt, wallNow);
    if (narrowed.isEmpty() && !freshUuidReadyTransports.isEmpty()) {
        freshUuidReadyTransports.clear();
        deviceUuidMintedAt = 0;
    }
    return narrowed;
}

} // namespace velk
