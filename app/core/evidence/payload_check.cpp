/*
 * Decides whether the tunnel carries real data by moving a counted number of bytes over HTTPS. The
 * download runs first through the normal resolver and, only when its recorded failure reason is a
 * failed name lookup, again on the pinned addresses under one shared budget. The reason text in
 * ProbeState is therefore both a report and the signal that steers the retry. The upload check
 * stands apart and returns just a verdict, leaving the rate and the reason alone. Each coroutine
 * takes a liveness token before its first wait and tests it after every co_await, before it
 * touches members again.
 */
#include "core/evidence/payload_check.h"

#include "core/async/tasks.h"
#include "core/log/connect_log.h"
#include "core/state/probe_state.h"

namespace velk {

namespace {

// payloadArrives matches the "name lookup failed" prefix to start the pinned retry, so rewording
// it changes control flow, not just the log. isTimeout() is asked first, so an error that counts
// as a timeout is worded as one whatever its kind.
QString failureReason(const NetError& error, Millis ms) {
    const QString after = QStringLiteral(" after ") + QString::number(ms) + QStringLiteral("ms");
    if (error.isTimeout())
        return QStringLiteral("timed out") + after;
    if (error.kind == NetError::Kind::NameLookupFailed)
        return QStringLiteral("name lookup failed") + after;
    if (error.kind == NetError::Kind::TlsFailed)
        return QStringLiteral("TLS handshake failed") + after;
    return NetError::kindName(error.kind) + after;
}

} // namespace

PayloadChecks::PayloadChecks(Deps deps)
    : m_deps(std::move(deps)) {}

// Asks for the full 65536 bytes although 58982 are enough to pass, so a missing tail does not fail
// the check.
QUrl PayloadChecks::downloadUrl(const QString& host) {
    return QUrl(QStringLiteral("https://") + host + QStringLiteral("/speed/down?bytes=") +
                QString::number(kDownloadBytes));
}

QUrl PayloadChecks::uploadUrl(const QString& host) {
    return QUrl(QStringLiteral("https://") + host + QStringLiteral("/speed/up"));
}

QCoro::Task<bool> PayloadChecks::payloadArrivesVia(std::optional<QString> pinned) {
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_deps.scheduler;
    ProbeState& probe = m_deps.probe;
    // Cleared up front so that the reason of an earlier attempt cannot be taken for this one's;
    // after a pass it stays empty.
    probe.payloadFailReason.clear();
    // Charged in full per attempt, before the outcome is known: a direct try and two pinned
    // retries charge three downloads.
    m_deps.meter.charge(ProbeRxMeter::kPayloadDownloadBytes);
    const Millis start = scheduler.now();
    const QString host = m_deps.targets().host;

    HttpRequest request;
    request.url = downloadUrl(host);
    request.connectTimeout = kDialBudget;
    request.headTimeout = kDialBudget;
    // The read budget below decides; the seam's own body deadline only backs it up.
    request.bodyTimeout = kReadBudget + 1000;
    // Only the connection target changes; the URL keeps the host name. port(443) gives the port
    // written in the URL, or 443 when there is none.
    if (pinned)
        request.connectTo = ConnectTarget{*pinned, static_cast<quint16>(request.url.port(443))};
    const std::unique_ptr<HttpExchange> exchange = m_deps.net.startHttp(std::move(request));

    auto headTask = withTimeout(scheduler, exchange->head(), kDialBudget);
    auto head = co_await std::move(headTask);
    if (!alive)
        co_return false;
    // Without a recorded connect moment the time until now stands in. The value is used only in
    // the progress text at the end.
    const Millis connectMs = exchange->connectedAt().value_or(scheduler.now()) - start;
    // Sets the rate to 0 so that a failed attempt does not leave the previous attempt's rate
    // behind.
    const auto failWith = [&](const QString& reason) {
        probe.current.lastPayloadRate = 0;
        probe.payloadFailReason = reason;
        exchange->close();
        return false;
    };
    // The result has two layers: an empty outer one means our own wait ran out, an inner error
    // means the exchange itself failed. The outer one must be tested before it is dereferenced.
    if (!head)
        co_return failWith(QStringLiteral("timed out after ") +
                           QString::number(scheduler.now() - start) + QStringLiteral("ms"));
    if (!*head)
        co_return failWith(failureReason(head->error(), scheduler.now() - start));
    if ((*head)->status != 200)
        co_return failWith(QStringLiteral("HTTP ") + QString::number((*head)->status) +
                           QStringLiteral(" from ") + host);

    qint64 bytes = 0;
    const Millis readStart = scheduler.now();
    const std::int64_t readStartMicros = scheduler.nowMicros();
    // Counted from the arrival of the head, so a slow handshake does not eat into the read time.
    // One attempt can thus take about 6000 + 6000 = 12000 ms.
    const Millis readDeadline = readStart + kReadBudget;
    bool ended = false;
    // Stops as soon as the pass mark is reached; the rest of the body is left unread and the
    // exchange closed.
    while (bytes < kPassBytes) {
        // Each chunk may wait only for what is left of the one budget: 4500 ms into the read, the
        // next wait is capped at 1500 ms.
        const Millis left = readDeadline - scheduler.now();
        if (left <= 0)
            break;
        auto chunkTask = withTimeout(scheduler, exchange->readChunk(), left);
        auto chunk = co_await std::move(chunkTask);
        if (!alive)
            co_return false;
        if (!chunk)
            break; // the read budget ran out: the reading ends, not the check
        if (!*chunk)
            co_return failWith(failureReason(chunk->error(), scheduler.now() - start));
        // An empty chunk marks the end of the body. The flag later separates a stream that stopped
        // short from a budget that ran out.
        if ((*chunk)->isEmpty()) {
            ended = true;
            break;
        }
        bytes += (*chunk)->size();
    }
    exchange->close();

    // Timed in microseconds: on a fast path the whole body can arrive within a millisecond,
    // and a rate of 0 would read as a path that never carried at the floor.
    const std::int64_t readMicros = scheduler.nowMicros() - readStartMicros;
    // Bytes per second: 58982 bytes in 500000 microseconds give 117964. The guard avoids a
    // division by zero. The rate is stored before the verdict, so a read that ran short still
    // leaves its measured speed, unlike failWith.
    probe.current.lastPayloadRate =
        readMicros < 1 ? 0.0 : double(bytes) * 1'000'000.0 / double(readMicros);
    if (bytes >= kPassBytes)
        co_return true;
    const QString progress =
        QString::number(bytes) + QLatin1Char('/') + QString::number(kPassBytes) +
        QStringLiteral(" B in ") + QString::number(scheduler.now() - start) +
        QStringLiteral("ms (connect ") + QString::number(connectMs) + QStringLiteral("ms)");
    // Reads for example "stream ended early at 20000/58982 B in 900ms (connect 80ms)"; the total
    // time includes the dial, not just the read.
    probe.payloadFailReason = (ended ? QStringLiteral("stream ended early at ")
                                     : QStringLiteral("out of budget after ")) +
                              progress;
    co_return false;
}

QCoro::Task<bool> PayloadChecks::payloadArrives() {
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_deps.scheduler;
    auto directTask = payloadArrivesVia(std::nullopt);
    const bool direct = co_await std::move(directTask);
    if (!alive)
        co_return false;
    if (direct)
        co_return true;
    // A pinned address replaces only the resolver step, so a timeout, a TLS failure or a bad
    // status is final here.
    if (!m_deps.probe.payloadFailReason.startsWith(QLatin1String("name lookup failed")))
        co_return false;

    // One budget for the whole list, started after the direct attempt. An address that uses its
    // full 12000 ms leaves about 1000 ms for the next.
    const Millis budgetEnd = scheduler.now() + kRescueBudget;
    const QStringList pinned = m_deps.targets().pinnedAddresses;
    for (const QString& address : pinned) {
        const Millis left = budgetEnd - scheduler.now();
        if (left <= 0) {
            m_deps.log.add(QStringLiteral("probe: out of budget for a pinned retry — the remaining "
                                          "addresses were not tried"));
            co_return false;
        }
        m_deps.log.add(QStringLiteral("probe: the payload host would not resolve — retrying it "
                                      "pinned to ") +
                       address + QStringLiteral(", which needs no resolver"));
        auto attemptTask = withTimeout(scheduler, payloadArrivesVia(address), left);
        const auto attempt = co_await std::move(attemptTask);
        if (!alive)
            co_return false;
        // The attempt was given all the remaining time, so running out means that nothing is left
        // for another address. An attempt that merely failed lets the loop go on.
        if (!attempt) {
            m_deps.log.add(QStringLiteral("probe: the pinned retry to ") + address +
                           QStringLiteral(" ran out the rescue budget"));
            co_return false;
        }
        if (*attempt)
            co_return true;
    }
    // Also reached with an empty address list, in which case the reason of the direct attempt
    // still stands.
    co_return false;
}

QCoro::Task<bool> PayloadChecks::uploadPayloadArrives() {
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_deps.scheduler;
    m_deps.meter.charge(ProbeRxMeter::kUploadCheckBytes);
    const Millis deadline = scheduler.now() + kUploadBudget;
    const auto untilUp = [&] {
        return std::max<Millis>(0, deadline - scheduler.now());
    };
    const QString host = m_deps.targets().host;

    HttpRequest request;
    request.method = "POST";
    request.url = uploadUrl(host);
    request.headers = {{"Content-Type", "application/octet-stream"}, {"cache-control", "no-store"}};
    request.body = QByteArray(kUploadBytes, 'A');
    request.connectTimeout = kUploadBudget;
    request.headTimeout = kUploadBudget;
    request.bodyTimeout = kUploadDrain;
    request.maxBodyBytes = 64 * 1024;
    const std::unique_ptr<HttpExchange> exchange = m_deps.net.startHttp(std::move(request));

    auto headTask = withTimeout(scheduler, exchange->head(), untilUp());
    const auto head = co_await std::move(headTask);
    // A timeout, a transport error and a destroyed owner all give a plain false; no reason is
    // recorded for the upload.
    if (!alive || !head || !*head)
        co_return false;

    // The answer is in the head; the body is drained only so the exchange ends cleanly.
    const Millis drainEnd = scheduler.now() + kUploadDrain;
    // The drain cannot change the verdict: its end, an error or the 2000 ms limit just leaves the
    // loop.
    for (;;) {
        const Millis left = drainEnd - scheduler.now();
        if (left <= 0)
            break;
        auto chunkTask = withTimeout(scheduler, exchange->readChunk(), left);
        const auto chunk = co_await std::move(chunkTask);
        if (!alive)
            co_return false;
        if (!chunk || !*chunk || (*chunk)->isEmpty())
            break;
    }
    exchange->close();

    const int status = (*head)->status;
    // Tested before the general status check, which would otherwise turn a missing endpoint into a
    // tunnel failure. A true result therefore does not prove that the upload was counted.
    if (status == 404 || status == 405) {
        m_deps.log.add(QStringLiteral("probe: the upload check did not run — ") + host +
                       QStringLiteral(" does not implement /speed/up (HTTP ") +
                       QString::number(status) +
                       QStringLiteral("). That is a fact about the origin, not about this "
                                      "tunnel, so it is not held against it."));
        co_return true;
    }
    if (status < 200 || status > 299)
        co_return false;
    const auto protocol = (*head)->header("x-upload-protocol");
    const auto counted = (*head)->header("x-upload-bytes");
    // Stays false when the header is absent or is not a whole number, so a missing count cannot
    // pass. A success status is not enough: the protocol must be "2" and the count exactly 16384.
    bool ok = false;
    const qint64 confirmed = counted ? counted->trimmed().toLongLong(&ok) : 0;
    co_return protocol && protocol->trimmed() == "2" && ok&& confirmed == kUploadBytes;
}

} // namespace velk
