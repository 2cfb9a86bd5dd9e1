#pragma once

#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

namespace velk {

class BackendEndpoints;
class BlockReportsState;
class ConnectLog;
class DialRecord;
class PreferencesStore;
class RandomSource;
class SecretProtection;
class UserApi;

// The device id: the stored "device_id" when there is one, else a new random UUID (v4,
// lower case) that is stored before it is returned. A failed write still answers the new
// id; it is kept in memory for the run by the caller's cache.
QString ensureDeviceId(PreferencesStore* preferences, RandomSource& secureRandom);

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
    QStringList _freshUuidReadyTransports;
    Millis deviceUuidMintedAt = 0; // wall clock; 0: no narrowing applies
    bool deviceUuidConfirmed = false;
    // The device id once obtained (_ensureDeviceIdCached).
    QString deviceIdCache;

    // The restriction now (wall clock). Once the window has passed the ready set and the
    // mint time are dropped, so the restriction ends for good.
    QStringList _narrowedReadyTransports(Millis wallNow);
};

// Obtains, stores and re-checks the device credential. Runs on the event loop; it must
// outlive the tasks it starts (the re-check runs on after _initDeviceSession returns).
class DeviceSession {
public:
    // What a fresh mint without a ready list will be narrowed to at the next launch.
    static const QStringList kDefaultReadyTransports;

    struct Deps {
        Scheduler& scheduler;
        PreferencesStore* preferences; // null: nothing is read or stored
        // Null: the credential is neither read nor stored (it is never kept in the clear).
        const SecretProtection* protection;
        RandomSource& secureRandom;
        ConnectLog& log;
        BackendEndpoints& endpoints;
        UserApi& api;
        DeviceSessionState& state;
        DialRecord& dialRecord;
        BlockReportsState& blockReports;
    };

    explicit DeviceSession(Deps deps);

    QString _ensureDeviceIdCached();
    // Started by start-up without waiting.
    QCoro::Task<void> _initDeviceSession();
    // Adopts a credential the server re-keyed; nothing changes on failure or when the
    // server answers the stored one.
    QCoro::Task<void> _revalidateDeviceUuid(QString stored);

private:
    void storeCredential(const QString& credential);

    Deps m_deps;
};

} // namespace velk
