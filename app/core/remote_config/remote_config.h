#pragma once

#include "core/async/completion.h"
#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/model/server_model.h"
#include "core/model/transport_configs.h"
#include "core/remote_config/entry_address_book.h"
#include "core/remote_config/remote_config_cache.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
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
// Only RemoteConfigService::apply writes them.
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
// by endpoint selection. The entry addresses and their trust rules live in an
// EntryAddressBook, the document kept for the next launch in a RemoteConfigCache; this
// class runs the fetch and the apply and answers the rest of the client. Everything runs
// on the UI event loop; times come from the Scheduler (time stamps from its wall clock,
// fetch budgets from its monotonic clock).
class RemoteConfigService {
public:
    using EntryMap = EntryAddressBook::EntryMap;

    static constexpr qsizetype kBodyCap = 524288; // UTF-16 code units
    static constexpr Millis kDefaultAttemptTimeout = 8000;
    static constexpr Millis kMinAttemptTimeout = 600;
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
    RemoteConfigService(const RemoteConfigService&) = delete;
    RemoteConfigService& operator=(const RemoteConfigService&) = delete;

    // --- Fetch and cache ---

    // True when some source delivered a well-formed document. The fetch belongs to the
    // service: a caller may stop waiting (withTimeout) and the late result still applies.
    QCoro::Task<bool> fetch(std::optional<Millis> budget = std::nullopt);
    // Restores the seen map, the cached document and the saved placement. Never fails.
    void loadCache();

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
    // version + "+" + build number; empty until the first fetch read the build number.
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

    // --- Entry addresses ---

    // The maps, pools, sightings and marks behind the lookups below.
    const EntryAddressBook& entryAddresses() const { return m_entries; }

    std::optional<QStringList> entryIpsFor(const QString& node) const;
    std::optional<QString> nodeForEntryIp(const QString& address) const;
    void noteEntryDead(const QString& address);
    bool entryRotationEnabledFor(const QString& node) const;
    QStringList endpointPoolFor(const QString& node, const QString& transport = QString()) const;
    QStringList endpointOrder(const QString& node, const QString& transport,
                              const QString& key) const;
    QString pickEndpoint(const QString& node, const QString& transport, const QString& current,
                         const QString& key) const;
    QStringList provenIpsFor(const QString& node, const QString& transport) const;
    QString assignmentKey(const QString& key) const;
    bool servedAsSpare(const QString& node, const QString& address) const;
    std::optional<QUrl> probeUriFor(const QString& node) const;

    // --- Servers, groups, transports, CDN ---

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

private:
    QCoro::Task<void> runFetch(std::optional<Millis> budget, Completion<bool> done);
    // One attempt; true when the body was a JSON object (applied or ignored by the guard).
    QCoro::Task<bool> fetchFrom(QUrl url, Millis timeout, bool trusted);
    // Merges one document; false when the country guard ignored it.
    bool apply(const QJsonObject& document, bool trusted);
    void applyPlacement(const QJsonObject& document);
    void applyTrustedValues(const QJsonObject& document);
    void applyUntrustedValues(const QJsonObject& document);
    void publishSecretsToTheTrail();
    void saveCache(const QString& body) { m_cache.save(body); }
    void savePlacedCc(const QString& country) { m_cache.savePlacedCountry(country); }
    int buildNumber();

    Deps m_deps;
    RemoteConfigValues m_values;
    RemoteConfigCache m_cache;
    EntryAddressBook m_entries;

    QString m_placedCountry;
    bool m_placedByIp = false;
    QString m_egressIp;
    QString m_fetchSource;
    QString m_fetchCountry;
    QString m_installKey;
    int m_cachedBuild = -1;
    QString m_appVersionText;
    QString m_lastAttemptError;
    QStringList m_builtinCdnEdges;

    // Last, so it is destroyed first: a fetch still waiting on the network must not touch
    // this object when it wakes.
    Liveness m_liveness;
};

} // namespace velk
