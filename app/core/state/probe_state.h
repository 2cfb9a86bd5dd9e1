#pragma once

#include "core/async/scheduler.h"

#include <QString>
#include <QtGlobal>
#include <optional>

namespace velk {

// What the tunnel probe has learnt about the running dial. One object in AppContext. Link
// resolution resets the per-dial part, stamps `dialedAt` and advances `dialCounter` (at two
// different steps, so beginDial does neither); a user or launch-time connect resets the
// per-connect part.
class ProbeState {
public:
    struct Dial {
        std::optional<Millis> payloadProvenAt;
        double lastPayloadRate = 0; // bytes per second of the last payload check; 0: failed
        int payloadStreak = 0;      // proven successes in a row
        // The failover leaves a path that carried, only too slowly: no block reports for it.
        bool leavingSlowPath = false;
        bool udpCheckedThisDial = false;
        QString lastReportedSuccessKey;
        std::optional<Millis> lastReportedSuccessAt;

        bool operator==(const Dial&) const = default;
    };
    Dial current;

    // Once-per-connect notes and the configuration refresh through the tunnel.
    struct Connect {
        bool splitLogged = false;
        bool silent204Logged = false;
        bool groupSuccessNoted = false;
        bool refreshedThroughTunnel = false;

        bool operator==(const Connect&) const = default;
    };
    Connect connect;

    // Absent until this process dials: an adopted tunnel has no cold-start grace. Monotonic
    // (Scheduler::now), as the probe's other times.
    std::optional<Millis> dialedAt;
    // Advanced by every resolution; readings that outlive their dial compare it.
    int dialCounter = 0;
    QString payloadFailReason; // set by every payload check, "" at its start
    int slowSamples = 0;       // below-floor samples in a row (0 or 1)
    // Escalations off slow paths; refilled by a user connect and by a chain reset after a
    // path carried at or above the floor, not by a dial.
    int degradedEscalations = 0;
    bool refreshInFlight = false;
    // Read by the port-tier proof.
    std::optional<Millis> lastProbeStartedAt;
    std::optional<Millis> lastCarryingSuccessAt;

    void beginDial() { current = {}; }
    void beginConnect() { connect = {}; }
};

// Bytes that the app's own probes expect to receive through the tunnel; the controller
// subtracts them from the tunnel's received bytes so probe traffic never passes for use.
class ProbeRxMeter {
public:
    static constexpr qint64 kGenerate204Bytes = 350;
    static constexpr qint64 kPayloadDownloadBytes = 66'560;
    static constexpr qint64 kUploadCheckBytes = 512;
    static constexpr qint64 kUdpCheckBytes = 1'400;

    // Only a positive count is added.
    void charge(qint64 bytes) {
        if (bytes > 0)
            m_total += bytes;
    }
    qint64 total() const { return m_total; }

private:
    qint64 m_total = 0;
};

} // namespace velk
