#pragma once

#include "core/async/scheduler.h"
#include "core/net/http.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <vector>

namespace velk::measure_detail {

// One exchange read to its end, for timing.
struct TimedExchange {
    int status = 0;
    HttpHead head;
    Millis connectedAt = 0; // when the connection (with TLS) was up
    Millis endedAt = 0;     // when the body had ended
    // Request-to-response time on the open connection: what a reused connection measures,
    // without the handshakes of the fresh connection each exchange gets.
    Millis requestTime() const { return endedAt - connectedAt; }
};

// Sends the request and drains the response (the bytes are dropped). The request's own
// connect, head and body deadlines hold, none longer than `limit`, and the exchange is
// closed once `limit` ms have passed all told. Redirects are never followed; the
// connection is closed on every path. While it runs, the exchange is listed in `open`
// (when given), so that its owner can close it early.
QCoro::Task<Result<TimedExchange, NetError>>
exchangeWithin(NetworkSeam& network, Scheduler& scheduler, HttpRequest request, Millis limit,
               std::vector<HttpExchange*>* open = nullptr);

// Lists an exchange in its owner's open exchanges while it lives.
class Listed {
public:
    Listed(std::vector<HttpExchange*>* open, HttpExchange* exchange)
        : m_open(open)
        , m_exchange(exchange) {
        if (m_open)
            m_open->push_back(exchange);
    }
    ~Listed() {
        if (m_open)
            std::erase(*m_open, m_exchange);
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

private:
    std::vector<HttpExchange*>* m_open;
    HttpExchange* m_exchange;
};

// A request without a body that asks caches to stay out of the way, with its deadlines.
HttpRequest timingRequest(QByteArray method, const QUrl& url, Millis connectTimeout,
                          Millis headTimeout, Millis bodyTimeout);

} // namespace velk::measure_detail
