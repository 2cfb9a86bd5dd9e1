#pragma once

#include "core/async/completion.h"
#include "core/async/scheduler.h"
#include "core/model/server_model.h"
#include "core/model/transport_configs.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

namespace velk {

class ConnectLog;
class Deployment;
class LocaleProvider;
class NetworkSeam;
class PreferencesStore;
class SecretProtection;
struct PackageInfo;

// The values of the remote configuration document as last applied (defaults until then).
// Only RemoteConfigService::_apply writes them.
struct RemoteConfigValues {
    int tunnelMtu = 1280;
    int premiumDownMbps = 20;
    QList<RemoteServer> servers;
    QStringList utlsFpPool{QStringLiteral("chrome")};
    QString cdnEch;
    QString cdnMode = QStringLiteral("auto");
    QString cdnFallbackLink;
    QList<CdnFront> cdnFronts;
    QList<LiveRoute> liveRoutes;
    std::optional<Hysteria2Config> hysteria2;
    std::optional<ShadowsocksConfig> shadowsocks; // the built-in block until a document
    std::optional<TuicConfig> tuic;
    std::optional<XhttpConfig> xhttp;
    std::optional<WebproxyConfig> webproxy; // the built-in block until a document
    QMap<QString, NodeTransports> nodeTransports;
    QStringList transportChain;
    bool xhttpApple = false;
    QString healthProbeUrl;
    QString payloadProbeHost;
    QStringList cdnProbeAddressList; // "cdn_probe_addresses" as given
    bool deadTunnelFailover = true;
    bool deadTunnelFailoverWin = true;
    bool reportViaNode = false;
    bool neFailoverTransports = false;
    bool neHealthFailover = false;
    bool dnsFakeip = false;
    bool cdnTlsFragmentV2 = false;
    bool cdnMuxV1 = false;
    QString cdnMuxUuid;
    QMap<QString, QString> forceTransportDevices;
    QMap<QString, QString> cdnMuxHosts;
    int neHealthIntervalS = 5;
    bool stickyLastGood = false;
    // Set by the first trusted document; never cleared during the run.
    bool configApplied = false;
    // A trusted document carried a valid "webproxy" block (top level or per node).
    bool webproxyPublished = false;
};

// The client's one holder of the remote configuration: fetched from the backend (trusted,
// HTTPS) or from plain-HTTP mirrors on the nodes (untrusted), cached, applied, and queried
// by endpoint selection. Everything runs on the UI event loop; times come from the
// Scheduler (time stamps from its wall clock, fetch budgets from its monotonic clock).
//
// Node-keyed maps are ordered by node id: JSON objects are read with sorted keys, and the
// built-in map is read the same way, so "map order" is node-id order throughout.
class RemoteConfigService {
public:
    using EntryMap = QMap<QString, QStringList>;
    using SeenMap = QMap<QString, QMap<QString, Millis>>;

    static constexpr qsizetype kBodyCap = 524288; // UTF-16 code units
    static constexpr Millis kDefaultAttemptTimeout = 8000;
    static constexpr Millis kMinAttemptTimeout = 600;
    static constexpr Millis kCacheFreshFor = 6 * 3600 * 1000;
    static constexpr Millis kSeenFreshFor = 3600 * 1000;
    static constexpr Millis kSeenPersistEvery = 5 * 60 * 1000;
    static constexpr Millis kDeadFor = 30 * 60 * 1000;
    static constexpr int kMaxMirrors = 4;
    static constexpr quint16 kMirrorPort = 8080;

    struct Deps {
        Scheduler& scheduler;
        NetworkSeam* network;          // null: every attempt fails
        PreferencesStore* preferences; // null: nothing is read or persisted
        // Null: the cache is neither read nor written (it is never stored in the clear).
        const SecretProtection* protection;
        const LocaleProvider* locale; // null: no device country
        const Deployment& deployment;
        const PackageInfo& package;
        ConnectLog& log;
    };

    explicit RemoteConfigService(Deps deps);
    ~RemoteConfigService();
    RemoteConfigService(const RemoteConfigService&) = delete;
    RemoteConfigService& operator=(const RemoteConfigService&) = delete;

    // --- Fetch and cache ---

    // True when some source delivered a well-formed document. The fetch belongs to the
    // service: a caller may stop waiting (withTimeout) and the late result still applies.
    QCoro::Task<bool> fetch(std::optional<Millis> budget = std::nullopt);
    // Restores the seen map, the cached document and the saved placement. Never fails.
    void loadCache();
    // One attempt; true when the body was a JSON object (applied or ignored by the guard).
    QCoro::Task<bool> _fetchFrom(QUrl url, Millis timeout, bool trusted);
    // Merges one document; false when the country guard ignored it.
    bool _apply(const QJsonObject& document, bool trusted = true);
    void _saveCache(const QString& body);
    void _savePlacedCc(const QString& country);
    void _publishSecretsToTheTrail();

    // Plain-HTTP mirror bases ("http://a.b.c.d:8080"), at most four.
    QStringList verifyProxyBaseUrls() const;
    // The query of a config request: "?cc=..&b=..&p=windows" (cc and b only when known).
    static QString configQuery(const QString& country, int buildNumber);
    QString deviceCountry() const;
    static QString deviceCountryFrom(const QString& rawLocaleName);
    QString reportCountry() const;
    static bool configWouldDowngradeCountry(const QString& newCountry, bool placedByIp,
                                            const QString& currentCountry, bool newSourceIsIp);
    void adoptInstallKey(const QString& deviceId);
    int _buildNumber();
    // version + "+" + build number; empty until _buildNumber ran.
    const QString& appVersionText() const { return m_appVersionText; }

    // Why the last attempt failed ("config body exceeds cap", a network error, ...); empty
    // after a successful attempt.
    const QString& lastAttemptError() const { return m_lastAttemptError; }

    const QString& placedCountry() const { return m_placedCountry; }
    bool placedByIp() const { return m_placedByIp; }
    const QString& egressIp() const { return m_egressIp; }
    const QString& fetchSource() const { return m_fetchSource; }
    const QString& fetchCountry() const { return m_fetchCountry; }
    const QString& installKey() const { return m_installKey; }

    const RemoteConfigValues& values() const { return m_values; }
    const QStringList& transportChain() const { return m_values.transportChain; }
    const QList<RemoteServer>& servers() const { return m_values.servers; }
    bool configApplied() const { return m_values.configApplied; }
    bool webproxyPublished() const { return m_values.webproxyPublished; }

    // --- Entry addresses and trust ---

    const EntryMap& entryIps() const { return m_entryIps; }
    const EntryMap& trustedEntryIps() const { return m_trustedEntryIps; }
    const EntryMap& entryPool() const { return m_entryPool; }
    bool entryPoolMode() const { return m_entryPoolMode; }
    bool entryRotate() const { return m_entryRotate; }
    const QMap<QString, EntryMap>& transportPools() const { return m_transportPools; }
    const SeenMap& entrySeen() const { return m_entrySeen; }
    const SeenMap& untrustedSeen() const { return m_untrustedSeen; }
    const EntryMap& builtinEntryIps() const { return m_builtinEntryIps; }

    std::optional<QStringList> entryIpsFor(const QString& node) const;
    std::optional<QString> nodeForEntryIp(const QString& address) const;
    void noteEntryDead(const QString& address);
    bool isLive(const QString& address) const;
    bool entryRotationEnabledFor(const QString& node) const;
    QStringList endpointPoolFor(const QString& node, const QString& transport = QString()) const;
    QStringList endpointOrder(const QString& node, const QString& transport,
                              const QString& key) const;
    QString pickEndpoint(const QString& node, const QString& transport, const QString& current,
                         const QString& key) const;
    QStringList provenIpsFor(const QString& node, const QString& transport) const;
    QString assignmentKey(const QString& key) const;
    bool servedAsSpare(const QString& node, const QString& address) const;
    std::optional<RemoteServer> serverFor(const QString& node) const;
    static QString groupIdForRegion(const QString& region);
    QList<RemoteServer> groupMembersServers(const QString& groupId) const;
    QStringList groupMembers(const QString& groupId) const;
    QString forcedTransportFor(const QString& deviceId) const;
    std::optional<Hysteria2Config> hysteria2For(const QString& node) const;
    std::optional<TuicConfig> tuicFor(const QString& node) const;
    std::optional<XhttpConfig> xhttpFor(const QString& node) const;
    std::optional<ShadowsocksConfig> shadowsocksFor(const QString& node) const;
    std::optional<WebproxyConfig> webproxyFor(const QString& node) const;
    bool cdnEnabled() const;
    bool cdnForced() const;
    bool cdnMux() const;
    QStringList cdnProbeAddresses() const;
    const QString& payloadProbeHost() const { return m_values.payloadProbeHost; }
    std::optional<QUrl> probeUriFor(const QString& node) const;
    void restoreEntrySeen(const QString& stored);
    QString entrySeenJson() const;

    // Exposed for tests of the trust rules.
    QStringList _trustedKnownIpsFor(const QString& node) const;
    EntryMap _narrowEntryIps(const EntryMap& untrusted) const;
    bool _untrustedWithdrew(const QString& node, const QString& address, Millis now) const;
    QStringList _sampledHeldFor(const QString& node, Millis now) const;

private:
    QCoro::Task<void> runFetch(std::optional<Millis> budget, Completion<bool> done);
    // The decoded body of a 200 response, or the reason it is not acceptable.
    QCoro::Task<std::optional<QString>> fetchBody(QUrl url, Millis timeout, QString* error);
    Millis clock() const;

    void applyPlacement(const QJsonObject& document);
    void applyTrustedValues(const QJsonObject& document);
    void applyUntrustedValues(const QJsonObject& document);
    // "entry_ips", "entry_pool", "entry_rotate".
    void mergeEntryIps(const QJsonObject& document, bool trusted);
    void mergeEntryPool(const QJsonObject& document);
    QMap<QString, EntryMap> parseTransportPools(const QJsonObject& document) const;
    void noteEntrySeen(const EntryMap& map);
    void noteUntrustedEntrySeen(const EntryMap& map);
    void persistEntrySeen();
    QStringList liveOf(const QStringList& list, const QString& transport) const;
    QStringList dialablePoolFor(const QStringList& list, const QString& transport) const;
    QStringList withdrawnPinPool(const QString& node, const QString& transport,
                                 const QString& current) const;

    Deps m_deps;
    std::shared_ptr<bool> m_alive;
    RemoteConfigValues m_values;

    QString m_placedCountry;
    bool m_placedByIp = false;
    QString m_egressIp;
    QString m_fetchSource;
    QString m_fetchCountry;
    QString m_installKey;
    int m_cachedBuild = -1;
    QString m_appVersionText;
    QString m_lastAttemptError;

    EntryMap m_builtinEntryIps;
    QStringList m_builtinCdnEdges;
    EntryMap m_entryIps;
    EntryMap m_trustedEntryIps;
    EntryMap m_entryPool;
    bool m_entryPoolMode = false;
    bool m_entryRotate = false;
    QMap<QString, EntryMap> m_transportPools;
    SeenMap m_entrySeen;
    SeenMap m_untrustedSeen;
    Millis m_firstUntrustedAt = 0;
    Millis m_lastUntrustedAt = 0;
    QMap<QString, Millis> m_deadUntil;
    Millis m_lastSeenPersistAt = 0;
    bool m_persistInFlight = false;
};

} // namespace velk
