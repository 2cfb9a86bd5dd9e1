#pragma once

// A link source with fixed answers, standing in for endpoint selection.
#include "core/async/tasks.h"
#include "core/tunnel/link_source.h"

#include <QString>
#include <QStringList>

namespace velk::test {

// A Reality link to a loopback-free documentation address of node hk-1.
inline const QString kRealityShareLink =
    QStringLiteral("vless://5457d4fb-2cd9-4253-832d-66da274d425e@43.198.27.15:443?security=reality"
                   "&pbk=463rbFzfgi1M9ybIgAZIMjeKE28-KdyMClJwFWqdqKY&sid=7ca4c644a4646414"
                   "&sni=www.microsoft.com&fp=chrome&flow=xtls-rprx-vision&type=tcp#hk-1");

class FixedLinkSource final : public LinkSource {
    // g++ 12 moves from a member named in co_return; the answers must stay for the next call.
    template <typename T>
    static T copy(const T& value) {
        return value;
    }

public:
    std::optional<QString> link = kRealityShareLink;
    std::optional<QStringList> bypass = QStringList{QStringLiteral("example.ru")};
    std::optional<TunnelOptions> options = TunnelOptions();
    std::optional<QStringList> failover;

    // When set, the link is answered only after this many ms of the scheduler's time.
    Scheduler* linkDelayOn = nullptr;
    Millis linkDelay = 0;

    QStringList linksAskedFor;
    QStringList failoverAskedFor;

    QCoro::Task<std::optional<QString>> resolveLink(QString serverId) override {
        linksAskedFor << serverId;
        if (linkDelayOn != nullptr)
            co_await sleep(*linkDelayOn, linkDelay);
        co_return copy(link);
    }
    QCoro::Task<std::optional<QStringList>> resolveBypassDomains() override {
        co_return copy(bypass);
    }
    QCoro::Task<std::optional<TunnelOptions>> resolveTunnelOptions() override {
        co_return copy(options);
    }
    QCoro::Task<std::optional<QStringList>> resolveFailoverLinks(QString serverId) override {
        failoverAskedFor << serverId;
        co_return copy(failover);
    }
};

} // namespace velk::test
