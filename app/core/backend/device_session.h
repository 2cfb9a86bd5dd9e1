#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/state/device_session_state.h"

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
// lower case) that is stored before it is returned. It mints the device credential, so it
// is stored protected like the credential: a value found in the clear is read and written
// back protected, and without protection nothing is read or stored. A failed write still
// answers the new id; it is kept in memory for the run by the caller's cache.
QString ensureDeviceId(PreferencesStore* preferences, const SecretProtection* protection,
                       RandomSource& secureRandom);

// Obtains, stores and re-checks the device credential. Runs on the event loop. Its
// coroutines run on without a caller (start-up does not wait, and the re-check goes on
// after initDeviceSession returns), so each checks its liveness token after every
// co_await before it touches the session again.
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

    QString ensureDeviceIdCached();
    // Started by start-up without waiting.
    QCoro::Task<void> initDeviceSession();
    // Adopts a credential the server re-keyed; nothing changes on failure or when the
    // server answers the stored one.
    QCoro::Task<void> revalidateDeviceUuid(QString stored);

private:
    void storeCredential(const QString& credential);

    Deps m_deps;
    Liveness m_liveness;
};

} // namespace velk
