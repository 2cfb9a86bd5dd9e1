#include "core/backend/user_api.h"

#include "core/net/http.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

namespace velk {

namespace {

const QString kError = QStringLiteral("__error");

// The value as text the way the backend's loosely typed fields are read.
QString asText(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (d == static_cast<double>(static_cast<qint64>(d)))
            return QString::number(static_cast<qint64>(d));
        return QString::number(d);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

} // namespace

UserApi::UserApi(NetworkSeam& network, QString base)
    : UserApi(network, std::move(base), Limits{}) {}

UserApi::UserApi(NetworkSeam& network, QString base, Limits limits)
    : m_network(network)
    , m_base(std::move(base))
    , m_limits(limits) {}

std::optional<QJsonObject> UserApi::_tryJson(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

bool UserApi::succeeded(const std::optional<QJsonObject>& answer) {
    return answer && !answer->contains(kError);
}

QCoro::Task<std::optional<QJsonObject>>
UserApi::_sendTo(QString base, QByteArray method, QString path, std::optional<QJsonObject> body) {
    HttpRequest request;
    request.method = method == "GET" ? QByteArray("GET") : QByteArray("POST");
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
    const auto response = co_await std::move(fetchTask);
    if (!response)
        co_return std::nullopt;

    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(response->body);
    if (decoder.hasError())
        co_return std::nullopt;
    const QJsonObject parsed = _tryJson(text).value_or(QJsonObject());

    const int status = response->head.status;
    if (status >= 200 && status <= 299)
        co_return parsed;
    QJsonObject failed = parsed;
    failed.insert(kError, status);
    co_return failed;
}

QCoro::Task<std::optional<QJsonObject>> UserApi::_send(QByteArray method, QString path,
                                                       std::optional<QJsonObject> body) {
    return _sendTo(m_base, std::move(method), std::move(path), std::move(body));
}

QCoro::Task<void> UserApi::ping(QString deviceId, QString platform, QString appVersion) {
    const QJsonObject body{
        {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("appVersion"),
         appVersion.isEmpty() ? QStringLiteral("unknown") : appVersion},
        {QStringLiteral("app"), QStringLiteral("velkvpn")},
    };
    auto task = _send("POST", QStringLiteral("/v1/user/ping"), body);
    co_await std::move(task);
}

std::optional<SessionMint> UserApi::parseSessionMint(const QJsonObject& answer) {
    SessionMint mint;
    mint.vpnUuid = asText(answer.value(QStringLiteral("vpn_uuid")));
    if (mint.vpnUuid.isEmpty())
        return std::nullopt;
    mint.fresh = answer.value(QStringLiteral("fresh")) == QJsonValue(true);
    const QJsonValue ready = answer.value(QStringLiteral("ready"));
    if (ready.isArray()) {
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
    if (deviceId.size() < kMinDeviceIdLength)
        co_return std::nullopt;
    QStringList bases{m_base};
    bases << mirrorBases;
    const QJsonObject body{
        {QStringLiteral("device_id"), deviceId},
        {QStringLiteral("refetch"), true},
    };
    for (const QString& base : bases) {
        auto task = _sendTo(base, "POST", QStringLiteral("/v1/session"), body);
        const auto answer = co_await std::move(task);
        if (!succeeded(answer))
            continue;
        if (auto mint = parseSessionMint(*answer))
            co_return mint;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> UserApi::telegramLinkUrl(QString deviceId) {
    const QJsonObject body{{QStringLiteral("deviceId"), deviceId}};
    auto task = _send("POST", QStringLiteral("/v1/tg/link-token"), body);
    const auto answer = co_await std::move(task);
    if (!succeeded(answer))
        co_return std::nullopt;
    const QString url = asText(answer->value(QStringLiteral("url")));
    if (url.isEmpty())
        co_return std::nullopt;
    co_return url;
}

QCoro::Task<bool> UserApi::fleetTierStatus(QString deviceId) {
    const QJsonObject body{{QStringLiteral("deviceId"), deviceId}};
    auto task = _send("POST", QStringLiteral("/v1/user/fleet-status"), body);
    const auto answer = co_await std::move(task);
    co_return succeeded(answer) && answer->value(QStringLiteral("synced")) == QJsonValue(true);
}

} // namespace velk
