/*
 * Measures whether UDP gets through by sending STUN Binding requests, and words the reading for
 * the log. run tries the servers in order; the first that answers also gets a burst and ends the
 * run, while failures are sorted into counts by cause. one stores the address it sends to in
 * m_lastTried, which burst and the failure text read, so one has to come first for a server.
 * describe relies on the counts to tell a dead datagram path from one that was not measured.
 */
#include "core/evidence/udp_tunnel_probe.h"

#include "core/async/tasks.h"

#include <QHostAddress>
#include <vector>

namespace velk {

namespace {

QString noSendName(UdpTunnelProbe::NoSend reason) {
    switch (reason) {
    case UdpTunnelProbe::NoSend::lookup:
        return QStringLiteral("lookup");
    case UdpTunnelProbe::NoSend::noV4Target:
        return QStringLiteral("noV4Target");
    case UdpTunnelProbe::NoSend::localSocket:
        return QStringLiteral("localSocket");
    case UdpTunnelProbe::NoSend::badTarget:
        return QStringLiteral("badTarget");
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers that warn
    // about unhandled enumerators can point out a new one.
    return QStringLiteral("localSocket");
}

QString hostPort(const UdpTunnelProbe::Server& s) {
    return s.host + QLatin1Char(':') + QString::number(s.port);
}

} // namespace

QString UdpProbeResult::mappedIp() const {
    if (!mapped)
        return {};
    // The last colon splits off the port, so a.b.c.d:5000 gives a.b.c.d. Text without a colon is
    // returned whole.
    const qsizetype colon = mapped->lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? *mapped : mapped->left(colon);
}

QString UdpProbeResult::describe(std::optional<bool> tcpCarrying,
                                 const QStringList& nodeAddresses) const {
    const QString ms = QString::number(elapsed);
    if (ok) {
        QString leak;
        const QString ip = mappedIp();
        // A leak is claimed only when both sides are known: an empty node list or a missing mapped
        // address proves nothing. The comparison is textual, so the list must hold plain dotted
        // addresses without a port.
        if (!nodeAddresses.isEmpty() && !ip.isEmpty() && !nodeAddresses.contains(ip)) {
            // The trusted entry list may name an address twice; a repeat must not take the
            // place of another address among the four shown.
            QStringList distinct = nodeAddresses;
            distinct.removeDuplicates();
            leak = QStringLiteral(" ⚠ LEAK: datagrams exit as ") + ip +
                   QStringLiteral(", which is not one of this node's addresses (") +
                   distinct.mid(0, 4).join(QStringLiteral(", ")) +
                   QStringLiteral(") — they are going around the tunnel, not through it");
        }
        const QString seen = mapped.value_or(QString());
        // Less than 40 percent answered, in whole numbers: of 10 sent, 3 gives 30 < 40 and is
        // degraded, while 4 gives 40 < 40 and passes. A burst of zero means none was measured and
        // leaves the single answer to decide.
        if (burstSent > 0 && burstAnswered * 10 < burstSent * 4)
            return QStringLiteral("udp: DEGRADED — a single datagram is answered (seen as ") +
                   seen + QStringLiteral(") but only ") + QString::number(burstAnswered) +
                   QStringLiteral(" of ") + QString::number(burstSent) +
                   QStringLiteral(" survived a call-rate burst via ") + server +
                   QStringLiteral(". Web traffic will look fine; a call cannot connect on this "
                                  "member.") +
                   leak;
        QString line = QStringLiteral("udp: ok via ") + server + QStringLiteral(" in ") + ms +
                       QStringLiteral("ms, seen as ") + seen;
        if (burstSent != 0)
            line += QStringLiteral(", call-rate burst ") + QString::number(burstAnswered) +
                    QLatin1Char('/') + QString::number(burstSent);
        return line + leak;
    }

    const QString f = failures.join(QStringLiteral(", "));
    // A cause is named alone only if it accounts for every attempt, so the single causes are
    // tested before the sum. Of three attempts, two failed lookups and one local failure add up to
    // 3 and give the mixed text. Two failed lookups and one unanswered request add up to 2, so a
    // datagram did go out and the reading falls through to DEAD.
    if (attempts >= 1) {
        if (localFailures >= attempts)
            return QStringLiteral("udp: NOT MEASURED — every attempt failed locally in ") + ms +
                   QStringLiteral("ms without sending a datagram (") + f +
                   QStringLiteral("). This says nothing about the tunnel; it says the probe could "
                                  "not open a socket on this device.");
        if (noV4Failures >= attempts)
            return QStringLiteral("udp: NOT MEASURED — every name resolved, but to no IPv4 "
                                  "address (") +
                   f +
                   QStringLiteral("). This probe is IPv4-only on purpose, so on a DNS64/NAT64 or "
                                  "IPv6-only network it has nothing to send to. That is neither a "
                                  "local fault nor a tunnel fault.");
        if (lookupFailures >= attempts)
            return QStringLiteral("udp: LIKELY DEAD — every name failed to resolve in ") + ms +
                   QStringLiteral("ms, so no datagram was sent (") + f +
                   QStringLiteral("). Name lookups themselves ride UDP/53, so this is usually the "
                                  "datagram path failing rather than a local fault — but it is an "
                                  "inference, not the measurement.");
        if (localFailures + lookupFailures + noV4Failures >= attempts)
            return QStringLiteral("udp: NOT MEASURED — no datagram reached the wire in ") + ms +
                   QStringLiteral("ms, for more than one reason (") +
                   QString::number(localFailures) + QStringLiteral(" local, ") +
                   QString::number(lookupFailures) + QStringLiteral(" lookup, ") +
                   QString::number(noV4Failures) + QStringLiteral(" no-IPv4 of ") +
                   QString::number(attempts) + QStringLiteral(") (") + f +
                   QStringLiteral("). Nothing here describes the tunnel.");
    }
    QString tail;
    // Three states: an empty value means not measured and must not be read as false.
    if (!tcpCarrying)
        tail = QStringLiteral("Whether TCP was carrying was not measured here, so this says "
                              "nothing about the member beyond the datagram path.");
    else if (*tcpCarrying)
        tail = QStringLiteral("TCP is carrying; datagrams are not. DNS-over-UDP, QUIC and call "
                              "media (Telegram, WebRTC) cannot work on this member.");
    else
        tail = QStringLiteral("TCP was not carrying on this member either, so this is not "
                              "specific to datagrams — the member is dead end to end and the "
                              "call-media reading adds nothing.");
    return QStringLiteral("udp: DEAD — no STUN answer in ") + ms + QStringLiteral("ms (") + f +
           QStringLiteral("). ") + tail;
}

QString UdpTunnelProbe::NoDatagramSent::text() const {
    QString out = noSendName(reason);
    // Not every failure has a network error behind it: a missing IPv4 address and a send of zero
    // bytes come without one.
    if (cause)
        out += QLatin1Char(' ') + NetError::kindName(cause->kind);
    return out;
}

UdpTunnelProbe::UdpTunnelProbe(NetworkSeam& net, Scheduler& scheduler, RandomSource& secure,
                               QList<Server> servers, Timing timing)
    : m_net(net)
    , m_scheduler(scheduler)
    , m_secure(secure)
    , m_servers(std::move(servers))
    , m_timing(timing) {}

QCoro::Task<UdpProbeResult> UdpTunnelProbe::run() {
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_scheduler;
    const Millis start = scheduler.now();
    UdpProbeResult result;
    // Emptied so that neither a failure text nor a burst can use an address from an earlier run.
    m_lastTried.clear();
    // The copy lives in the coroutine frame, so the server reference stays valid across the awaits
    // whatever happens to the member list.
    const QList<Server> servers = m_servers;
    for (const Server& server : servers) {
        ++result.attempts;
        auto oneTask = one(server);
        auto answer = co_await std::move(oneTask);
        if (!alive)
            co_return result;
        // The answer has two layers: an error means no datagram was sent, an empty optional means
        // one was sent and nothing usable came back, and a text is the mapped address.
        if (answer && *answer) {
            auto burstTask = burst(server);
            const auto [sent, answered] = co_await std::move(burstTask);
            if (!alive)
                co_return result;
            result.ok = true;
            result.server = hostPort(server);
            result.mapped = **answer;
            result.burstSent = sent;
            result.burstAnswered = answered;
            result.failures.clear();
            result.elapsed = scheduler.now() - start;
            co_return result;
        }
        if (answer) {
            // No counter is raised here. A datagram did go out, and counting it as a failure to
            // send would keep describe from reaching its DEAD text.
            result.failures << hostPort(server) + QStringLiteral("→") +
                                   m_lastTried.value(server.host, QStringLiteral("?")) +
                                   QStringLiteral(" no answer");
            continue;
        }
        const NoDatagramSent& why = answer.error();
        result.failures << hostPort(server) + QLatin1Char(' ') + why.text();
        // A refused target and an unusable socket both end up as local failures, since neither
        // says anything about the path.
        if (why.reason == NoSend::lookup)
            ++result.lookupFailures;
        else if (why.reason == NoSend::noV4Target)
            ++result.noV4Failures;
        else
            ++result.localFailures;
    }
    result.elapsed = scheduler.now() - start;
    co_return result;
}

// The server is taken by value, so the coroutine frame owns it while the awaits are pending.
QCoro::Task<Result<std::optional<QString>, UdpTunnelProbe::NoDatagramSent>>
UdpTunnelProbe::one(Server server) {
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_scheduler;
    auto lookupTask = m_net.resolve(server.host, m_timing.lookup);
    auto addresses = co_await std::move(lookupTask);
    if (!alive)
        co_return std::optional<QString>();
    if (!addresses)
        co_return fail(NoDatagramSent{NoSend::lookup, addresses.error()});
    QString target;
    // Takes the first IPv4 address in the resolver's order. Text that does not parse as an address
    // has no IPv4 protocol and is passed over.
    for (const QString& a : *addresses)
        if (QHostAddress(a).protocol() == QAbstractSocket::IPv4Protocol) {
            target = a;
            break;
        }
    if (target.isEmpty())
        co_return fail(NoDatagramSent{NoSend::noV4Target, std::nullopt});
    // Stored before the send, so that run can name the address if no answer comes and burst can
    // reach the same one without a second lookup.
    m_lastTried.insert(server.host, target);

    const stun::TransactionId id = stun::txnId(m_secure);
    auto opened = m_net.openUdp();
    if (!opened)
        co_return fail(NoDatagramSent{NoSend::localSocket, opened.error()});
    const std::unique_ptr<UdpSocket> socket = std::move(*opened);
    const auto sent = socket->send(stun::bindingRequest(id), target, server.port);
    if (!sent)
        co_return fail(NoDatagramSent{NoSend::badTarget, sent.error()});
    // A send that reports no error but writes nothing is treated as a local failure, because
    // waiting for an answer would blame the path.
    if (*sent <= 0)
        co_return fail(NoDatagramSent{NoSend::localSocket, std::nullopt});

    // One deadline covers all receives, so stray datagrams use up the wait instead of restarting
    // it. With 2000 ms allowed and a foreign datagram after 500, the next receive gets 1500.
    const Millis deadline = scheduler.now() + m_timing.answer;
    for (;;) {
        const Millis left = deadline - scheduler.now();
        if (left <= 0)
            co_return std::optional<QString>();
        auto receiveTask = socket->receive(left);
        auto datagram = co_await std::move(receiveTask);
        // Once the request has gone out, a receive error counts as no answer and not as a local
        // failure.
        if (!alive || !datagram || !*datagram)
            co_return std::optional<QString>();
        if (auto mapped = stun::parseBindingResponse(**datagram, id))
            co_return mapped;
    }
}

// Returns the numbers sent and answered. A pair of zeros means that no burst was measured, and
// describe then leaves the burst out of its verdict.
QCoro::Task<std::pair<int, int>> UdpTunnelProbe::burst(Server server) {
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_scheduler;
    const QString target = m_lastTried.value(server.host);
    if (target.isEmpty())
        co_return std::pair{0, 0};
    auto opened = m_net.openUdp();
    if (!opened)
        co_return std::pair{0, 0};
    const std::unique_ptr<UdpSocket> socket = std::move(*opened);

    // Unanswered ids in the order they were sent. Answers wait in the socket while the
    // burst is still going out and are matched afterwards.
    std::vector<std::optional<stun::TransactionId>> unanswered;
    int sent = 0;
    for (int i = 0; i < kBurstCount; ++i) {
        const stun::TransactionId id = stun::txnId(m_secure);
        // Kept even if the send below fails; such an id simply stays unmatched, while sent counts
        // only the datagrams that were written.
        unanswered.push_back(id);
        const auto written = socket->send(stun::bindingRequest(id), target, server.port);
        if (written && *written > 0)
            ++sent;
        // Spaces the requests out at the pace of a call, so the burst tests a steady stream and
        // not one clump.
        auto gap = sleep(scheduler, kBurstGap);
        co_await std::move(gap);
        if (!alive)
            co_return std::pair{0, 0};
    }

    int answered = 0;
    // The tail begins after the last gap and gives late answers time to arrive.
    const Millis deadline = scheduler.now() + m_timing.burstTail;
    for (;;) {
        const Millis left = deadline - scheduler.now();
        if (left <= 0)
            break;
        auto receiveTask = socket->receive(left);
        auto datagram = co_await std::move(receiveTask);
        if (!alive)
            co_return std::pair{0, 0};
        if (!datagram || !*datagram)
            break;
        // Answers may come in a different order from the requests, so each datagram is tried
        // against every id still open.
        for (auto& id : unanswered) {
            if (id && stun::parseBindingResponse(**datagram, *id)) {
                // Clearing the id keeps a duplicated answer from being counted twice, so answered
                // cannot exceed the number of requests.
                id.reset();
                ++answered;
                break;
            }
        }
    }
    co_return std::pair{sent, answered};
}

} // namespace velk
