#pragma once

#include <nlohmann/json.hpp>

namespace velk {

// The engine's tun interface.
class TunnelConfig {
public:
    static constexpr int kDefaultMtu = 1280;
    static constexpr int kMinMtu = 576;
    static constexpr int kMaxMtu = 9000;

    // The remote "tunnel_mtu", clamped to 576..9000.
    explicit TunnelConfig(int mtu = kDefaultMtu);

    int mtu() const { return m_mtu; }
    nlohmann::ordered_json toSingBoxInbound() const;

private:
    int m_mtu;
};

} // namespace velk
