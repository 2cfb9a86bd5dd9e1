/*
 * Runs one HTTP exchange to its end and records when it was connected and when its body ended.
 * timingRequest prepares a request with its three deadlines, and exchangeWithin tightens them,
 * sends it and drains the answer.
 */
#include "core/measure/exchange_timing.h"

#include <algorithm>

namespace velk::measure_detail {

HttpRequest timingRequest(QByteArray method, const QUrl& url, Millis connectTimeout,
                          Millis headTimeout, Millis bodyTimeout) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = url;
    request.headers = {{"Cache-Control", "no-store"}};
    request.connectTimeout = connectTimeout;
    request.headTimeout = headTimeout;
    request.bodyTimeout = bodyTimeout;
    return request;
}

QCoro::Task<Result<TimedExchange, NetError>> exchangeWithin(NetworkSeam& network,
                                                            Scheduler& scheduler,
                                                            HttpRequest request, Millis limit,
                                                            std::vector<HttpExchange*>* open) {
    // A zero or negative limit becomes 1 ms, so the cap on each phase and the overall timer stay
    // positive.
    limit = std::max<Millis>(limit, 1);
    request.connectTimeout = std::min(request.connectTimeout, limit);
    request.headTimeout = std::min(request.headTimeout, limit);
    request.bodyTimeout = std::min(request.bodyTimeout, limit);
    const std::unique_ptr<HttpExchange> exchange = network.startHttp(std::move(request));
    // Locals are destroyed in reverse order, so the timer and this listing go before the exchange
    // whose raw pointer they hold.
    const Listed listed(open, exchange.get());
    // The phase deadlines each count from their own phase; this bounds them together.
    Timer cut(scheduler);
    cut.start(limit, [raw = exchange.get()] { raw->close(); });

    auto headTask = exchange->head();
    auto head = co_await std::move(headTask);
    if (!head)
        co_return fail(head.error());
    for (;;) {
        auto chunkTask = exchange->readChunk();
        auto chunk = co_await std::move(chunkTask);
        if (!chunk)
            co_return fail(chunk.error());
        // An empty chunk marks the end of the body.
        if (chunk->isEmpty())
            break;
    }
    TimedExchange timed;
    timed.status = head->status;
    timed.head = std::move(*head);
    // Read before the end time, so a missing connection time gives a request time near 0 and not a
    // negative one.
    timed.connectedAt = exchange->connectedAt().value_or(scheduler.now());
    timed.endedAt = scheduler.now();
    co_return timed;
}

} // namespace velk::measure_detail
