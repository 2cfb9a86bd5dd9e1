/*
 * Reads the server list, the CDN fronts and the live routes out of configuration JSON into plain
 * value structs. The list parsers walk their array in document order and pass elements to the
 * matching fromJson, which gives nothing for one it cannot use; that element is skipped and the
 * rest of the list survives. Repeats between elements and the cap on routes are handled in the
 * list parsers, since a single element cannot see its neighbours. Nothing is kept between calls.
 */
#include "core/model/server_model.h"

#include "core/model/address.h"
#include "core/model/config_keys.h"
#include "core/model/config_predicates.h"
#include "core/model/json_values.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <limits>

namespace velk {

namespace {

// Counts accepted addresses, so rejected or repeated ones do not use up the allowance.
constexpr qsizetype kMaxConnectIps = 16;
constexpr qsizetype kMaxLiveRoutes = 6;

// Callers mostly pass the field's own current value as the fallback, which keeps the defaults in
// the struct: a server without "transport" stays "reality-tcp".
QString stringOr(const QJsonObject& o, QLatin1String key, const QString& fallback) {
    return json::string(o.value(key)).value_or(fallback);
}

} // namespace

std::optional<RemoteServer> RemoteServer::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    RemoteServer s;
    // An unreadable id becomes an empty one here, so the single check below covers both.
    s.id = json::asText(o.value(QLatin1String("id"))).value_or(QString());
    if (s.id.isEmpty())
        return std::nullopt;
    s.flag = stringOr(o, QLatin1String("flag"), s.flag);
    const QJsonValue city = o.value(QLatin1String("city"));
    const QJsonValue label = o.value(QLatin1String("label"));
    // The label stands in only for an absent or null city. An empty city is still chosen, so ""
    // beside a label gives an empty city.
    s.city = json::string((city.isUndefined() || city.isNull()) ? label : city).value_or(QString());
    const QJsonObject i18n = o.value(QLatin1String("city_i18n")).toObject();
    for (auto it = i18n.begin(); it != i18n.end(); ++it)
        if (const auto text = json::asText(it.value()))
            s.cityI18n.insert(it.key(), *text);
    // The bounds are those of int, which keeps the narrowing cast in range; an unreadable ping
    // becomes 0, meaning no hint.
    s.ping = static_cast<int>(json::rounded(o.value(QLatin1String("ping")),
                                            std::numeric_limits<int>::min(),
                                            std::numeric_limits<int>::max())
                                  .value_or(0));
    s.link = stringOr(o, QLatin1String("link"), s.link);
    s.transport = stringOr(o, QLatin1String("transport"), s.transport);
    s.regionGroup = stringOr(o, QLatin1String("region_group"), s.regionGroup);
    return s;
}

std::optional<CdnFront> CdnFront::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    CdnFront f;
    // Normalised before the check, and also for parseCdnFronts: "CDN.Example.com" and "
    // cdn.example.com" must compare equal there.
    f.hostname = stringOr(o, QLatin1String("hostname"), QString()).trimmed().toLower();
    if (!isValidHostName(f.hostname))
        return std::nullopt;
    f.weight = static_cast<int>(
        json::rounded(o.value(QLatin1String("weight")), 1, 1000).value_or(f.weight));
    for (const QJsonValue& element : o.value(QLatin1String("connect_ips")).toArray()) {
        const QString ip = json::string(element).value_or(QString()).trimmed();
        if (isPublicIpv4(ip) && !f.connectIps.contains(ip))
            f.connectIps << ip;
        if (f.connectIps.size() >= kMaxConnectIps)
            break;
    }
    return f;
}

std::optional<LiveRoute> LiveRoute::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    LiveRoute r;
    r.transport = stringOr(o, QLatin1String("transport"), QString()).trimmed().toLower();
    r.serverId = stringOr(o, QLatin1String("server_id"), QString()).trimmed();
    r.ip = stringOr(o, QLatin1String("ip"), QString()).trimmed();
    // All three fields are required, and the transport must already be in lower case for the name
    // lookup.
    if (!config_keys::isKnownTransport(r.transport) || r.serverId.isEmpty() || !isPublicIpv4(r.ip))
        return std::nullopt;
    // Speed and age are optional: an unreadable value becomes 0 and the route is kept.
    r.kbps =
        static_cast<int>(json::rounded(o.value(QLatin1String("kbps")), 0, 1000000).value_or(0));
    r.age =
        std::chrono::seconds(json::rounded(o.value(QLatin1String("age_s")), 0, 86400).value_or(0));
    r.fromAdmin = json::asText(o.value(QLatin1String("src"))) == QLatin1String("admin");
    return r;
}

QList<RemoteServer> parseServers(const QJsonValue& value) {
    QList<RemoteServer> out;
    for (const QJsonValue& element : value.toArray())
        if (auto server = RemoteServer::fromJson(element))
            out << std::move(*server);
    return out;
}

QList<CdnFront> parseCdnFronts(const QJsonValue& value) {
    QList<CdnFront> out;
    QSet<QString> seen;
    for (const QJsonValue& element : value.toArray()) {
        auto front = CdnFront::fromJson(element);
        if (!front || seen.contains(front->hostname))
            continue;
        // Recorded before the move below, which leaves the front's own host name unspecified.
        seen.insert(front->hostname);
        out << std::move(*front);
    }
    return out;
}

QList<LiveRoute> parseLiveRoutes(const QJsonValue& value) {
    QList<LiveRoute> out;
    for (const QJsonValue& element : value.toArray()) {
        if (out.size() >= kMaxLiveRoutes)
            break;
        auto route = LiveRoute::fromJson(element);
        if (!route)
            continue;
        // The address is not part of the comparison: a second route for the same transport and
        // server is dropped even when its ip differs.
        const bool duplicate = std::any_of(out.begin(), out.end(), [&](const LiveRoute& r) {
            return r.transport == route->transport && r.serverId == route->serverId;
        });
        if (!duplicate)
            out << std::move(*route);
    }
    return out;
}

} // namespace velk
