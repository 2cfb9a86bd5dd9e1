/*
 * Runs the client's background upkeep around one controller: backend pings, remote-configuration
 * refreshes and reactions to state changes. initState() arms the timers and signal connections;
 * from then on the timers, application resumes and controller signals drive the work until
 * dispose(). Refreshes meet in refreshRemoteConfig(), which limits their rate and starts
 * fetchAndFollow() without waiting for it. The throttling stamps use the scheduler's wall clock.
 */
#include "core/app_root/root_state.h"

#include "core/state/route_notes.h"

namespace velk {

// With a last fetch at 1,000,000, a call at 1,119,999 is refused and one at 1,120,000 is allowed.
bool shouldTakePlacementFetch(std::optional<Millis> last, Millis now) {
    return !last || now - *last >= VelkVpnAppState::kPlacementFetchGap;
}

VelkVpnAppState::VelkVpnAppState(RootStateDeps deps)
    : m_deps(std::move(deps))
    , m_remoteRefreshTimer(m_deps.scheduler)
    , m_firstFrame(m_deps.scheduler) {}

VelkVpnAppState::~VelkVpnAppState() {
    dispose();
}

Result<void, QString> VelkVpnAppState::initState() {
    if (m_mounted)
        return {};
    // Built before anything is armed, so a failed build leaves nothing running; it is
    // still the controller's first use that comes last.
    if (!m_deps.buildVpnController)
        return fail(QStringLiteral("no controller wiring"));
    auto vpn = m_deps.buildVpnController();
    if (!vpn)
        return fail(QStringLiteral("the controller could not be built"));
    m_mounted = true;

    bootstrapUser();
    if (m_deps.initDeviceSession)
        m_deps.initDeviceSession();
    // After the first frame: shows a tunnel that an earlier run left up.
    m_firstFrame.start(0, [this] {
        if (m_vpn)
            m_vpn->syncStatus();
    });
    m_remoteRefreshTimer.startPeriodic(kRemoteRefreshPeriod, [this] { refreshRemoteConfig(); });

    m_vpn = std::move(vpn);
    m_listener = QObject::connect(m_vpn.get(), &VpnController::stateChanged,
                                  [this] { onControllerChanged(); });
    QObject::connect(m_vpn.get(), &VpnController::statsUpdated, [this] { onControllerChanged(); });
    return {};
}

void VelkVpnAppState::didChangeAppLifecycleState(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive || !m_mounted)
        return;
    if (m_vpn)
        m_vpn->syncStatus();
    refreshRemoteConfig();
    const Millis now = m_deps.scheduler.wallNow();
    // initState() leaves this stamp unset, so the first activation pings again; after one at 0, an
    // activation at 900,000 does not ping and one at 900,001 does.
    if (!m_lastResumeBootstrapAt || now - *m_lastResumeBootstrapAt > kResumeBootstrapAge) {
        m_lastResumeBootstrapAt = now;
        bootstrapUser();
    }
}

void VelkVpnAppState::dispose() {
    if (!m_mounted && !m_vpn)
        return;
    m_mounted = false;
    m_remoteRefreshTimer.cancel();
    m_firstFrame.cancel();
    QObject::disconnect(m_listener);
    // The controller ends its timers, streams, bridge and monitor; the service keeps the
    // tunnel up.
    if (m_vpn)
        m_vpn->dispose();
    m_vpn.reset();
}

QString VelkVpnAppState::appVersion() const {
    const QString text = m_deps.appVersionText ? m_deps.appVersionText() : QString();
    return text.isEmpty() ? QStringLiteral("unknown") : text;
}

QCoro::Task<void> VelkVpnAppState::bootstrapUser() {
    if (!m_deps.deviceId || !m_deps.ping)
        co_return;
    const QString deviceId = m_deps.deviceId();
    if (deviceId.isEmpty())
        co_return;
    // The ping swallows its own failures and nothing waits for it.
    auto ping = m_deps.ping(deviceId, QString::fromLatin1(kPlatform), appVersion());
    // No member is touched after this wait, so the coroutine needs no liveness token.
    co_await std::move(ping);
}

void VelkVpnAppState::refreshRemoteConfig(bool force) {
    if (!m_deps.fetchRemoteConfig)
        return;
    const Millis now = m_deps.scheduler.wallNow();
    if (!force && m_lastRemoteRefreshAt && now - *m_lastRemoteRefreshAt < kRemoteRefreshThrottle)
        return;
    // Stamped before the fetch starts, so forced and failed fetches count too: after one at
    // 100,000, an unforced call at 129,999 returns early and one at 130,000 fetches.
    m_lastRemoteRefreshAt = now;
    fetchAndFollow(m_deps.cdnForced && m_deps.cdnForced());
}

QCoro::Task<void> VelkVpnAppState::fetchAndFollow(bool cdnForcedBefore) {
    const auto alive = m_liveness.token();
    auto fetch = m_deps.fetchRemoteConfig();
    co_await std::move(fetch);
    // The token is tested first, as m_mounted can't be read once the owner is gone; m_mounted then
    // covers an owner that was disposed but still exists. The fetch's bool is ignored, so the
    // steps below also run after false.
    if (!alive || !m_mounted)
        co_return;
    if (m_deps.noteEgress)
        m_deps.noteEgress(m_deps.egressIp ? m_deps.egressIp() : QString());
    const bool cdnForcedNow = m_deps.cdnForced && m_deps.cdnForced();
    if (cdnForcedNow != cdnForcedBefore && m_vpn && m_vpn->state() == VpnState::connected)
        m_vpn->reconnect(QString::fromLatin1(kCdnModeFlipped));
}

void VelkVpnAppState::onControllerChanged() {
    if (!m_vpn)
        return;
    const Millis now = m_deps.scheduler.wallNow();
    if (m_vpn->state() != VpnState::disconnected) {
        m_deps.routeNotes.notDisconnectedAt = now;
    } else {
        if (m_deps.rememberLineExitIp)
            m_deps.rememberLineExitIp();
        if (m_deps.reportForeignTunnel)
            m_deps.reportForeignTunnel(false);
        // Statistics updates reach this branch too while disconnected, so the gap keeps repeated
        // notifications from fetching each time. The refresh is forced because the ordinary
        // throttle could otherwise swallow it.
        if (shouldTakePlacementFetch(m_lastPlacementFetchAt, now)) {
            m_lastPlacementFetchAt = now;
            refreshRemoteConfig(true);
        }
    }
    if (m_deps.portTierChecks)
        m_deps.portTierChecks(*m_vpn);
}

} // namespace velk
