/*
 * Gives the device an id and exchanges it for a credential, which is kept in the preferences and
 * in the shared session state. At start-up a stored credential is put to use at once and
 * re-checked in the background; without one the server is asked, and the answer decides whether it
 * is used now or from the next launch. Preferences carry the credential, its time and its ready
 * list between launches, so each path that adopts one updates both places.
 */
#include "core/backend/device_session.h"

#include "core/async/random.h"
#include "core/backend/backend_endpoints.h"
#include "core/backend/user_api.h"
#include "core/log/connect_log.h"
#include "core/model/preference_keys.h"
#include "core/model/transport.h"
#include "core/platform/preferences_store.h"
#include "core/platform/protected_preference.h"
#include "core/state/block_reports_state.h"
#include "core/state/dial_record.h"

namespace velk {

const QStringList DeviceSession::kDefaultReadyTransports{
    transportName(Transport::Reality), transportName(Transport::Shadowsocks),
    transportName(Transport::Xhttp), transportName(Transport::Cdn),
    transportName(Transport::Webproxy)};

QString ensureDeviceId(PreferencesStore* preferences, const SecretProtection* protection,
                       RandomSource& secureRandom) {
    // Both are needed: with either missing, each call makes a new id, and only the caller's cache
    // keeps it stable during the run.
    const bool persisted = preferences && protection;
    if (persisted) {
        const QString stored =
            readProtectedPreference(*preferences, *protection, prefkeys::kDeviceId)
                .value_or(QString());
        if (!stored.isEmpty())
            return stored;
    }
    const QString id = uuidV4(secureRandom);
    if (persisted)
        writeProtectedPreference(*preferences, *protection, prefkeys::kDeviceId, id);
    return id;
}

DeviceSession::DeviceSession(Deps deps)
    : m_deps(deps) {}

QString DeviceSession::ensureDeviceIdCached() {
    DeviceSessionState& state = m_deps.state;
    // The cache also covers a failed or impossible write, where a second call to ensureDeviceId
    // would answer a different id.
    if (state.deviceIdCache.isEmpty())
        state.deviceIdCache =
            ensureDeviceId(m_deps.preferences, m_deps.protection, m_deps.secureRandom);
    // Runs on a cache hit too; the endpoints keep the first key, so repeating it changes nothing.
    m_deps.endpoints.adoptInstallKey(state.deviceIdCache);
    return state.deviceIdCache;
}

void DeviceSession::storeCredential(const QString& credential) {
    if (!m_deps.preferences || !m_deps.protection)
        return;
    writeProtectedPreference(*m_deps.preferences, *m_deps.protection, prefkeys::kDeviceUuid,
                             credential);
}

// With a stored credential this finishes without suspending, so the state is filled by the time
// the call returns. Otherwise the state gets its credential only after the server has answered.
QCoro::Task<void> DeviceSession::initDeviceSession() {
    const LivenessToken alive = m_liveness.token();
    PreferencesStore* prefs = m_deps.preferences;
    DeviceSessionState& state = m_deps.state;

    state.deviceUuidConfirmed =
        prefs ? prefs->getBool(prefkeys::kDeviceUuidConfirmed).value_or(false) : false;
    m_deps.blockReports.restore(prefs);

    QString stored;
    // Without protection the value stays empty, so the code below takes the same path as a first
    // launch.
    if (prefs && m_deps.protection)
        stored = readProtectedPreference(*prefs, *m_deps.protection, prefkeys::kDeviceUuid)
                     .value_or(QString());

    if (!stored.isEmpty()) {
        state.deviceUuid = stored;
        // A stored value can only have come from prefs, so the pointer is known to be set in this
        // branch.
        state.deviceUuidMintedAt = prefs->getInt(prefkeys::kDeviceUuidAt).value_or(0);
        const QStringList ready =
            prefs->getStringList(prefkeys::kDeviceUuidReady).value_or(QStringList());
        // An empty list means nothing was recorded; the state then keeps the list it already has.
        if (!ready.isEmpty())
            state.freshUuidReadyTransports = ready;
        const Millis now = m_deps.scheduler.wallNow();
        const QStringList narrowed = state.narrowedReadyTransports(now);
        if (!narrowed.isEmpty()) {
            const Millis age = now - state.deviceUuidMintedAt;
            // Both figures are whole minutes, rounded down: a credential minted 630000 ms ago
            // prints as 10m, and one with 59 s left prints as 0m.
            const Millis left = state.deviceUuidMintedAt + DeviceSessionState::kNarrowWindow - now;
            m_deps.log.add(QStringLiteral("credential is %1m old — still narrowed to %2 until the "
                                          "node's fallback sync has run (lifts on its own in %3m)")
                               .arg(age / 60000)
                               .arg(narrowed.join(QLatin1Char('/')))
                               .arg(left / 60000));
        }
        // The re-check goes on by itself, guarded by its own token.
        revalidateDeviceUuid(stored);
        co_return;
    }

    const QString deviceId = ensureDeviceIdCached();
    auto sessionTask = m_deps.api.sessionInfo(deviceId, m_deps.endpoints.mirrorBases());
    const std::optional<SessionMint> mint = co_await std::move(sessionTask);
    // The token is tested first, because once the session is gone its members must not be touched.
    // A missing or empty answer leaves state and preferences as they were, so the next launch asks
    // again.
    if (!alive || !mint || mint->vpnUuid.isEmpty())
        co_return;

    const Millis now = m_deps.scheduler.wallNow();
    // Stored in every case below, even where this run does not use it.
    storeCredential(mint->vpnUuid);
    if (prefs)
        prefs->setInt(prefkeys::kDeviceUuidAt, now);
    // A new credential with a ready list is used at once, and the mint time starts the period in
    // which it is narrowed to those transports.
    if (mint->fresh && !mint->ready.isEmpty()) {
        state.deviceUuid = mint->vpnUuid;
        state.freshUuidReadyTransports = mint->ready;
        state.deviceUuidMintedAt = now;
        if (prefs)
            prefs->setStringList(prefkeys::kDeviceUuidReady, mint->ready);
    } else if (mint->fresh) {
        // The credential stays out of the state for this run. The next launch finds it stored,
        // together with this list and the time written above, and starts out narrowed.
        if (prefs)
            prefs->setStringList(prefkeys::kDeviceUuidReady, kDefaultReadyTransports);
        m_deps.log.add(QStringLiteral("credential minted but not yet announced as ready — using "
                                      "the shared identity this launch, as before"));
    } else {
        // A credential the server already knew needs no narrowing: the list is emptied and the
        // time zeroed. The stored list goes too, or the next launch would load it again.
        state.deviceUuid = mint->vpnUuid;
        state.freshUuidReadyTransports.clear();
        state.deviceUuidMintedAt = 0;
        if (prefs)
            prefs->remove(prefkeys::kDeviceUuidReady);
    }
}

// The credential is taken by value, since the coroutine still compares it after the caller has
// returned.
QCoro::Task<void> DeviceSession::revalidateDeviceUuid(QString stored) {
    const LivenessToken alive = m_liveness.token();
    const QString deviceId = ensureDeviceIdCached();
    auto sessionTask = m_deps.api.sessionInfo(deviceId, m_deps.endpoints.mirrorBases());
    const std::optional<SessionMint> mint = co_await std::move(sessionTask);
    // The usual end is the last test: the server answers the stored credential and nothing is
    // written.
    if (!alive || !mint || mint->vpnUuid.isEmpty() || mint->vpnUuid == stored)
        co_return;

    // Mirrors may answer too: they are the way through when the primary is blocked, and a
    // credential that never carries is dropped by link resolution's credential budget.
    PreferencesStore* prefs = m_deps.preferences;
    DeviceSessionState& state = m_deps.state;
    const Millis now = m_deps.scheduler.wallNow();
    storeCredential(mint->vpnUuid);
    if (prefs) {
        prefs->setInt(prefkeys::kDeviceUuidAt, now);
        // Written even when empty, so that the old credential's list cannot be read back for the
        // new one.
        prefs->setStringList(prefkeys::kDeviceUuidReady, mint->ready);
        prefs->setBool(prefkeys::kDeviceUuidConfirmed, false);
    }
    // The confirmation belonged to the replaced credential; it is cleared here and in the
    // preferences, so a restart does not bring it back.
    state.deviceUuidConfirmed = false;
    m_deps.dialRecord.credentialReplaced();
    state.deviceUuid = mint->vpnUuid;
    state.freshUuidReadyTransports = mint->ready;
    // Without a ready list there is nothing to narrow to, so the time is zeroed as for a known
    // credential.
    state.deviceUuidMintedAt = mint->ready.isEmpty() ? 0 : now;
    if (mint->ready.isEmpty())
        m_deps.log.add(QStringLiteral(
            "device credential was re-keyed by the server — adopted, no readiness reported"));
    else
        m_deps.log.add(QStringLiteral("device credential was re-keyed by the server — adopted, "
                                      "narrowed to %1 until the node's fallback sync has run")
                           .arg(mint->ready.join(QLatin1Char('/'))));
}

} // namespace velk
