#pragma once

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// The server list, CDN fronts and recently proven routes of the remote configuration.
namespace velk {

// One element of "servers".
struct RemoteServer {
    QString id; // node id, e.g. "hk-1"
    QString flag = QStringLiteral("🌐");
    QString city;
    QMap<QString, QString> cityI18n; // language code -> city name
    int ping = 0;                    // server-side latency hint in ms; <= 0 means none
    QString link;                    // the node's share link
    QString transport = QStringLiteral("reality-tcp");
    QString regionGroup;

    bool isCdn() const { return transport == QLatin1String("cdn-ws"); }
    // Nothing for a value that is not an object or whose "id" is missing or empty as text.
    static std::optional<RemoteServer> fromJson(const QJsonValue& value);
    friend bool operator==(const RemoteServer&, const RemoteServer&) = default;
};

// One element of "cdn_fronts".
struct CdnFront {
    QString hostname;
    int weight = 100;
    QStringList connectIps;

    static std::optional<CdnFront> fromJson(const QJsonValue& value);
    friend bool operator==(const CdnFront&, const CdnFront&) = default;
};

// One element of "live_routes": a route the backend recently saw carry traffic.
struct LiveRoute {
    QString transport; // a known transport's name, kept as the document's text
    QString serverId;
    QString ip;
    int kbps = 0;
    std::chrono::seconds age{0};
    bool fromAdmin = false;

    static std::optional<LiveRoute> fromJson(const QJsonValue& value);
    friend bool operator==(const LiveRoute&, const LiveRoute&) = default;
};

// The server list entry of the screens (built by the server list, not read from the
// document); a region group is one entry whose id begins "grp:".
struct ServerNode {
    QString id;
    QString flag;
    QString city;
    QMap<QString, QString> cityI18n;
    int ping = 0; // milliseconds, the display fallback

    friend bool operator==(const ServerNode&, const ServerNode&) = default;
};

// Whole lists as the document gives them (any value in; not an array gives an empty list).
// Servers keep order and duplicates.
QList<RemoteServer> parseServers(const QJsonValue& value);
// Invalid fronts skipped; of several with one host name only the first is kept.
QList<CdnFront> parseCdnFronts(const QJsonValue& value);
// The first route of each (transport, server id) pair, at most 6.
QList<LiveRoute> parseLiveRoutes(const QJsonValue& value);

} // namespace velk
