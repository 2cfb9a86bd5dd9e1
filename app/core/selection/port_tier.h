#pragma once

#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

namespace velk {

class Selection;

// The two port tiers: the open tier accepts every credential, the reserved one only a
// credential the backend has placed on the reserved fleet. Decides the tier of every dial,
// moves a carrying tunnel to the reserved tier, proves it within 30 s and goes back (and
// leaves the reserved tier alone for 16 min) when it does not carry.
class PortTier {
public:
    static constexpr Millis kMoveWait = 40'000;
    static constexpr Millis kProofWindow = 30'000;
    static constexpr Millis kTick = 3'000;
    static constexpr Millis kSuppression = 960'000;

    explicit PortTier(Selection& selection)
        : m_s(selection) {}

    bool reservedTierDialAllowed() const;
    static bool reservedTierProven(const QString& proven, const QString& credential);
    void rememberReservedTierProven();
    void forgetReservedTierProven();
    void persistDialedTier(bool reserved);
    bool suppressed() const;
    static bool shouldEarnReservedPorts(bool armed, bool connected, bool dialTier,
                                        const QString& proven, const QString& credential);
    static bool shouldProveReservedDial(bool armed, bool connected, bool dialTier,
                                        const QString& proven, const QString& credential);
    // Step 5 of every dial: the tier of this dial, remembered and persisted.
    bool decideDialTier();
    // Reads the two persisted values (start-up).
    void load();

    // The root state's per-connection flags and its hooks into the backend and the
    // controller, for the move and the proof.
    struct Root {
        bool proofArmed = false;
        bool moveRunning = false;
    };
    Root root;
    // Whether the backend has placed the credential on the reserved fleet.
    std::function<QCoro::Task<bool>()> fleetTierStatus;

    // On every controller notification: arm the proof of an unproven reserved dial, or begin
    // a move from a carrying open-tier tunnel.
    void onControllerNotification();
    void onDisconnected() { root.proofArmed = false; }
    QCoro::Task<void> beginReservedMove();
    // `moveAt` is monotonic (Scheduler::now), like the probe's times it is compared with.
    QCoro::Task<void> proofWindow(Millis moveAt, int triedAtMove, int cyclesAtMove);

private:
    bool connectedNow() const;
    // Without the intent seam, only a connected tunnel counts as wanted.
    bool wantsTunnelNow() const;

    Selection& m_s;
};

} // namespace velk
