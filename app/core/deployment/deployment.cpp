/*
 * Loads a JSON object of build values from the file an environment variable names, or from the Qt
 * resource, and answers typed questions about it. Both sources go through fromJson, which checks
 * that the required keys are present before it hands out a Deployment. The accessors then read the
 * stored object on each call and convert leniently: a value of the wrong type comes out as an
 * empty string or list, not as an error. Builds with VELK_TEST_SEAMS also turn a "test" section
 * into lower-cased lookup tables while loading, and there a bad connection mapping or certificate
 * fails the whole load.
 */
#include "core/deployment/deployment.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace velk {

namespace {

#ifdef VELK_TEST_SEAMS
// Splits at the last colon, so the colons inside an IPv6 literal stay with the host: "[::1]:8443"
// gives host "::1" and port 8443. The host is lower-cased because mapConnect compares against a
// lower-cased key.
std::optional<Deployment::Endpoint> parseEndpoint(const QString& text) {
    // "host:port" or "[v6]:port"
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    // Covers two cases at once: -1 when there is no colon, and 0 when the host part is empty, as
    // in ":80".
    if (colon <= 0)
        return std::nullopt;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    // Parsed wider than 16 bits, so 65536 is refused by the range check below instead of wrapping
    // to 0 in the cast to quint16.
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535 || host.isEmpty())
        return std::nullopt;
    return Deployment::Endpoint{host.toLower(), static_cast<quint16>(port)};
}
#endif

// QFile also understands ":/" resource paths, so the override and the compiled-in file share this
// reader. An empty file is not an error here; its empty bytes fail later, in the JSON parse of
// fromJson.
Result<QByteArray, QString> readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(
            QStringLiteral("cannot read deployment file %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

} // namespace

// Built on the first call and shared by reference from then on. A key listed here makes every
// deployment file without it fail to load, override files included, so extend those files together
// with this list.
const QStringList& Deployment::requiredKeys() {
    // clang-format off
    static const QStringList keys{
        QStringLiteral("builtin_webproxy"),
        QStringLiteral("builtin_shadowsocks"),
        QStringLiteral("transport_tls_server_name"),
        QStringLiteral("ad_block_domains"),
        QStringLiteral("private_relay_hosts"),
        QStringLiteral("default_remote_resolver"),
        QStringLiteral("bootstrap_resolver"),
        QStringLiteral("cdn_path_tier_words"),
        QStringLiteral("health_probe_resolvers"),
        QStringLiteral("health_probe_url"),
        QStringLiteral("payload_probe_host"),
        QStringLiteral("backend_base"),
        QStringLiteral("ru_bypass_domains"),
        QStringLiteral("ru_app_catalogue"),
        QStringLiteral("builtin_entry_ips"),
        QStringLiteral("cdn_edge_addresses"),
        QStringLiteral("connectivity_check_url"),
        QStringLiteral("stun_servers"),
    };
    // clang-format on
    return keys;
}

// An unset and an empty variable count the same. Once an override is named there is no fallback:
// if it cannot be read or parsed, the load fails and the compiled-in values are not tried.
Result<Deployment, QString> Deployment::load() {
    const QString override = qEnvironmentVariable("VELK_DEPLOYMENT");
    if (override.isEmpty())
        return compiledIn();
    auto bytes = readFile(override);
    if (!bytes)
        return fail(bytes.error());
    return fromJson(*bytes, override);
}

Result<Deployment, QString> Deployment::compiledIn() {
    auto bytes = readFile(QStringLiteral(":/deployment.json"));
    if (!bytes)
        return fail(bytes.error());
    return fromJson(*bytes, QStringLiteral("compiled-in deployment"));
}

Result<Deployment, QString> Deployment::fromJson(const QByteArray& json, const QString& source) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // The second test is needed because a top-level array is valid JSON and parses without an
    // error.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return fail(QStringLiteral("%1: not a JSON object (%2)").arg(source, error.errorString()));
    Deployment d;
    d.m_json = doc.object();
    QStringList missing;
    // Collects all absent keys before failing, so one message names them together. Presence alone
    // is tested: a key holding null or the wrong type passes here and reads as empty later.
    for (const QString& key : requiredKeys())
        if (!d.m_json.contains(key))
            missing << key;
    if (!missing.isEmpty())
        return fail(QStringLiteral("%1: missing keys %2").arg(source, missing.join(", ")));

#ifdef VELK_TEST_SEAMS
    const QJsonValue test = d.m_json.value(QStringLiteral("test"));
    // An empty "test" object is enough to switch test mode on; a missing section, or one that is
    // not an object, leaves it off and the tables empty.
    if (test.isObject()) {
        d.m_testMode = true;
        const QJsonObject map = test.toObject().value(QStringLiteral("connect_map")).toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            // A mapped value that is not a string becomes empty text, which parseEndpoint refuses,
            // so it fails the load like a malformed address does.
            const auto from = parseEndpoint(it.key());
            const auto to = parseEndpoint(it.value().toString());
            if (!from || !to)
                return fail(QStringLiteral("%1: bad connect_map entry %2").arg(source, it.key()));
            d.m_connectMap.append({*from, *to});
        }
        const QJsonObject names = test.toObject().value(QStringLiteral("name_table")).toObject();
        for (auto it = names.begin(); it != names.end(); ++it) {
            // A value that is not an array leaves this list empty, and testNameLookup then reports
            // the host as known but without addresses.
            QStringList addresses;
            for (const QJsonValue& v : it.value().toArray())
                addresses << v.toString();
            d.m_nameTable.insert(it.key().toLower(), addresses);
        }
        const QString pem = test.toObject().value(QStringLiteral("extra_ca_pem")).toString();
        if (!pem.isEmpty()) {
            // fromData reports unusable text by returning an empty list, hence the check that
            // follows. An absent or empty text skips this block and adds no CA.
            d.m_testCas = QSslCertificate::fromData(pem.toUtf8(), QSsl::Pem);
            if (d.m_testCas.isEmpty())
                return fail(QStringLiteral("%1: extra_ca_pem holds no certificate").arg(source));
        }
    }
#endif
    return d;
}

QString Deployment::backendBase() const {
    return string(QStringLiteral("backend_base"));
}

QString Deployment::transportTlsServerName() const {
    return string(QStringLiteral("transport_tls_server_name"));
}

QStringList Deployment::adBlockDomains() const {
    return stringList(QStringLiteral("ad_block_domains"));
}

QStringList Deployment::privateRelayHosts() const {
    return stringList(QStringLiteral("private_relay_hosts"));
}

QString Deployment::defaultRemoteResolver() const {
    return string(QStringLiteral("default_remote_resolver"));
}

QString Deployment::bootstrapResolver() const {
    return string(QStringLiteral("bootstrap_resolver"));
}

// Each step of the chain yields an empty value when its part is missing, so an absent tier word
// comes back as "".
QString Deployment::cdnPathTierWord(bool reservedTier) const {
    return m_json.value(QStringLiteral("cdn_path_tier_words"))
        .toObject()
        .value(reservedTier ? QStringLiteral("reserved") : QStringLiteral("open"))
        .toString();
}

QStringList Deployment::healthProbeResolvers() const {
    return stringList(QStringLiteral("health_probe_resolvers"));
}

QString Deployment::defaultHealthProbeUrl() const {
    return string(QStringLiteral("health_probe_url"));
}

QString Deployment::defaultPayloadProbeHost() const {
    return string(QStringLiteral("payload_probe_host"));
}

QMap<QString, QStringList> Deployment::builtinEntryIps() const {
    QMap<QString, QStringList> out;
    const QJsonObject map = m_json.value(QStringLiteral("builtin_entry_ips")).toObject();
    // A node whose value is not an array still gets an entry, with an empty list.
    for (auto it = map.begin(); it != map.end(); ++it) {
        QStringList ips;
        for (const QJsonValue& v : it.value().toArray())
            ips << v.toString();
        out.insert(it.key(), ips);
    }
    return out;
}

QStringList Deployment::cdnEdgeAddresses() const {
    return stringList(QStringLiteral("cdn_edge_addresses"));
}

QString Deployment::connectivityCheckUrl() const {
    return string(QStringLiteral("connectivity_check_url"));
}

QList<Deployment::Endpoint> Deployment::stunServers() const {
    // "host:port" entries; a malformed one is skipped rather than guessed at.
    QList<Endpoint> out;
    for (const QString& entry : stringList(QStringLiteral("stun_servers"))) {
        // Works like parseEndpoint, but exists in all builds, keeps the host's letter case and
        // drops a bad entry instead of failing. Without a colon, left(-1) returns the whole text
        // as the host, yet ok is still false, so the entry is refused below.
        const qsizetype colon = entry.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        const uint port = colon > 0 ? entry.mid(colon + 1).toUInt(&ok) : 0;
        QString host = entry.left(colon);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        if (ok && port > 0 && port <= 65535 && !host.isEmpty())
            out.append({host, static_cast<quint16>(port)});
    }
    return out;
}

std::optional<QStringList> Deployment::testNameLookup(const QString& host) const {
    // Matches the lower-cased keys that fromJson stored. Without the test section the table is
    // empty, so each look-up returns nullopt.
    const auto it = m_nameTable.constFind(host.toLower());
    if (it == m_nameTable.constEnd())
        return std::nullopt;
    return *it;
}

Deployment::Endpoint Deployment::mapConnect(const Endpoint& to) const {
    const Endpoint key{to.host.toLower(), to.port};
    // A linear search in which the first match wins. Without a match the caller gets its own
    // endpoint back, with the host's letter case unchanged.
    for (const auto& [from, target] : m_connectMap)
        if (from == key)
            return target;
    return to;
}

QString Deployment::string(const QString& key) const {
    return m_json.value(key).toString();
}

QStringList Deployment::stringList(const QString& key) const {
    QStringList out;
    // Elements that are not strings become empty strings instead of being dropped, so the result
    // has as many entries as the array, in the same order.
    for (const QJsonValue& v : m_json.value(key).toArray())
        out << v.toString();
    return out;
}

} // namespace velk
