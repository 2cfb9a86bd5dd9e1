#pragma once

#include "base/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

// Values of the build (hosts, built-in addresses, lists) in one JSON file compiled in as a
// resource. VELK_DEPLOYMENT=path.json replaces it (the demo and end-to-end tests do).
class Deployment {
public:
    // The file named by VELK_DEPLOYMENT, else the compiled-in one.
    static Result<Deployment, QString> load();
    static Result<Deployment, QString> compiledIn();
    // Fails with the missing keys when a required key is absent.
    static Result<Deployment, QString> fromJson(const QByteArray& json, const QString& source);
    static const QStringList& requiredKeys();

    // Base URL of the backend API, e.g. "https://api.example".
    QString backendBase() const;

    // TLS server name of Hysteria2, TUIC and XHTTP blocks that name none.
    QString transportTlsServerName() const;
    // Advertising and analytics domain suffixes refused while ad blocking is on.
    QStringList adBlockDomains() const;
    // Host names of the platform's private relay, whose look-ups are refused in the tunnel.
    QStringList privateRelayHosts() const;
    // IPv4 of the DNS-over-HTTPS resolver reached through the tunnel when the user set none.
    QString defaultRemoteResolver() const;
    // IPv4 of the plain UDP resolver outside the tunnel that resolves the engine's own names.
    QString bootstrapResolver() const;
    // The word of a CDN path ("/velk/<word>/<region>") that names the reserved or open tier.
    QString cdnPathTierWord(bool reservedTier) const;
    // The two resolver addresses an https health probe may target: their certificates name
    // their IP literals.
    QStringList healthProbeResolvers() const;
    QString defaultHealthProbeUrl() const;
    QString defaultPayloadProbeHost() const;
    // The entry addresses of "hk-1", "mr-1" and "ft-1" that stand in before any configuration
    // document names entry addresses (node id -> addresses).
    QMap<QString, QStringList> builtinEntryIps() const;
    // Two CDN edge addresses, the fallback targets of CDN probes.
    QStringList cdnEdgeAddresses() const;
    // The second generate-204 target: plain HTTP on a host name, so that one of the two
    // targets needs name resolution and the other does not.
    QString connectivityCheckUrl() const;

    // Test seams. A deployment with a "test" section maps public destinations to loopback
    // ports and trusts an extra CA; production builds ignore the section.
    struct Endpoint {
        QString host;
        quint16 port = 0;
        friend bool operator==(const Endpoint&, const Endpoint&) = default;
    };
    bool testMode() const { return m_testMode; }
    // Where a connection to host:port really goes in test mode (unchanged without an entry).
    Endpoint mapConnect(const Endpoint& to) const;
    const QList<QSslCertificate>& testCaCertificates() const { return m_testCas; }
    // Test mode: the addresses the name table gives a host (empty: the name does not
    // resolve); nothing when the table does not hold the host.
    std::optional<QStringList> testNameLookup(const QString& host) const;
    // The public STUN servers of the UDP path check, in the order they are tried.
    QList<Endpoint> stunServers() const;

    // Raw access for modules whose typed accessors live with them.
    const QJsonObject& json() const { return m_json; }
    QString string(const QString& key) const;
    QStringList stringList(const QString& key) const;

private:
    QJsonObject m_json;
    bool m_testMode = false;
    QList<std::pair<Endpoint, Endpoint>> m_connectMap;
    QList<QSslCertificate> m_testCas;
    QMap<QString, QStringList> m_nameTable; // lower-case host -> addresses
};

} // namespace velk
