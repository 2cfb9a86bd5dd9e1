#pragma once

#include "core/async/liveness.h"
#include "core/async/random.h"
#include "core/async/scheduler.h"
#include "core/evidence/stun_codec.h"
#include "core/net/http.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

// The outcome of one datagram path check, and the one log line that says what it did and
// did not measure.
struct UdpProbeResult {
    bool ok = false;               // a Binding Response came back
    std::optional<QString> mapped; // "a.b.c.d:port" as the server saw it
    QString server;                // "host:port" that answered; "" when none did
    Millis elapsed = 0;
    QStringList failures; // one per server without an answer (empty on success)
    int burstSent = 0;
    int burstAnswered = 0;
    int localFailures = 0;
    int lookupFailures = 0;
    int noV4Failures = 0;
    int attempts = 0;

    QString mappedIp() const;
    // tcpCarrying: nothing when it was not measured. nodeAddresses: the entry addresses of
    // the node (and the dialled entry address), for the leak check.
    QString describe(std::optional<bool> tcpCarrying, const QStringList& nodeAddresses) const;
};

// Something that can check the datagram path (faked in the tunnel probe's tests).
class UdpPathProbe {
public:
    virtual ~UdpPathProbe() = default;
    virtual QCoro::Task<UdpProbeResult> run() = 0;
};

// The waits of the UDP path check; shorter only in real-time tests.
struct UdpProbeTiming {
    Millis lookup = 3000;    // name resolution of one server
    Millis answer = 3000;    // the single request's answer
    Millis burstTail = 1500; // answers to the burst after its last request
};

// A STUN Binding Request from a fresh IPv4 socket to each server in turn until one answers,
// then a burst at a voice call's packet rate to the same server. Every failure ends up in
// the result with its class; nothing escapes run().
class UdpTunnelProbe final : public UdpPathProbe {
public:
    struct Server {
        QString host;
        quint16 port = 0;
    };

    static constexpr int kBurstCount = 20;
    static constexpr Millis kBurstGap = 20; // 50 packets a second, as call media

    using Timing = UdpProbeTiming;

    UdpTunnelProbe(NetworkSeam& net, Scheduler& scheduler, RandomSource& secure,
                   QList<Server> servers, Timing timing = {});

    QCoro::Task<UdpProbeResult> run() override;

    // Why a request was never sent.
    enum class NoSend { lookup, noV4Target, localSocket, badTarget };
    struct NoDatagramSent {
        NoSend reason;
        std::optional<NetError> cause;
        // The reason's name, then " " and the cause's kind when there is one.
        QString text() const;
    };

    // Host -> the IPv4 address its single request went to; cleared by every run.
    const QMap<QString, QString>& lastTried() const { return m_lastTried; }

private:
    QCoro::Task<Result<std::optional<QString>, NoDatagramSent>> one(Server server);
    QCoro::Task<std::pair<int, int>> burst(Server server);

    NetworkSeam& m_net;
    Scheduler& m_scheduler;
    RandomSource& m_secure;
    QList<Server> m_servers;
    Timing m_timing;
    QMap<QString, QString> m_lastTried;
    Liveness m_liveness;
};

} // namespace velk
