/*
 * Turns single values of the remote configuration into typed settings. A reader first checks the
 * JSON type, then normalizes text or clamps numbers, and hands format questions to the address and
 * host predicates. An empty optional leaves the caller's setting alone, whereas an empty list or
 * map is a value to adopt, so the two must not be confused. The readers keep no state between
 * calls; the name lists they filter against are built once.
 */
#include "core/model/config_keys.h"

#include "core/model/address.h"
#include "core/model/config_predicates.h"
#include "core/model/json_values.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>

namespace velk::config_keys {

namespace {

// Narrowing to int loses nothing, because the result already lies between two int bounds. A number
// out of range is moved to the nearer bound, not refused.
std::optional<int> roundedClamped(const QJsonValue& value, int lo, int hi) {
    const auto v = json::rounded(value, lo, hi);
    if (!v)
        return std::nullopt;
    return static_cast<int>(*v);
}

// Trimmed, lower-cased string elements that pass `keep`, each once, in document order.
QStringList filteredNames(const QJsonArray& array, bool (*keep)(const QString&)) {
    // An element that is not a string becomes "" and is put to the filter like any other name.
    // Duplicates are compared after normalizing, so " Chrome" and "chrome" give one entry, at the
    // place of the first.
    QStringList out;
    for (const QJsonValue& element : array) {
        const QString name = json::string(element).value_or(QString()).trimmed().toLower();
        if (keep(name) && !out.contains(name))
            out << name;
    }
    return out;
}

bool isKnownFingerprint(const QString& name) {
    return knownFingerprints().contains(name);
}

} // namespace

bool isKnownTransport(const QString& name) {
    return parseTransport(name).has_value();
}

const QStringList& defaultTransportChain() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. Initialization of a local static is thread-safe.
    static const QStringList chain = [] {
        QStringList names;
        for (Transport transport : kAllTransports)
            names << transportName(transport);
        return names;
    }();
    return chain;
}

const QStringList& knownFingerprints() {
    static const QStringList names{QStringLiteral("chrome"),  QStringLiteral("firefox"),
                                   QStringLiteral("safari"),  QStringLiteral("ios"),
                                   QStringLiteral("android"), QStringLiteral("edge"),
                                   QStringLiteral("random"),  QStringLiteral("randomized")};
    return names;
}

std::optional<int> tunnelMtu(const QJsonValue& value) {
    // 100 becomes 576, and 1400.5 becomes 1401.
    return roundedClamped(value, 576, 9000);
}

std::optional<int> premiumDownMbps(const QJsonValue& value) {
    return roundedClamped(value, 0, 100000);
}

std::optional<int> neHealthIntervalS(const QJsonValue& value) {
    // The fraction is dropped before clamping: 5.9 gives 5, while 1.9 gives 1 and is then raised
    // to 2.
    const auto v = json::truncated(value, 2, 60);
    if (!v)
        return std::nullopt;
    return static_cast<int>(*v);
}

qint64 degradedThroughputFloor(int premiumDownMbps) {
    // One megabit per second is 125,000 bytes per second, and a quarter of that is 31,250. An
    // input of 5 gives 156,250; 2 gives 62,500 and is raised to 65,536; 20 gives 625,000 and is
    // cut to 229,376. The product is widened first because 100,000 times 31,250 does not fit in 32
    // signed bits.
    return std::clamp<qint64>(static_cast<qint64>(premiumDownMbps) * 31250, 65536, 229376);
}

std::optional<bool> flagWhenPresent(const QJsonValue& value) {
    // Only absence keeps the current value. A null or the string "true" is present but not the
    // literal true, so it switches the flag off.
    if (value.isUndefined())
        return std::nullopt;
    return flag(value);
}

std::optional<QString> trimmedText(const QJsonValue& value) {
    const auto text = json::string(value);
    if (!text)
        return std::nullopt;
    return text->trimmed();
}

std::optional<QString> rawText(const QJsonValue& value) {
    return json::string(value);
}

std::optional<QString> cdnMode(const QJsonValue& value) {
    const QString mode = json::string(value).value_or(QString()).trimmed().toLower();
    if (mode == QLatin1String("off") || mode == QLatin1String("auto") ||
        mode == QLatin1String("force"))
        return mode;
    return std::nullopt;
}

std::optional<QString> healthProbeUrl(const QJsonValue& value, const QString& defaultUrl,
                                      const QStringList& httpsAllowList) {
    const auto text = json::string(value);
    if (!text)
        return std::nullopt;
    const QString url = text->trimmed();
    // The two failures differ: a value that is not a string keeps the current URL, while a string
    // that fails the check replaces it with the default.
    return isValidHealthProbeUrl(url, httpsAllowList) ? url : defaultUrl;
}

std::optional<QString> payloadProbeHost(const QJsonValue& value, const QString& defaultHost) {
    const auto text = json::string(value);
    if (!text)
        return std::nullopt;
    const QString host = text->trimmed();
    return isValidPayloadProbeHost(host) ? host : defaultHost;
}

QString country(const QJsonValue& value) {
    return json::string(value).value_or(QString()).trimmed().toLower();
}

bool isTwoLetterCountry(const QString& country) {
    // Upper-case letters fail, so raw text has to go through country() first: "DE" is refused,
    // "de" passes.
    return country.size() == 2 && std::all_of(country.begin(), country.end(), [](QChar c) {
               return c >= QLatin1Char('a') && c <= QLatin1Char('z');
           });
}

QString countrySource(const QJsonValue& value) {
    // Case and surrounding spaces are kept here, unlike in country(), and a number or boolean is
    // turned into text.
    return json::asText(value).value_or(QString());
}

std::optional<QString> egressIp(const QJsonValue& value) {
    const QString ip = json::string(value).value_or(QString()).trimmed();
    if (!isDottedQuad(ip))
        return std::nullopt;
    return ip;
}

std::optional<QStringList> utlsFpPool(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    QStringList pool = filteredNames(value.toArray(), isKnownFingerprint);
    // Any array is adopted, even one without a known name, so the fallback keeps the pool from
    // ever being empty.
    if (pool.isEmpty())
        pool << QStringLiteral("chrome");
    return pool;
}

std::optional<QStringList> transportChain(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    const QStringList chain = filteredNames(value.toArray(), isKnownTransport);
    // Tested after filtering, so spelling and case do not matter. A chain without this transport
    // is refused whole and the current one stays, which means an adopted chain is never empty.
    if (!chain.contains(transportName(Transport::Reality)))
        return std::nullopt;
    return chain;
}

std::optional<QStringList> cdnProbeAddresses(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue& element : value.toArray()) {
        const QString address = json::string(element).value_or(QString()).trimmed();
        // Bad elements are skipped one by one without refusing the list. Duplicates stay, and an
        // array with no literal address gives an empty list that replaces the current one.
        if (!address.isEmpty() && isIpLiteral(address))
            out << address;
    }
    return out;
}

std::optional<QList<RemoteServer>> servers(const QJsonValue& value) {
    // The type is checked before parsing so that a value of the wrong type keeps the current list,
    // while an empty array still reaches the parser.
    if (!value.isArray())
        return std::nullopt;
    return parseServers(value);
}

std::optional<QList<CdnFront>> cdnFronts(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    return parseCdnFronts(value);
}

std::optional<QList<LiveRoute>> liveRoutes(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    return parseLiveRoutes(value);
}

std::optional<QMap<QString, QString>> forceTransportDevices(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    QMap<QString, QString> out;
    const QJsonObject o = value.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString device = it.key().trimmed();
        const QString transport = json::string(it.value()).value_or(QString()).trimmed().toLower();
        if (!device.isEmpty() && isKnownTransport(transport))
            out.insert(device, transport);
    }
    return out;
}

std::optional<QMap<QString, QString>> cdnMuxHosts(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    QMap<QString, QString> out;
    const QJsonObject o = value.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString key = it.key().trimmed().toLower();
        const QString host = json::string(it.value()).value_or(QString()).trimmed().toLower();
        // The host must be lower-cased before this test, since isValidHostName refuses upper-case
        // letters.
        if (!key.isEmpty() && isValidHostName(host))
            out.insert(key, host);
    }
    return out;
}

std::optional<NodeTransportMap> nodeTransports(const QJsonValue& value, const QString& defaultSni) {
    if (!value.isObject())
        return std::nullopt;
    NodeTransportMap out;
    const QJsonObject o = value.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString node = it.key().trimmed();
        if (node.isEmpty())
            continue;
        auto blocks = NodeTransports::fromJson(it.value(), defaultSni);
        if (!blocks)
            continue;
        // Has to be read before the blocks are moved into the map on the next line. Once one node
        // sets the flag, later nodes cannot clear it.
        out.webproxyPublished = out.webproxyPublished || blocks->webproxy.has_value();
        out.nodes.insert(node, std::move(*blocks));
    }
    return out;
}

} // namespace velk::config_keys
