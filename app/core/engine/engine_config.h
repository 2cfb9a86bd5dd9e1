#pragma once

#include "core/engine/outbound_builders.h"
#include "core/engine/tunnel_options.h"
#include "core/links/share_link.h"
#include "core/model/server_model.h"
#include "core/model/transport_configs.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The complete engine document of one dial: log, DNS, the tun inbound, the outbounds (the
// primary, or the failover group that takes over its tag) and the route.
namespace velk {

class ConnectLog;
class Deployment;
class GroupTrace;

// The remote configuration's values for one build. The caller reads them from the
// configuration service; the build never reaches into it.
struct EngineInputs {
    QString echConfig;               // "cdn_ech", trimmed; "" when absent
    bool cdnMux = false;             // "cdn_mux_v1" with a mux user id and a host map
    QMap<QString, QString> muxHosts; // "cdn_mux_hosts"
    QString muxUuid;                 // "cdn_mux_uuid", trimmed
    bool tlsFragment = false;        // "cdn_tls_fragment_v2"
    // "ne_failover_transports" and "ne_health_failover" both true.
    bool groupFailover = false;
    bool fakeIpDns = false;                           // "dns_fakeip"
    QList<ParsedShareLink> failoverLinks;             // empty unless group failover applies
    int healthIntervalS = 5;                          // "ne_health_interval_s", 2..60
    std::optional<Hysteria2Config> hysteria2Override; // a UDP-first dial's block

    // Further values the failover group and the inbound read.
    bool healthFailover = false;    // "ne_health_failover"
    bool xhttpApple = false;        // "xhttp_apple"
    bool webproxyPublished = false; // a trusted document published a web proxy block
    QString healthProbeUrl;         // "health_probe_url"
    QList<LiveRoute> liveRoutes;    // "live_routes"
    QStringList transportChain;     // "transport_chain"
    int tunnelMtu = 1280;           // "tunnel_mtu"
};

// The deployment's values the document uses, read once.
struct EngineDeployment {
    QStringList adBlockDomains;
    QStringList relayHosts;
    QString defaultRemoteResolver;
    QString bootstrapResolver;
    QString reservedTierWord;

    static EngineDeployment from(const Deployment& deployment);
};

// Builds the document. Side effects: the group's transports in `trace`, and the group's
// lines in `log`.
nlohmann::ordered_json buildSingBoxConfig(const ParsedShareLink& link,
                                          const QStringList& bypassDomains,
                                          const EngineInputs& inputs, const TunnelOptions& options,
                                          const EngineLookups& lookups,
                                          const EngineDeployment& deployment, GroupTrace& trace,
                                          ConnectLog& log);

// Compact JSON in the document's key order.
std::string serializeEngineDocument(const nlohmann::ordered_json& document);

} // namespace velk
