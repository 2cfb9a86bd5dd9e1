/*
 * Feeds the probe from two sources: values that a refresh of the remote configuration service can
 * change, and targets fixed by the deployment. No values are cached here, so settings and the
 * refresh note are read from the service at each call.
 */
#include "core/evidence/probe_config.h"

#include "core/remote_config/remote_config.h"

namespace velk {

RemoteProbeConfig::RemoteProbeConfig(RemoteConfigService& config, Deployment deployment)
    : m_config(config)
    , m_deployment(std::move(deployment)) {}

ProbeSettings RemoteProbeConfig::settings() const {
    const RemoteConfigValues& v = m_config.values();
    ProbeSettings s;
    s.healthProbeUrl = v.healthProbeUrl;
    s.connectivityCheckUrl = m_deployment.connectivityCheckUrl();
    s.deadTunnelFailoverWin = v.deadTunnelFailoverWin;
    // The field is optional, but this adapter always fills it, so a configured 0 reaches the probe
    // as 0 and not as absent.
    s.premiumDownMbps = double(v.premiumDownMbps);
    s.payloadHost = m_config.payloadProbeHost();
    s.pinnedPayloadAddresses = m_config.cdnProbeAddresses();
    return s;
}

QCoro::Task<bool> RemoteProbeConfig::refresh(Millis budget) {
    // The service lives as long as the app; nothing of this adapter is touched afterwards.
    return m_config.fetch(budget);
}

ConfigRefreshNote RemoteProbeConfig::refreshNote() const {
    return {m_config.fetchSource(), m_config.placedCountry(), m_config.transportChain(),
            m_config.egressIp()};
}

QList<UdpTunnelProbe::Server> stunServersOf(const Deployment& deployment) {
    QList<UdpTunnelProbe::Server> out;
    for (const Deployment::Endpoint& e : deployment.stunServers())
        out.append({e.host, e.port});
    return out;
}

} // namespace velk
