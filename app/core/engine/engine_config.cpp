/*
 * Builds the sing-box JSON document for one dial from a parsed share link, remote values, user
 * options and deployment values. It first picks the primary transport, then writes the route and
 * DNS rules in matching order, and finally lets the failover group replace the outbound list when
 * the dial allows one. The tag "proxy" ties the parts together: the route's final outbound and the
 * remote resolver's detour name it, whether it belongs to the primary or to the group's selector.
 * Serialising is a separate step, so callers can work with the document as JSON first.
 */
#include "core/engine/engine_config.h"

#include "core/deployment/deployment.h"
#include "core/engine/failover_group.h"
#include "core/engine/tunnel_config.h"
#include "core/log/connect_log.h"
#include "core/state/group_trace.h"

#include <algorithm>

namespace velk {

using Json = nlohmann::ordered_json;

namespace {

Json stringArray(const QStringList& texts) {
    Json out = Json::array();
    for (const QString& text : texts)
        out.push_back(utf8(text));
    return out;
}

// The JSON type keeps insertion order, so type and tag come first in the output and the fields a
// caller adds follow them.
Json dnsServer(const char* type, const char* tag) {
    Json server = Json::object();
    server["type"] = type;
    server["tag"] = tag;
    return server;
}

} // namespace

EngineDeployment EngineDeployment::from(const Deployment& deployment) {
    return {
        .adBlockDomains = deployment.adBlockDomains(),
        .relayHosts = deployment.privateRelayHosts(),
        .defaultRemoteResolver = deployment.defaultRemoteResolver(),
        .bootstrapResolver = deployment.bootstrapResolver(),
        .reservedTierWord = deployment.cdnPathTierWord(true),
    };
}

Json buildSingBoxConfig(const ParsedShareLink& link, const QStringList& bypassDomains,
                        const EngineInputs& inputs, const TunnelOptions& options,
                        const EngineLookups& lookups, const EngineDeployment& deployment,
                        GroupTrace& trace, ConnectLog& log) {
    const OutboundBuilders builders(options, lookups, link);
    const QString& node = builders.node();
    // An empty optional equals none of the transports, so a dial that forces nothing skips the
    // conditional look-ups below.
    const std::optional<Transport> forced = parseTransport(options.forcedTransport);
    const bool deviceUser = !options.deviceUuid.isEmpty();

    // The primary's transport blocks, each only when the dial is forced onto it.
    const auto ssBlock =
        forced == Transport::Shadowsocks ? lookups.shadowsocksFor(node) : std::nullopt;
    const auto tuicBlock = forced == Transport::Tuic ? lookups.tuicFor(node) : std::nullopt;
    const auto xhttpBlock = forced == Transport::Xhttp ? lookups.xhttpFor(node) : std::nullopt;
    const auto webBlock = forced == Transport::Webproxy ? lookups.webproxyFor(node) : std::nullopt;
    // A given override takes part without a forced transport and spares the look-up; the protocol
    // test for hy2 below still applies to it.
    std::optional<Hysteria2Config> hy2Block = inputs.hysteria2Override;
    if (!hy2Block && forced == Transport::Hysteria2)
        hy2Block = lookups.hysteria2For(node);

    // Shadowsocks works without a device user, while the other four blocks are ignored when the
    // device UUID is empty.
    const bool ss = ssBlock.has_value();
    const bool tuic = tuicBlock && deviceUser;
    const bool xhttp = xhttpBlock && deviceUser;
    const bool web = webBlock && deviceUser;
    const bool hy2 = !ss && hy2Block && deviceUser &&
                     (options.protocol == QLatin1String("udp") || forced == Transport::Hysteria2);
    const bool ws = link.transport == QLatin1String("ws");
    const bool realityLink = link.hasRealitySecurity();
    // A web proxy is not part of this test, so realityPrimary can be true while primaryKind is
    // Webproxy.
    const bool noSsOrUdpPrimary = !ss && !hy2 && !tuic && !xhttp;
    const bool realityPrimary = noSsOrUdpPrimary && realityLink && !ws;

    Json primary;
    Transport primaryKind = Transport::Reality;
    // The branch order is the precedence. A forced transport fills one of the blocks, but a
    // Hysteria2 override on a "udp" dial can be present beside it; a usable forced block then wins
    // because it is tested first.
    if (ss) {
        primary = builders.ssOut(*ssBlock, QStringLiteral("proxy"));
        primaryKind = Transport::Shadowsocks;
    } else if (tuic) {
        primary = builders.tuicOut(*tuicBlock, QStringLiteral("proxy"));
        primaryKind = Transport::Tuic;
    } else if (xhttp) {
        primary = builders.xhttpOut(*xhttpBlock, QStringLiteral("proxy"));
        primaryKind = Transport::Xhttp;
    } else if (web) {
        primary = builders.webproxyOut(*webBlock, QStringLiteral("proxy"));
        primaryKind = Transport::Webproxy;
    } else if (hy2) {
        primary = builders.hy2Out(*hy2Block, QStringLiteral("proxy"));
        primaryKind = Transport::Hysteria2;
    } else {
        primary = vlessOutbound(link, QStringLiteral("proxy"), inputs.tlsFragment);
        // In this branch a "ws" link counts as Cdn even with reality security, and any other link
        // counts as Reality even without it.
        primaryKind = !realityPrimary && ws ? Transport::Cdn : Transport::Reality;
    }

    // A CDN link that no other transport replaced (a web proxy primary still counts): ECH,
    // and the multiplexed carrier when the CDN mux is on.
    const bool cdnLinkDial = noSsOrUdpPrimary && !realityLink && ws;
    if (cdnLinkDial && !inputs.echConfig.isEmpty())
        primary["tls"]["ech"] = echObject(inputs.echConfig);
    QString muxHost;
    if (cdnLinkDial && inputs.cdnMux && !inputs.muxUuid.isEmpty())
        muxHost = muxHostFor(link.path, inputs.muxHosts, deployment.reservedTierWord);
    std::optional<Json> carrier;
    if (!muxHost.isEmpty()) {
        // The order matters: the carrier is derived from the primary after ECH was added and
        // before makeMuxInner changes the primary. Swapping the two calls would build the carrier
        // from the inner form.
        carrier = muxCarrier(primary, inputs.muxUuid, muxHost);
        makeMuxInner(primary);
    }

    Json routeRules = Json::array();
    // Rules apply from top to bottom. Sniffing comes first because the domain rules further down
    // need a host name, and a connection arriving through the tunnel may carry just an IP address.
    routeRules.push_back(Json{{"action", "sniff"}});
    routeRules.push_back(Json{{"port", 53}, {"action", "hijack-dns"}});
    // QUIC to 443 is refused unless a pinned dial runs a QUIC-based transport.
    if (!((hy2 || tuic || xhttp) && options.pinned))
        routeRules.push_back(Json{{"network", "udp"}, {"port", 443}, {"action", "reject"}});
    // Placed ahead of the bypass rule, so a domain on both lists is refused rather than sent out
    // directly.
    if (options.adBlock)
        routeRules.push_back(
            Json{{"domain_suffix", stringArray(deployment.adBlockDomains)}, {"action", "reject"}});
    if (!bypassDomains.isEmpty())
        routeRules.push_back(
            Json{{"domain_suffix", stringArray(bypassDomains)}, {"outbound", "direct"}});

    Json dnsRules = Json::array();
    // Bypassed names are resolved locally, in line with their direct route. This rule also has to
    // precede the fake-IP rule added below, otherwise a bypassed name would get a synthetic
    // address.
    if (!bypassDomains.isEmpty())
        dnsRules.push_back(
            Json{{"domain_suffix", stringArray(bypassDomains)}, {"server", "local"}});
    dnsRules.push_back(Json{{"domain", stringArray(deployment.relayHosts)}, {"action", "reject"}});
    // Refusing these record types makes clients fall back to plain address look-ups.
    dnsRules.push_back(Json{{"query_type", Json::array({"HTTPS", "SVCB"})}, {"action", "reject"}});

    Json outbounds = Json::array();
    outbounds.push_back(primary);
    if (carrier)
        outbounds.push_back(*carrier);
    outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    // A pinned dial or one with a carrier skips the group, so this is the record it leaves. Other
    // dials record again inside assembleFailoverGroup.
    trace.record({{transportName(primaryKind), 1}});

    // A group rebuilds the outbound list from its own members and would drop the carrier, so a
    // multiplexed dial runs without one. The health interval is clamped on the way in: 0 becomes 2
    // and 300 becomes 60.
    if (!options.pinned && !carrier) {
        const GroupInputs group{
            .link = link,
            .failoverLinks = inputs.failoverLinks,
            .builders = builders,
            .primary = primary,
            .primaryKind = primaryKind,
            .realityPrimary = realityPrimary,
            .groupSwitch = inputs.groupFailover,
            .healthFailover = inputs.healthFailover,
            .xhttpApple = inputs.xhttpApple,
            .webproxyPublished = inputs.webproxyPublished,
            .tlsFragment = inputs.tlsFragment,
            .echConfig = inputs.echConfig,
            .healthIntervalS = std::clamp(inputs.healthIntervalS, 2, 60),
            .healthProbeUrl = inputs.healthProbeUrl,
            .liveRoutes = inputs.liveRoutes,
            .transportChain = inputs.transportChain,
        };
        assembleFailoverGroup(group, outbounds, trace, log);
    }

    // A resolver host from the user's options wins over the deployment's default.
    const QString remoteServer =
        options.singBoxDnsHost().value_or(deployment.defaultRemoteResolver);
    Json remote = dnsServer("https", "remote");
    remote["server"] = utf8(remoteServer);
    remote["detour"] = "proxy";
    Json bootstrap = dnsServer("udp", "bootstrap");
    bootstrap["server"] = utf8(deployment.bootstrapResolver);

    Json dns = Json::object();
    if (inputs.fakeIpDns) {
        Json fakeip = dnsServer("fakeip", "fakeip");
        fakeip["inet4_range"] = "198.18.0.0/15";
        dns["servers"] = Json::array({std::move(fakeip), std::move(remote),
                                      dnsServer("local", "local"), std::move(bootstrap)});
        dnsRules.push_back(Json{{"query_type", Json::array({"A", "AAAA"})}, {"server", "fakeip"}});
        dns["rules"] = std::move(dnsRules);
        dns["independent_cache"] = true;
    } else {
        dns["servers"] =
            Json::array({std::move(remote), dnsServer("local", "local"), std::move(bootstrap)});
        if (!dnsRules.empty())
            dns["rules"] = std::move(dnsRules);
    }
    dns["final"] = "remote";
    dns["strategy"] = "ipv4_only";

    Json route = Json::object();
    route["rules"] = std::move(routeRules);
    route["auto_detect_interface"] = true;
    route["final"] = "proxy";
    // Outbound server names must be resolved outside the tunnel: the "remote" resolver is itself
    // reached through "proxy", so using it here would make the tunnel wait for itself.
    route["default_domain_resolver"] = "bootstrap";

    Json document = Json::object();
    document["log"] = Json{{"level", "warn"}};
    document["dns"] = std::move(dns);
    document["inbounds"] = Json::array({TunnelConfig(inputs.tunnelMtu).toSingBoxInbound()});
    document["outbounds"] = std::move(outbounds);
    document["route"] = std::move(route);
    return document;
}

std::string serializeEngineDocument(const Json& document) {
    // Texts come from QString, so they are valid UTF-8; replace rather than throw regardless.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace velk
