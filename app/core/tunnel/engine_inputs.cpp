/*
 * Feeds the engine document builder from the remote configuration in two ways. Plain settings are
 * gathered once into a single set of inputs, with a few of them trimmed, combined or clamped.
 * Questions about one node or address go through the lookup class, which passes each call straight
 * to the configuration service and caches nothing.
 */
#include "core/tunnel/engine_inputs.h"

#include "core/remote_config/remote_config.h"

#include <algorithm>

namespace velk {

EngineInputs engineInputsFrom(const RemoteConfigService& remoteConfig) {
    const RemoteConfigValues& v = remoteConfig.values();
    EngineInputs in;
    in.echConfig = v.cdnEch.trimmed();
    in.cdnMux = remoteConfig.cdnMux();
    in.muxHosts = v.cdnMuxHosts;
    in.muxUuid = v.cdnMuxUuid.trimmed();
    in.tlsFragment = v.cdnTlsFragmentV2;
    // Group failover needs both switches; healthFailover below follows its own switch alone, so it
    // can be on while this is off.
    in.groupFailover = v.neFailoverTransports && v.neHealthFailover;
    in.fakeIpDns = v.dnsFakeip;
    // Keeps a published interval within 2 to 60 seconds: 0 becomes 2 and 300 becomes 60.
    in.healthIntervalS = std::clamp(v.neHealthIntervalS, 2, 60);
    in.healthFailover = v.neHealthFailover;
    in.xhttpApple = v.xhttpApple;
    in.webproxyPublished = remoteConfig.webproxyPublished();
    in.healthProbeUrl = v.healthProbeUrl;
    in.liveRoutes = v.liveRoutes;
    in.transportChain = v.transportChain;
    in.tunnelMtu = v.tunnelMtu;
    return in;
}

// Only a reference to the service is held, so the service must outlive this object.
std::optional<QString> RemoteConfigEngineLookups::nodeForEntryIp(const QString& address) const {
    return m_remote.nodeForEntryIp(address);
}

std::optional<ShadowsocksConfig>
RemoteConfigEngineLookups::shadowsocksFor(const QString& node) const {
    return m_remote.shadowsocksFor(node);
}

std::optional<Hysteria2Config> RemoteConfigEngineLookups::hysteria2For(const QString& node) const {
    return m_remote.hysteria2For(node);
}

std::optional<TuicConfig> RemoteConfigEngineLookups::tuicFor(const QString& node) const {
    return m_remote.tuicFor(node);
}

std::optional<XhttpConfig> RemoteConfigEngineLookups::xhttpFor(const QString& node) const {
    return m_remote.xhttpFor(node);
}

std::optional<WebproxyConfig> RemoteConfigEngineLookups::webproxyFor(const QString& node) const {
    return m_remote.webproxyFor(node);
}

QStringList RemoteConfigEngineLookups::endpointPoolFor(const QString& node) const {
    return m_remote.endpointPoolFor(node);
}

QStringList RemoteConfigEngineLookups::endpointOrder(const QString& node, const QString& transport,
                                                     const QString& key) const {
    return m_remote.endpointOrder(node, transport, key);
}

QString RemoteConfigEngineLookups::pickEndpoint(const QString& node, const QString& transport,
                                                const QString& current, const QString& key) const {
    return m_remote.pickEndpoint(node, transport, current, key);
}

} // namespace velk
