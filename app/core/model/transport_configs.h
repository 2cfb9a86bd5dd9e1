#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>

// The transport parameter blocks of the remote configuration ("hysteria2", "tuic", "xhttp",
// "shadowsocks", "webproxy", and per node in "node_transports"). Each fromJson takes any
// JSON value and gives the block, or nothing when the value is not an object or fails
// validation; a field of the wrong type keeps its default.
namespace velk {

class Deployment;

struct Hysteria2Config {
    QString server;
    int port = 443;
    int reservedPort = 0; // the reserved-tier port; 0 = none
    QString password;
    QString obfs; // empty = no obfuscation
    QString sni;
    QString certificate; // pinned PEM, or "" when none passed the check

    // `defaultSni` is the deployment's shared TLS server name of these blocks.
    static std::optional<Hysteria2Config> fromJson(const QJsonValue& value,
                                                   const QString& defaultSni);
    // The trimmed text when it holds exactly one well-formed DER element as its first
    // certificate, else "".
    static QString plausiblePem(const QString& text);

    friend bool operator==(const Hysteria2Config&, const Hysteria2Config&) = default;
};

struct TuicConfig {
    QString server;
    QString certificate;
    int port = 8446;
    int reservedPort = 0;
    QString sni;

    static std::optional<TuicConfig> fromJson(const QJsonValue& value, const QString& defaultSni);
    friend bool operator==(const TuicConfig&, const TuicConfig&) = default;
};

struct XhttpConfig {
    QString server;
    QString certificate;
    int port = 8448;
    int reservedPort = 0;
    QString path = QStringLiteral("/xh");
    QString sni;

    static std::optional<XhttpConfig> fromJson(const QJsonValue& value, const QString& defaultSni);
    friend bool operator==(const XhttpConfig&, const XhttpConfig&) = default;
};

struct ShadowsocksConfig {
    static constexpr const char* kMethod = "2022-blake3-aes-128-gcm";

    QString server;
    int port = 0;
    int reservedPort = 0;
    QString method;
    QString password; // Base64 of a 16-byte key; a secret

    static std::optional<ShadowsocksConfig> fromJson(const QJsonValue& value);
    friend bool operator==(const ShadowsocksConfig&, const ShadowsocksConfig&) = default;
};

struct WebproxyConfig {
    QString sni;
    int port = 8443;
    int reservedPort = 0;
    QString path = QStringLiteral("/live/stream");
    QStringList connectIps;

    static std::optional<WebproxyConfig> fromJson(const QJsonValue& value);
    friend bool operator==(const WebproxyConfig&, const WebproxyConfig&) = default;
};

// One node's own blocks (a value of "node_transports").
struct NodeTransports {
    std::optional<ShadowsocksConfig> shadowsocks;
    std::optional<Hysteria2Config> hysteria2;
    std::optional<TuicConfig> tuic;
    std::optional<XhttpConfig> xhttp;
    std::optional<WebproxyConfig> webproxy;

    bool hasAny() const { return shadowsocks || hysteria2 || tuic || xhttp || webproxy; }
    // Nothing when the value is not an object or carries no valid block.
    static std::optional<NodeTransports> fromJson(const QJsonValue& value,
                                                  const QString& defaultSni);
    friend bool operator==(const NodeTransports&, const NodeTransports&) = default;
};

// A port of the reserved tier: 1..65535, anything else reads as 0 (none).
int reservedPortFrom(const QJsonValue& value);

// Transport blocks of the build that serve before any configuration document arrives
// (nothing only when an override file carries a broken block).
std::optional<WebproxyConfig> builtinWebproxy(const Deployment& deployment);
std::optional<ShadowsocksConfig> builtinShadowsocks(const Deployment& deployment);

} // namespace velk
