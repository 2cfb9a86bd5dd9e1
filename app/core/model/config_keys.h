#pragma once

#include "core/model/server_model.h"
#include "core/model/transport.h"
#include "core/model/transport_configs.h"

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// Reading the top-level keys of the remote configuration document, one key at a time.
// Every reader takes the key's value as found (QJsonValue::Undefined when the key is
// absent) and returns the value to adopt; nothing means "keep the current value" (absent,
// wrong type, or a value that is not adopted). Readers never fail.
namespace velk::config_keys {

// The document's transport names stay texts (the chain, live routes, forced transports):
// the service keeps them as read and hands them on; only known names are adopted.
bool isKnownTransport(const QString& name);
// Every transport's name, in the enum's order.
const QStringList& defaultTransportChain();
// The fingerprint names TLS rotation may use; "chrome" is the fallback.
const QStringList& knownFingerprints();

// Numbers.
std::optional<int> tunnelMtu(const QJsonValue& value);         // "tunnel_mtu", default 1280
std::optional<int> premiumDownMbps(const QJsonValue& value);   // "premium_down_mbps", default 20
std::optional<int> neHealthIntervalS(const QJsonValue& value); // "ne_health_interval_s", default 5
// The degraded-throughput floor: a quarter of the expected downlink in bytes per second,
// within 65,536..229,376.
qint64 degradedThroughputFloor(int premiumDownMbps);

// Flags. A plain flag is false unless the value is the literal true (absence included); a
// flag read "only when present" keeps the current value when the key is absent.
inline bool flag(const QJsonValue& value) {
    return value.isBool() && value.toBool();
}
std::optional<bool> flagWhenPresent(const QJsonValue& value);

// Texts.
std::optional<QString> trimmedText(const QJsonValue& value); // "cdn_ech", "cdn_mux_uuid"
std::optional<QString> rawText(const QJsonValue& value);     // "cdn_fallback_link"
std::optional<QString> cdnMode(const QJsonValue& value);     // "off", "auto" or "force"
// "health_probe_url": a string that fails the check restores `defaultUrl`.
std::optional<QString> healthProbeUrl(const QJsonValue& value, const QString& defaultUrl,
                                      const QStringList& httpsAllowList);
// "payload_probe_host": a string that fails the check restores `defaultHost`.
std::optional<QString> payloadProbeHost(const QJsonValue& value, const QString& defaultHost);

// Placement ("cc", "cc_src", "egress_ip"); the guard and placement rules use these.
// The country as text: a string trimmed and lower-cased, anything else "".
QString country(const QJsonValue& value);
// Two letters a-z.
bool isTwoLetterCountry(const QString& country);
// "cc_src" as text ("ip", "hint", ...), "" for null and containers.
QString countrySource(const QJsonValue& value);
// "egress_ip" trimmed when it is a dotted quad, else nothing.
std::optional<QString> egressIp(const QJsonValue& value);

// Lists.
std::optional<QStringList> utlsFpPool(const QJsonValue& value);     // default ["chrome"]
std::optional<QStringList> transportChain(const QJsonValue& value); // adopted with "reality"
std::optional<QStringList> cdnProbeAddresses(const QJsonValue& value);
std::optional<QList<RemoteServer>> servers(const QJsonValue& value);
std::optional<QList<CdnFront>> cdnFronts(const QJsonValue& value);
std::optional<QList<LiveRoute>> liveRoutes(const QJsonValue& value);

// Maps.
std::optional<QMap<QString, QString>> forceTransportDevices(const QJsonValue& value);
std::optional<QMap<QString, QString>> cdnMuxHosts(const QJsonValue& value);

struct NodeTransportMap {
    QMap<QString, NodeTransports> nodes;
    bool webproxyPublished = false; // some node carried a valid "webproxy" block
};
// "node_transports": node id (trimmed, non-empty) -> blocks; nodes without a valid block
// are dropped.
std::optional<NodeTransportMap> nodeTransports(const QJsonValue& value, const QString& defaultSni);

// Top-level key names.
inline constexpr const char* kCc = "cc";
inline constexpr const char* kCcSrc = "cc_src";
inline constexpr const char* kEgressIp = "egress_ip";
inline constexpr const char* kTunnelMtu = "tunnel_mtu";
inline constexpr const char* kPremiumDownMbps = "premium_down_mbps";
inline constexpr const char* kServers = "servers";
inline constexpr const char* kEntryRotate = "entry_rotate";
inline constexpr const char* kUtlsFpPool = "utls_fp_pool";
inline constexpr const char* kCdnEch = "cdn_ech";
inline constexpr const char* kCdnMode = "cdn_mode";
inline constexpr const char* kCdnFallbackLink = "cdn_fallback_link";
inline constexpr const char* kCdnFronts = "cdn_fronts";
inline constexpr const char* kLiveRoutes = "live_routes";
// The transport blocks sit under their transports' names.
inline constexpr const char* kHysteria2 = transportName(Transport::Hysteria2).data();
inline constexpr const char* kShadowsocks = transportName(Transport::Shadowsocks).data();
inline constexpr const char* kTuic = transportName(Transport::Tuic).data();
inline constexpr const char* kXhttp = transportName(Transport::Xhttp).data();
inline constexpr const char* kWebproxy = transportName(Transport::Webproxy).data();
inline constexpr const char* kNodeTransports = "node_transports";
inline constexpr const char* kTransportChain = "transport_chain";
inline constexpr const char* kXhttpApple = "xhttp_apple";
inline constexpr const char* kHealthProbeUrl = "health_probe_url";
inline constexpr const char* kPayloadProbeHost = "payload_probe_host";
inline constexpr const char* kCdnProbeAddresses = "cdn_probe_addresses";
inline constexpr const char* kDeadTunnelFailover = "dead_tunnel_failover";
inline constexpr const char* kDeadTunnelFailoverWin = "dead_tunnel_failover_win";
inline constexpr const char* kReportViaNode = "report_via_node";
inline constexpr const char* kNeFailoverTransports = "ne_failover_transports";
inline constexpr const char* kNeHealthFailover = "ne_health_failover";
inline constexpr const char* kDnsFakeip = "dns_fakeip";
inline constexpr const char* kCdnTlsFragmentV2 = "cdn_tls_fragment_v2";
inline constexpr const char* kCdnMuxV1 = "cdn_mux_v1";
inline constexpr const char* kCdnMuxUuid = "cdn_mux_uuid";
inline constexpr const char* kForceTransportDevices = "force_transport_devices";
inline constexpr const char* kCdnMuxHosts = "cdn_mux_hosts";
inline constexpr const char* kNeHealthIntervalS = "ne_health_interval_s";
inline constexpr const char* kStickyLastGood = "sticky_last_good";

} // namespace velk::config_keys
