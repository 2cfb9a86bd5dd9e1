#pragma once

#include "core/engine/engine_config.h"
#include "core/engine/outbound_builders.h"

namespace velk {

class RemoteConfigService;

// The remote values of one document build, read from the configuration as it stands. The
// failover links and the UDP-first block are the bridge's to fill in.
EngineInputs engineInputsFrom(const RemoteConfigService& remoteConfig);

// The document builder's per-node questions, answered by the configuration service.
class RemoteConfigEngineLookups final : public EngineLookups {
public:
    explicit RemoteConfigEngineLookups(const RemoteConfigService& remoteConfig)
        : m_remote(remoteConfig) {}

    std::optional<QString> nodeForEntryIp(const QString& address) const override;
    std::optional<ShadowsocksConfig> shadowsocksFor(const QString& node) const override;
    std::optional<Hysteria2Config> hysteria2For(const QString& node) const override;
    std::optional<TuicConfig> tuicFor(const QString& node) const override;
    std::optional<XhttpConfig> xhttpFor(const QString& node) const override;
    std::optional<WebproxyConfig> webproxyFor(const QString& node) const override;
    QStringList endpointPoolFor(const QString& node) const override;
    QStringList endpointOrder(const QString& node, const QString& transport,
                              const QString& key) const override;
    QString pickEndpoint(const QString& node, const QString& transport, const QString& current,
                         const QString& key) const override;

private:
    const RemoteConfigService& m_remote;
};

} // namespace velk
