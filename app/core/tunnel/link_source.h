// Declared in the tunnel layer and implemented by endpoint selection, which sits above it, so
// that the bridge reaches selection without including a higher layer.
#pragma once

#include "core/engine/tunnel_options.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

// What the bridge asks endpoint selection while it stages a session.
class LinkSource {
public:
    virtual ~LinkSource() = default;
    // The one share link to dial for a server id ("auto", "grp:..." or a plain id);
    // std::nullopt when no link can be resolved (nothing is staged then).
    virtual QCoro::Task<std::optional<QString>> resolveLink(QString serverId) = 0;
    // Domain suffixes routed outside the tunnel; std::nullopt stands for a failure.
    virtual QCoro::Task<std::optional<QStringList>> resolveBypassDomains() = 0;
    // The dial's options; std::nullopt stands for a failure (the bridge uses the defaults).
    virtual QCoro::Task<std::optional<TunnelOptions>> resolveTunnelOptions() = 0;
    // Up to 10 failover share links for the server id; std::nullopt stands for a failure.
    virtual QCoro::Task<std::optional<QStringList>> resolveFailoverLinks(QString serverId) = 0;
};

} // namespace velk
