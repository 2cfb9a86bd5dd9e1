/*
 * Holds the parts of the HTTP seam that do not depend on the kind of network: error names, header
 * look-up, the exchange handle and whole-response reads. HttpExchange forwards to its
 * ExchangeState and closes it on destruction. fetch and upload call startHttp, then read the head
 * and the chunks up to the empty one that marks the end.
 */
#include "core/net/http.h"

#include "core/net/exchange_state.h"

namespace velk {

QString NetError::kindName(Kind kind) {
    switch (kind) {
    case Kind::InvalidRequest:
        return QStringLiteral("InvalidRequest");
    case Kind::Refused:
        return QStringLiteral("Refused");
    case Kind::NameLookupFailed:
        return QStringLiteral("NameLookupFailed");
    case Kind::ConnectFailed:
        return QStringLiteral("ConnectFailed");
    case Kind::ConnectTimeout:
        return QStringLiteral("ConnectTimeout");
    case Kind::TlsFailed:
        return QStringLiteral("TlsFailed");
    case Kind::HeadTimeout:
        return QStringLiteral("HeadTimeout");
    case Kind::BodyTimeout:
        return QStringLiteral("BodyTimeout");
    case Kind::BodyTooLarge:
        return QStringLiteral("BodyTooLarge");
    case Kind::Protocol:
        return QStringLiteral("Protocol");
    case Kind::Closed:
        return QStringLiteral("Closed");
    }
    // Reached by a kind that has no case above, so a new Kind needs one to get its name.
    return QStringLiteral("Unknown");
}

// The first match wins when a header repeats. An absent header gives nullopt, while one present
// with no value gives an empty array.
std::optional<QByteArray> HttpHead::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

QList<QByteArray> HttpHead::headerValues(QByteArrayView name) const {
    QList<QByteArray> out;
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            out << value;
    return out;
}

HttpExchange::HttpExchange(std::shared_ptr<net_detail::ExchangeState> state,
                           std::unique_ptr<net_detail::HttpTransport> transport)
    : m_state(std::move(state))
    , m_transport(std::move(transport)) {}

// A read still in progress may hold the state beyond this object, so it is closed here, before the
// members and with them the transport are destroyed.
HttpExchange::~HttpExchange() {
    close();
}

QCoro::Task<Result<HttpHead, NetError>> HttpExchange::head() {
    // The task gets its own shared_ptr, so the state stays alive while the task waits.
    return net_detail::ExchangeState::head(m_state);
}

QCoro::Task<Result<QByteArray, NetError>> HttpExchange::readChunk() {
    return net_detail::ExchangeState::readChunk(m_state);
}

void HttpExchange::close() {
    m_state->close();
}

std::optional<Millis> HttpExchange::connectedAt() const {
    return m_state->connectedAt();
}

qint64 HttpExchange::bytesSent() const {
    return m_state->bytesSent();
}

BodyProducer BodyProducer::repeated(char byte, qint64 size) {
    // Ignores the offset and always fills the request, so the caller must cap maxBytes at what is
    // left of the size.
    return {size, [byte](qint64, qint64 maxBytes) {
                return QByteArray(qsizetype(maxBytes), byte);
            }};
}

namespace {

// The head, then the body read to its end.
QCoro::Task<Result<HttpResponse, NetError>> readWhole(HttpExchange& exchange) {
    auto headTask = exchange.head();
    auto head = co_await std::move(headTask);
    if (!head)
        co_return fail(head.error());
    HttpResponse response{std::move(*head), {}};
    for (;;) {
        auto chunkTask = exchange.readChunk();
        auto chunk = co_await std::move(chunkTask);
        // A failure midway discards the body read so far; the caller gets only the error.
        if (!chunk)
            co_return fail(chunk.error());
        if (chunk->isEmpty())
            co_return response;
        response.body += *chunk;
    }
}

} // namespace

QCoro::Task<Result<HttpResponse, NetError>> NetworkSeam::fetch(HttpRequest request) {
    // The coroutine owns the exchange, so the reference given to readWhole stays valid until the
    // read ends, and leaving closes it.
    const std::unique_ptr<HttpExchange> exchange = startHttp(std::move(request));
    auto readTask = readWhole(*exchange);
    co_return co_await std::move(readTask);
}

QCoro::Task<UploadOutcome> NetworkSeam::upload(HttpRequest request) {
    const std::unique_ptr<HttpExchange> exchange = startHttp(std::move(request));
    auto readTask = readWhole(*exchange);
    auto response = co_await std::move(readTask);
    // The count is read on failure too, so the caller learns how much of the body went out before
    // the error.
    co_return UploadOutcome{std::move(response), exchange->bytesSent()};
}

} // namespace velk
