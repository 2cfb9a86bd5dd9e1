#pragma once

#include "core/async/scheduler.h"

#include <QString>
#include <QStringList>

namespace velk {

// The transports to which a fresh credential is restricted at `now`: the ready set for
// 12 hours after minting, nothing before a mint time is known or after the window.
QStringList narrowedReadyTransports(const QStringList& ready, Millis mintedAt, Millis now);

// The device credential in use this run and its readiness narrowing; one object in
// AppContext, read by link resolution and the transport chain at any moment (every value
// may still be empty).
class DeviceSessionState {
public:
    static constexpr Millis kNarrowWindow = 12 * 3600 * 1000;

    // Empty: the share links' shared identity is used.
    QString deviceUuid;
    QStringList freshUuidReadyTransports;
    Millis deviceUuidMintedAt = 0; // wall clock; 0: no narrowing applies
    bool deviceUuidConfirmed = false;
    // The device id once obtained (ensureDeviceIdCached).
    QString deviceIdCache;

    // The restriction now (wall clock). Once the window has passed the ready set and the
    // mint time are dropped, so the restriction ends for good.
    QStringList narrowedReadyTransports(Millis wallNow);
};

} // namespace velk
