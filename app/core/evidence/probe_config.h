#pragma once

#include "core/deployment/deployment.h"
#include "core/evidence/probe_ports.h"
#include "core/evidence/udp_tunnel_probe.h"

namespace velk {

class RemoteConfigService;

// The probe's view of the remote configuration, with the deployment's fixed targets.
class RemoteProbeConfig final : public ProbeConfig {
public:
    RemoteProbeConfig(RemoteConfigService& config, Deployment deployment);

    ProbeSettings settings() const override;
    QCoro::Task<bool> refresh(Millis budget) override;
    ConfigRefreshNote refreshNote() const override;

private:
    RemoteConfigService& m_config;
    Deployment m_deployment;
};

// The STUN servers of the deployment, in the order they are tried.
QList<UdpTunnelProbe::Server> stunServersOf(const Deployment& deployment);

} // namespace velk
