#pragma once

#include "base/result.h"
#include "core/async/liveness.h"
#include "core/async/scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

class NetworkSeam;

// The backend's answer to a session request.
struct SessionMint {
    QString vpnUuid;
    bool fresh = false;
    QStringList ready; // lower-case transport names
};

// Why one request to the user API failed.
struct ApiError {
    enum class Kind {
        Network, // no whole answer: connect, head or body failed, timed out or overflowed
        NotUtf8, // the body was not UTF-8
        Status,  // an answer outside 2xx
    };
    explicit ApiError(Kind kind, int status = 0, QJsonObject body = {})
        : kind(kind)
        , status(status)
        , body(std::move(body)) {}

    Kind kind;
    int status;       // the HTTP status, when an answer came
    QJsonObject body; // Status: the body's members (empty when it was no JSON object)

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The small JSON client of the backend's user API. Every call is one exchange over a fresh
// connection that is closed on every path. A caller may stop waiting and destroy the
// client: its coroutines check their liveness token after every co_await before they
// touch the client again.
class UserApi {
public:
    static constexpr Millis kConnectTimeout = 8000;
    static constexpr Millis kHeadTimeout = 12000;
    // The body after the head is bounded too, in time and size: a peer (a plain-HTTP
    // mirror can be anyone on the path) that trickles or never ends must not hold the
    // caller for ever. The answers of this API are a few hundred bytes.
    static constexpr Millis kBodyTimeout = 8000;
    static constexpr qint64 kMaxBodyBytes = 64 * 1024;
    static constexpr qsizetype kMinDeviceIdLength = 8;

    // Per-request limits; tests against real sockets shorten them.
    struct Limits {
        Millis connect = kConnectTimeout;
        Millis head = kHeadTimeout;
        Millis body = kBodyTimeout;
        qint64 maxBodyBytes = kMaxBodyBytes;
    };

    // base: the primary API base, e.g. "https://api.example".
    UserApi(NetworkSeam& network, QString base);
    UserApi(NetworkSeam& network, QString base, Limits limits);

    const QString& base() const { return m_base; }

    // One request to base + path. "GET" sends a GET, anything else a POST. A 2xx answers
    // the body's object (an empty one when the body is not a JSON object); any other
    // status, a network failure or a body that is not UTF-8 is an ApiError.
    QCoro::Task<Result<QJsonObject, ApiError>> sendTo(QString base, QByteArray method, QString path,
                                                      std::optional<QJsonObject> body);
    QCoro::Task<Result<QJsonObject, ApiError>> send(QByteArray method, QString path,
                                                    std::optional<QJsonObject> body = {});
    // The text as a JSON object; nothing when it is not one.
    static std::optional<QJsonObject> tryJson(const QString& text);

    // appVersion: the app's version text; "unknown" is sent while it is empty.
    QCoro::Task<void> ping(QString deviceId, QString platform, QString appVersion);
    // The primary base, then the mirrors, until one mints a credential.
    QCoro::Task<std::optional<SessionMint>> sessionInfo(QString deviceId, QStringList mirrorBases);
    // The support chat's link; nothing on failure or without a "url".
    QCoro::Task<std::optional<QString>> telegramLinkUrl(QString deviceId);
    // Whether the reserved fleet has this device's credential; a failed call reads false.
    QCoro::Task<bool> fleetTierStatus(QString deviceId);

    // The SessionMint of one answer, or nothing when it carries no credential.
    static std::optional<SessionMint> parseSessionMint(const QJsonObject& answer);

private:
    NetworkSeam& m_network;
    QString m_base;
    Limits m_limits;
    Liveness m_liveness;
};

} // namespace velk
