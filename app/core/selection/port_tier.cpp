/*
 * Chooses which of two port tiers a dial uses and tests the reserved tier against real traffic.
 * decideDialTier settles the tier from the suppression stamp, a running move and the proven
 * credential. Controller notifications start either a proof of a reserved dial already made, or a
 * move that waits for payload, reconnects and then runs the same proof. Move and proof write the
 * shared tier state before asking for a reconnect, because the next tier decision reads it. The
 * coroutines check a liveness token after waiting before they touch members again.
 */
#include "core/selection/port_tier.h"

#include "core/async/tasks.h"
#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"
#include "core/selection/selection.h"
#include "core/state/chain_state.h"
#include "core/state/dial_record.h"
#include "core/state/port_tier_state.h"
#include "core/state/probe_state.h"

#include <algorithm>

namespace velk {

// No stamp means no suppression. The stamp is wall time, as proofWindow writes it, so it must not
// be compared with the monotonic clock. The end is exclusive: a move failing at T blocks the tier
// until just before T + 960,000 ms.
bool PortTier::suppressed() const {
    auto& until = m_s.deps().portTier.reservedSuppressedUntil;
    if (!until)
        return false;
    const Millis now = m_s.wallNow();
    capExpiry(*until, now, kSuppression);
    return now < *until;
}

// Suppression outranks both other conditions. A running move lets a still unproven credential
// through, otherwise its own reconnect would land on the open ports again.
bool PortTier::reservedTierDialAllowed() const {
    const PortTierState& st = m_s.deps().portTier;
    if (suppressed())
        return false;
    return st.moveDialInProgress || reservedTierProven(st.provenCredential, m_s.credential());
}

// Without the empty check, a device with no credential and no stored proof would compare equal and
// count as proven.
bool PortTier::reservedTierProven(const QString& proven, const QString& credential) {
    return !credential.isEmpty() && credential == proven;
}

// The early return avoids rewriting the preference when the same credential is confirmed again.
void PortTier::rememberReservedTierProven() {
    PortTierState& st = m_s.deps().portTier;
    const QString credential = m_s.credential();
    if (credential.isEmpty() || credential == st.provenCredential)
        return;
    st.provenCredential = credential;
    if (m_s.deps().preferences)
        m_s.deps().preferences->setString(prefkeys::kPortTierProvenCredential, credential);
}

// Clears memory and preference together, or load would bring the old proof back at the next start.
void PortTier::forgetReservedTierProven() {
    m_s.deps().portTier.provenCredential.clear();
    if (m_s.deps().preferences)
        m_s.deps().preferences->remove(prefkeys::kPortTierProvenCredential);
}

void PortTier::persistDialedTier(bool reserved) {
    if (m_s.deps().preferences)
        m_s.deps().preferences->setBool(prefkeys::kPortTierReserved, reserved);
}

// True for a connected open-tier dial whose credential is unproven and for which no proof is armed
// yet.
bool PortTier::shouldEarnReservedPorts(bool armed, bool connected, bool dialTier,
                                       const QString& proven, const QString& credential) {
    return connected && !armed && !dialTier && !reservedTierProven(proven, credential);
}

// The counterpart for a dial already on the reserved tier; dialTier makes the two exclusive.
bool PortTier::shouldProveReservedDial(bool armed, bool connected, bool dialTier,
                                       const QString& proven, const QString& credential) {
    return connected && !armed && dialTier && !reservedTierProven(proven, credential);
}

// The current dial, the remembered tier and the preference get the same value, so a restart
// resumes with the tier last dialled.
bool PortTier::decideDialTier() {
    const bool reserved = reservedTierDialAllowed();
    m_s.deps().dialRecord.dialTier = reserved;
    m_s.deps().portTier.lastDialedTier = reserved;
    persistDialedTier(reserved);
    return reserved;
}

// Missing values mean the open tier and no proven credential.
void PortTier::load() {
    const SelectionDeps& d = m_s.deps();
    if (!d.preferences)
        return;
    const bool reserved = d.preferences->getBool(prefkeys::kPortTierReserved).value_or(false);
    d.portTier.lastDialedTier = reserved;
    d.dialRecord.dialTier = reserved;
    d.portTier.provenCredential =
        d.preferences->getString(prefkeys::kPortTierProvenCredential).value_or(QString());
}

bool PortTier::connectedNow() const {
    return m_s.seams().connected && m_s.seams().connected();
}

bool PortTier::wantsTunnelNow() const {
    return m_s.seams().wantsTunnel ? m_s.seams().wantsTunnel() : connectedNow();
}

void PortTier::onControllerNotification() {
    const SelectionDeps& d = m_s.deps();
    const bool connected = connectedNow();
    // A running move judges its own dial; a second window could revert it twice.
    if (!root.moveRunning &&
        shouldProveReservedDial(root.proofArmed, connected, d.dialRecord.dialTier,
                                d.portTier.provenCredential, m_s.credential())) {
        // Armed before the coroutine starts, so further notifications of this connection open no
        // second window; onDisconnected disarms it.
        root.proofArmed = true;
        m_s.log(QStringLiteral("tier: this dial started on the reserved ports with a credential "
                               "they have not carried yet — back to the open ports if they do "
                               "not carry within 30s"));
        proofWindow(m_s.deps().scheduler.now(), int(d.chain.current.chainTried.size()),
                    d.chain.current.chainCycles);
    }
    // proofArmed is read again, so a proof armed just above rules out a move. While suppressed the
    // flag stays unset, which lets a later notification of the same connection begin the move once
    // the suppression lapses.
    if (shouldEarnReservedPorts(root.proofArmed, connectedNow(), d.dialRecord.dialTier,
                                d.portTier.provenCredential, m_s.credential()) &&
        !suppressed() && !root.moveRunning) {
        root.proofArmed = true;
        beginReservedMove();
    }
}

// Waits up to 40 s for payload and the backend's placement, reconnects, then awaits the verdict.
// moveRunning stays set until that verdict, which keeps notifications from opening a competing
// window.
QCoro::Task<void> PortTier::beginReservedMove() {
    if (root.moveRunning)
        co_return;
    const LivenessToken alive = m_s.liveness();
    root.moveRunning = true;
    // Cleared on every way out, also when the hub is gone.
    struct Done {
        LivenessToken alive;
        PortTier* tier;
        ~Done() {
            if (alive) {
                tier->root.moveRunning = false;
                tier->m_s.deps().portTier.moveDialInProgress = false;
            }
        }
    } done{alive, this};

    if (suppressed()) {
        m_s.log(QStringLiteral("tier: move to the reserved ports skipped — they are suppressed "
                               "until the last failed move lapses"));
        co_return;
    }
    // The probe's times are monotonic; so are the ones compared with them.
    Scheduler& scheduler = m_s.deps().scheduler;
    // Only payload carried after this moment counts; an earlier success says nothing about the
    // tunnel now.
    const Millis start = scheduler.now();
    const Millis deadline = scheduler.now() + kMoveWait;
    bool payloadSeen = false;
    while (scheduler.now() < deadline) {
        // The last sleep is cut to the time left: after 13 ticks of 3 s, 39 s are gone and 1 s
        // remains.
        co_await sleep(scheduler, std::min(kTick, deadline - scheduler.now()));
        if (!alive || !connectedNow())
            co_return;
        const auto carried = m_s.deps().probe.lastCarryingSuccessAt;
        payloadSeen = carried && *carried > start;
        bool synced = false;
        if (fleetTierStatus) {
            // The callable is copied so that it stays alive across the suspension even if the
            // member is replaced.
            auto ask = fleetTierStatus;
            synced = co_await ask();
            if (!alive)
                co_return;
        }
        // Leaving early needs both answers. At the deadline payload alone is enough, so a missing
        // or negative placement answer delays the move but does not cancel it.
        if (synced && payloadSeen)
            break;
    }
    if (!alive || !connectedNow())
        co_return;
    if (!payloadSeen) {
        m_s.log(QStringLiteral("tier: staying on the open ports — this tunnel has not carried a "
                               "byte yet, so nothing is worth tearing down for a faster port"));
        co_return;
    }
    // Counted before the reconnect, so that an escalation during the reconnect itself already
    // speaks against the reserved tier.
    const int tried = int(m_s.deps().chain.current.chainTried.size());
    const int cycles = m_s.deps().chain.current.chainCycles;
    m_s.log(QStringLiteral("tier: moving the tunnel to the reserved ports — back to the open "
                           "ones if they do not carry"));
    // Must precede the reconnect, because reservedTierDialAllowed reads it for an unproven
    // credential.
    m_s.deps().portTier.moveDialInProgress = true;
    const Millis moveAt = scheduler.now();
    if (m_s.seams().reconnect) {
        auto reconnect = m_s.seams().reconnect;
        co_await reconnect(QStringLiteral("port tier: move to the reserved ports"));
        if (!alive)
            co_return;
    }
    co_await proofWindow(moveAt, tried, cycles);
}

// Payload newer than moveAt or a tunnel no longer wanted ends the window without a change. A chain
// escalation, or 30 s without payload although a probe ran, sends the tunnel back to the open
// ports.
QCoro::Task<void> PortTier::proofWindow(Millis moveAt, int triedAtMove, int cyclesAtMove) {
    const LivenessToken alive = m_s.liveness();
    Scheduler& scheduler = m_s.deps().scheduler;
    const Millis deadline = scheduler.now() + kProofWindow;
    bool escalated = false;
    // A failover of the reserved dial passes through "not connected": the window goes on
    // across it, or the dial that failed would never be judged and every connection would
    // move and fail again.
    while (scheduler.now() < deadline) {
        co_await sleep(scheduler, std::min(kTick, deadline - scheduler.now()));
        if (!alive || !wantsTunnelNow())
            co_return;
        const auto carried = m_s.deps().probe.lastCarryingSuccessAt;
        if (carried && *carried > moveAt)
            co_return; // the reserved tier carried
        const ChainState::Episode& ep = m_s.deps().chain.current;
        // Growth of either count is enough: with one transport tried at the move, a second one
        // ends the window at once.
        if (int(ep.chainTried.size()) > triedAtMove || ep.chainCycles > cyclesAtMove) {
            m_s.log(QStringLiteral("tier: the chain escalated since the move"));
            escalated = true;
            break;
        }
    }
    // A timeout counts against the tier only if a probe started since the move; without one there
    // is no measurement to judge by.
    const auto probed = m_s.deps().probe.lastProbeStartedAt;
    if (!escalated && !(probed && *probed > moveAt)) {
        m_s.log(QStringLiteral("tier: nothing observed the tunnel during the proof window (the "
                               "app was perhaps suspended) — leaving it on the reserved ports"));
        co_return;
    }
    // All of this is set before the reconnect, so that its tier decision finds the suppression and
    // picks the open ports. No member is touched after that last wait, hence no liveness check
    // there.
    PortTierState& st = m_s.deps().portTier;
    st.reservedSuppressedUntil = m_s.wallNow() + kSuppression;
    st.lastDialedTier = false;
    st.moveDialInProgress = false;
    m_s.deps().dialRecord.dialTier = false;
    persistDialedTier(false);
    forgetReservedTierProven();
    m_s.log(QStringLiteral("tier: no payload 30s after the move — back to the open ports; the "
                           "reserved ports are retried in 16m"));
    if (m_s.seams().reconnect) {
        auto reconnect = m_s.seams().reconnect;
        co_await reconnect(QStringLiteral("port tier: revert to the open ports"));
    }
}

} // namespace velk
