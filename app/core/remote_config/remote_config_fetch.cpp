// Fetching the configuration: the trusted primary, then plain-HTTP mirrors on the nodes.

#include "base/result.h"
#include "core/async/tasks.h"
#include "core/deployment/deployment.h"
#include "core/links/endpoint_assignment.h"
#include "core/net/http.h"
#include "core/remote_config/log_category.h"
#include "core/remote_config/remote_config.h"

#include <QJsonDocument>
#include <QStringDecoder>
#include <algorithm>

namespace velk {

namespace {

const QString kCapMessage = QStringLiteral("config body exceeds cap");
const QString kNotUtf8Message = QStringLiteral("config body is not valid UTF-8");

Millis clampAttempt(Millis ms) {
    return std::clamp<Millis>(ms, RemoteConfigService::kMinAttemptTimeout,
                              RemoteConfigService::kDefaultAttemptTimeout);
}

// The decoded body of a 200 response, or why it is not acceptable (the text the service
// keeps as its last attempt error). Touches no service state, so it may outlive the
// service; the exchange closes on every way out.
QCoro::Task<Result<QString, QString>> fetchBody(NetworkSeam* network, QUrl url, Millis timeout) {
    if (!network)
        co_return fail(QStringLiteral("no network"));
    HttpRequest request;
    request.url = std::move(url);
    request.connectTimeout = request.headTimeout = request.bodyTimeout = timeout;
    // A UTF-8 byte gives at most one code unit, and three bytes at least one: a body over
    // this many bytes is over the cap whatever it holds.
    request.maxBodyBytes = 3 * RemoteConfigService::kBodyCap + 3;
    // A fresh connection per attempt.
    const std::unique_ptr<HttpExchange> exchange = network->startHttp(std::move(request));

    auto headTask = exchange->head();
    const auto head = co_await std::move(headTask);
    if (!head)
        co_return fail(head.error().toString());
    if (head->status != 200)
        co_return fail(QStringLiteral("status %1").arg(head->status));

    // Stateful (Qt's default): a sequence split across chunks decodes whole. The body is
    // kept exactly as received, a byte order mark included.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text;
    for (;;) {
        auto chunkTask = exchange->readChunk();
        const auto chunk = co_await std::move(chunkTask);
        if (!chunk)
            co_return fail(chunk.error().kind == NetError::Kind::BodyTooLarge
                               ? kCapMessage
                               : chunk.error().toString());
        if (chunk->isEmpty())
            break;
        text += decoder.decode(*chunk);
        if (decoder.hasError())
            co_return fail(kNotUtf8Message);
        if (text.size() > RemoteConfigService::kBodyCap)
            co_return fail(kCapMessage);
    }
    // A sequence cut off at the end shows up once one more byte arrives.
    text += decoder.decode(QByteArrayView("\n"));
    if (decoder.hasError())
        co_return fail(kNotUtf8Message);
    text.chop(1);
    co_return text;
}

} // namespace

QStringList RemoteConfigService::verifyProxyBaseUrls() const {
    const EntryMap& source = m_entries.effectiveEntryIps();
    QList<QStringList> lists;
    for (auto it = source.begin(); it != source.end(); ++it) {
        const QStringList dialable = dialablePool(it.value());
        if (!dialable.isEmpty())
            lists << dialable;
    }
    // The first address of every node before the second of any.
    QStringList taken;
    QStringList bases;
    for (int rank = 0; rank < 3 && bases.size() < kMaxMirrors; ++rank) {
        for (const QStringList& list : lists) {
            if (bases.size() >= kMaxMirrors)
                break;
            if (rank >= list.size() || taken.contains(list[rank]))
                continue;
            taken << list[rank];
            bases << QStringLiteral("http://%1:%2").arg(list[rank]).arg(kMirrorPort);
        }
    }
    return bases;
}

QCoro::Task<bool> RemoteConfigService::fetch(std::optional<Millis> budget) {
    // The service owns the running fetch; this task only waits for its outcome, so a caller
    // that stops waiting leaves it running.
    Completion<bool> done;
    runFetch(budget, done);
    co_return co_await done;
}

QCoro::Task<void> RemoteConfigService::runFetch(std::optional<Millis> budget,
                                                Completion<bool> done) {
    // Every way out completes done; unwinding at teardown instead ends fetch()'s wait too.
    const detail::AbandonUnlessCompleted<bool> endsTheWait(done);
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_deps.scheduler;
    m_egressIp.clear();
    m_fetchCountry = reportCountry();
    const QString query = configQuery(m_fetchCountry, buildNumber());
    const QString path = QStringLiteral("/v1/config") + query;

    std::optional<Millis> deadline;
    if (budget)
        deadline = scheduler.now() + *budget;
    const QStringList mirrors = verifyProxyBaseUrls();

    Millis primaryTimeout = kDefaultAttemptTimeout;
    if (deadline) {
        const Millis left = *deadline - scheduler.now();
        primaryTimeout = mirrors.isEmpty() ? left : clampAttempt(left / 2);
    }
    const QUrl primary(m_deps.deployment.backendBase() + path);
    auto primaryTask = fetchFrom(primary, primaryTimeout, true);
    const bool primaryOk = co_await std::move(primaryTask);
    if (!alive) {
        done.complete(false);
        co_return;
    }
    if (primaryOk) {
        m_fetchSource = QStringLiteral("aws");
        done.complete(true);
        co_return;
    }

    const qsizetype n = mirrors.size();
    for (qsizetype i = 0; i < n; ++i) {
        Millis timeout = kDefaultAttemptTimeout;
        if (deadline) {
            const Millis left = *deadline - scheduler.now();
            if (left < kMinAttemptTimeout)
                break;
            timeout = clampAttempt(left / (n - i));
        }
        auto mirrorTask = fetchFrom(QUrl(mirrors[i] + path), timeout, false);
        const bool ok = co_await std::move(mirrorTask);
        if (!alive)
            break;
        if (ok) {
            m_fetchSource = QStringLiteral("node");
            done.complete(true);
            co_return;
        }
    }
    done.complete(false);
}

QCoro::Task<bool> RemoteConfigService::fetchFrom(QUrl url, Millis timeout, bool trusted) {
    const LivenessToken alive = m_liveness.token();
    const QString host = url.host();
    auto bodyTask = fetchBody(m_deps.network, std::move(url), timeout);
    const Result<QString, QString> body = co_await std::move(bodyTask);
    if (!alive)
        co_return false;
    qCDebug(lcRemoteConfig).noquote()
        << "configuration from" << host << (trusted ? "(trusted)" : "(mirror)")
        << (body ? QStringLiteral("%1 bytes").arg(body->size()) : body.error());
    if (!body) {
        m_lastAttemptError = body.error();
        co_return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body->toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        m_lastAttemptError = QStringLiteral("config body is not a JSON object");
        co_return false;
    }
    m_lastAttemptError.clear();
    if (apply(doc.object(), trusted) && trusted)
        saveCache(*body);
    // Also a document the country guard ignored ends the fetch as a success.
    co_return true;
}

} // namespace velk
