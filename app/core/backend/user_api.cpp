/*
 * Builds the JSON requests to the user API and turns the answers into small typed results. Every
 * request passes through sendTo, which applies the client's limits, runs one fetch and sorts the
 * outcome into a JSON object or an ApiError; send is the same with the primary base. The calls on
 * top fold an error into their own empty value: nothing, false, or a plain return for ping. Of
 * these, sessionInfo goes on to further bases, so it comes back to the client between waits and
 * needs the liveness token.
 */
#include "core/backend/user_api.h"

#include "core/model/json_values.h"
#include "core/net/http.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <cmath>

namespace velk {

namespace {

// Beyond 2^53 a double no longer holds every integer, so the digits are not the sender's.
constexpr double kExactIntegerLimit = 9007199254740992.0;

// A loosely typed text member (the backend may send an identifier as a number). A number
// out of the exact range is no identifier: it reads as absent, and the range is checked
// before anything converts it.
QString textMember(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    // The negated less-than also refuses NaN, for which the comparison is false. 9007199254740991
    // still passes; 9007199254740992 and its negative read as absent.
    if (value.isDouble() && !(std::fabs(value.toDouble()) < kExactIntegerLimit))
        return QString();
    return json::asText(value).value_or(QString());
}

} // namespace

UserApi::UserApi(NetworkSeam& network, QString base)
    : UserApi(network, std::move(base), Limits{}) {}

UserApi::UserApi(NetworkSeam& network, QString base, Limits limits)
    : m_network(network)
    , m_base(std::move(base))
    , m_limits(limits) {}

std::optional<QJsonObject> UserApi::tryJson(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // A top-level array such as [1] parses without an error but is refused here, because callers
    // look up members by name.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QCoro::Task<Result<QJsonObject, ApiError>>
UserApi::sendTo(QString base, QByteArray method, QString path, std::optional<QJsonObject> body) {
    HttpRequest request;
    // The match is case-sensitive: "get" goes out as a POST.
    request.method = method == "GET" ? QByteArray("GET") : QByteArray("POST");
    // Plain concatenation, so the path brings the leading slash and the base must not end in one.
    request.url = QUrl(base + path);
    request.connectTimeout = m_limits.connect;
    request.headTimeout = m_limits.head;
    request.bodyTimeout = m_limits.body;
    request.maxBodyBytes = m_limits.maxBodyBytes;
    if (body) {
        request.headers.append(
            qMakePair(QByteArray("content-type"), QByteArray("application/json; charset=utf-8")));
        request.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    // fetch owns the exchange: it is closed when the call ends, whatever the outcome.
    auto fetchTask = m_network.fetch(std::move(request));
    // After this wait only locals, the response and a static helper are used, so this coroutine
    // needs no liveness check.
    const auto response = co_await std::move(fetchTask);
    if (!response)
        co_return fail(ApiError{ApiError::Kind::Network});

    const int status = response->head.status;
    // Stateless makes a multi-byte sequence cut off at the end of the body an error; otherwise the
    // decoder would hold it back for a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(response->body);
    // Must follow the conversion to QString above: decode() returns a lazy value, and the error
    // flag is set only once that is converted.
    if (decoder.hasError())
        co_return fail(ApiError{ApiError::Kind::NotUtf8, status});
    QJsonObject parsed = tryJson(text).value_or(QJsonObject());

    // An empty or non-object body has become an empty object by now, so a 204 without a body is a
    // success with no members.
    if (status >= 200 && status <= 299)
        co_return parsed;
    co_return fail(ApiError{ApiError::Kind::Status, status, std::move(parsed)});
}

QCoro::Task<Result<QJsonObject, ApiError>> UserApi::send(QByteArray method, QString path,
                                                         std::optional<QJsonObject> body) {
    return sendTo(m_base, std::move(method), std::move(path), std::move(body));
}

QCoro::Task<void> UserApi::ping(QString deviceId, QString platform, QString appVersion) {
    const QJsonObject body{
        {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("appVersion"),
         appVersion.isEmpty() ? QStringLiteral("unknown") : appVersion},
        {QStringLiteral("app"), QStringLiteral("velkvpn")},
    };
    auto task = send("POST", QStringLiteral("/v1/user/ping"), body);
    // Only reaching the backend matters; the answer is not read.
    [[maybe_unused]] const auto answer = co_await std::move(task);
}

std::optional<SessionMint> UserApi::parseSessionMint(const QJsonObject& answer) {
    SessionMint mint;
    mint.vpnUuid = textMember(answer, QStringLiteral("vpn_uuid"));
    if (mint.vpnUuid.isEmpty())
        return std::nullopt;
    mint.fresh = json::isTrue(answer.value(QStringLiteral("fresh")));
    const QJsonValue ready = answer.value(QStringLiteral("ready"));
    if (ready.isArray()) {
        // Names are normalised for later comparison: [" Abc ", 5, ""] gives just "abc". Order and
        // duplicates are kept.
        for (const QJsonValue& item : ready.toArray()) {
            if (!item.isString())
                continue;
            const QString name = item.toString().trimmed().toLower();
            if (!name.isEmpty())
                mint.ready << name;
        }
    }
    return mint;
}

QCoro::Task<std::optional<SessionMint>> UserApi::sessionInfo(QString deviceId,
                                                             QStringList mirrorBases) {
    // Taken before the first wait, while the client still exists. The bases and the body live in
    // the coroutine's own frame, so they outlast the client.
    const LivenessToken alive = m_liveness.token();
    if (deviceId.size() < kMinDeviceIdLength)
        co_return std::nullopt;
    QStringList bases{m_base};
    bases << mirrorBases;
    const QJsonObject body{
        {QStringLiteral("device_id"), deviceId},
        {QStringLiteral("refetch"), true},
    };
    // One base at a time. The limits apply to each request, so every mirror tried adds its own
    // waiting time.
    for (const QString& base : bases) {
        auto task = sendTo(base, "POST", QStringLiteral("/v1/session"), body);
        const auto answer = co_await std::move(task);
        if (!alive)
            co_return std::nullopt; // the next base would be asked through a gone client
        if (!answer)
            continue;
        // A 2xx without a usable vpn_uuid counts like a failure: the next base is asked.
        if (auto mint = parseSessionMint(*answer))
            co_return mint;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> UserApi::telegramLinkUrl(QString deviceId) {
    const QJsonObject body{{QStringLiteral("deviceId"), deviceId}};
    auto task = send("POST", QStringLiteral("/v1/tg/link-token"), body);
    const auto answer = co_await std::move(task);
    if (!answer)
        co_return std::nullopt;
    const QString url = textMember(*answer, QStringLiteral("url"));
    if (url.isEmpty())
        co_return std::nullopt;
    co_return url;
}

QCoro::Task<bool> UserApi::fleetTierStatus(QString deviceId) {
    const QJsonObject body{{QStringLiteral("deviceId"), deviceId}};
    auto task = send("POST", QStringLiteral("/v1/user/fleet-status"), body);
    const auto answer = co_await std::move(task);
    // The short circuit matters: the answer has a value to read only when ok() holds.
    co_return answer.ok() && json::isTrue(answer->value(QStringLiteral("synced")));
}

} // namespace velk
