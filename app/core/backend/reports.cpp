/*
 * Sends small JSON reports about blocked addresses, transports and fronts. Each public method
 * checks its input, builds a body and hands it to postReport, which tries the URLs one after
 * another, mirrors first when allowed and the primary last, all within one time budget. True means
 * the report needs no further sending: it was accepted, finally rejected, or lacked a required
 * field. False means that no attempt settled it or that the object went away meanwhile, so a
 * caller may try again later.
 */
#include "core/backend/reports.h"

#include "core/async/tasks.h"
#include "core/backend/backend_endpoints.h"
#include "core/backend/log_category.h"
#include "core/net/http.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <algorithm>

namespace velk {

namespace {

// Reads the answer to its end or its first error. It shares the exchange, so a drain the
// report stopped waiting for still holds what it reads from; closing the exchange ends it.
QCoro::Task<void> drain(std::shared_ptr<HttpExchange> exchange) {
    for (;;) {
        auto chunkTask = exchange->readChunk();
        const auto chunk = co_await std::move(chunkTask);
        // No value means the read failed and an empty chunk means the end; either one finishes the
        // drain, and the data itself is dropped.
        if (!chunk || chunk->isEmpty())
            co_return;
    }
}

} // namespace

Reports::Reports(Scheduler& scheduler, NetworkSeam& network, const BackendEndpoints& endpoints)
    : m_scheduler(scheduler)
    , m_network(network)
    , m_endpoints(endpoints) {}

QStringList Reports::reportUrls(const QString& path) const {
    const QString tail = QStringLiteral("/v1/") + path;
    QStringList urls;
    if (m_endpoints.reportViaNode()) {
        const QStringList mirrors = m_endpoints.mirrorBases();
        // The smaller of the two counts is the bound, so a short or empty mirror list is never
        // read past its end.
        for (qsizetype i = 0; i < std::min<qsizetype>(kMirrorsUsed, mirrors.size()); ++i)
            urls << mirrors[i] + tail;
    }
    urls << m_endpoints.primaryBase() + tail;
    return urls;
}

// URLs and body are taken by value, so they live in the coroutine's frame across every wait,
// whatever the caller does with its own.
QCoro::Task<bool> Reports::postReport(QStringList urls, QJsonObject body) {
    const LivenessToken alive = m_liveness.token();
    // One deadline covers all attempts, so a slow mirror leaves less time for the URLs after it.
    // It uses the monotonic clock, which a change of the wall clock does not move.
    const Millis deadline = m_scheduler.now() + kBudget;
    const auto remaining = [this, deadline] {
        // Never negative: with a deadline of 5000 and a clock at 5200 this gives 0, which the loop
        // takes as its sign to stop.
        return std::max<Millis>(0, deadline - m_scheduler.now());
    };
    // Serialised once, so every URL receives the same bytes.
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);

    for (qsizetype i = 0; i < urls.size(); ++i) {
        if (remaining() == 0)
            break;
        const bool last = i == urls.size() - 1;
        HttpRequest request;
        request.method = "POST";
        request.url = QUrl(urls[i]);
        request.headers.append(
            qMakePair(QByteArray("content-type"), QByteArray("application/json; charset=utf-8")));
        request.body = payload;
        // Worked out anew for each attempt, because earlier ones have used part of the budget.
        request.connectTimeout = capToBudget(kConnectCap, remaining());
        request.headTimeout = kHeadCap;
        request.bodyTimeout = kDrainCap;
        request.maxBodyBytes = kDrainBytes;
        const std::shared_ptr<HttpExchange> exchange = m_network.startHttp(std::move(request));
        // Closed on every way out of this iteration, also while a drain cut short holds it.
        const auto closeOnExit = qScopeGuard([&exchange] { exchange->close(); });

        // The head gets 6 s from the connection, and never more than the budget's rest.
        auto headWait = withTimeout(m_scheduler, exchange->head(), remaining());
        const auto head = co_await std::move(headWait);
        // Must come before remaining() is called again, since that reads the deadline's clock
        // through this object.
        if (!alive)
            co_return false;
        // The outer value is missing when the wait timed out, the inner one when the exchange gave
        // no head. Both move on to the next URL.
        if (!head || !*head) {
            qCDebug(lcBackend).noquote() << "report to" << QUrl(urls[i]).host() << "no answer";
            continue;
        }
        const int status = (*head)->status;
        qCDebug(lcBackend).noquote() << "report to" << QUrl(urls[i]).host() << "answered" << status;

        // A drain that runs out of time is of no consequence.
        auto drainWait = withTimeout(m_scheduler, drain(exchange), remaining());
        // The status is already known, so whether the drain finished does not change how the
        // attempt is judged.
        co_await std::move(drainWait);
        if (!alive)
            co_return false;

        // The first success ends the loop, so later URLs do not get the same report twice.
        if (status >= 200 && status <= 299)
            co_return true;
        // A refusal counts as final only from the last URL: a 404 from a mirror still leads to the
        // next one, while a 404 from the primary ends with true. A 429 or a 500 from the primary
        // ends with false.
        if (status >= 400 && status <= 499 && status != 429 && last)
            co_return true; // rejected for good; sending it again would not help
    }
    co_return false;
}

QCoro::Task<bool> Reports::reportDeadEntryIp(QString address, QString deviceId) {
    const QString country = m_endpoints.reportCountry();
    // A report without an address or a country is not sent, and true tells the caller not to keep
    // it for another try.
    if (address.isEmpty() || country.isEmpty())
        co_return true;
    QJsonObject body{
        {QStringLiteral("ip"), address},
        {QStringLiteral("cc"), country},
        {QStringLiteral("kind"), QStringLiteral("blocked")},
    };
    // The id is optional; when it is unknown the field is left out rather than sent empty.
    if (!deviceId.isEmpty())
        body.insert(QStringLiteral("device_id"), deviceId);
    auto task = postReport(reportUrls(QStringLiteral("entry-ip/report")), body);
    co_return co_await std::move(task);
}

QCoro::Task<bool> Reports::reportTransport(QString transport, QString deviceId, QString address,
                                           bool ok, QString serverId, int kbps) {
    const QString country = m_endpoints.reportCountry();
    if (transport.isEmpty() || serverId.isEmpty() || country.isEmpty())
        co_return true;
    QJsonObject body{
        {QStringLiteral("transport"), transport},
        {QStringLiteral("server_id"), serverId},
        {QStringLiteral("cc"), country},
        {QStringLiteral("ok"), ok},
    };
    // A speed is sent only with a success and only when above zero, so a failed attempt or a speed
    // of 0 carries no such field.
    if (ok && kbps > 0)
        body.insert(QStringLiteral("kbps"), kbps);
    if (!deviceId.isEmpty())
        body.insert(QStringLiteral("device_id"), deviceId);
    // Unlike the server id, the address is not required here; the report goes out without it.
    if (!address.isEmpty())
        body.insert(QStringLiteral("ip"), address);
    auto task = postReport(reportUrls(QStringLiteral("transport/report")), body);
    co_return co_await std::move(task);
}

QCoro::Task<bool> Reports::reportDeadFront(QString hostName, QString deviceId) {
    const QString country = m_endpoints.reportCountry();
    // Same rule as the other reports: without a host name or a country nothing is sent and the
    // answer is true.
    if (hostName.isEmpty() || country.isEmpty())
        co_return true;
    QJsonObject body{
        {QStringLiteral("hostname"), hostName},
        {QStringLiteral("cc"), country},
    };
    if (!deviceId.isEmpty())
        body.insert(QStringLiteral("device_id"), deviceId);
    auto task = postReport(reportUrls(QStringLiteral("cdn-front/report")), body);
    co_return co_await std::move(task);
}

} // namespace velk
