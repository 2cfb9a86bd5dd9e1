/*
 * Bounds an MTU once, in the constructor, and writes it into the tun inbound object of the
 * sing-box configuration, where every other setting is a constant.
 */
#include "core/engine/tunnel_config.h"

#include <algorithm>

namespace velk {

TunnelConfig::TunnelConfig(int mtu)
    : m_mtu(std::clamp(mtu, kMinMtu, kMaxMtu)) {}

nlohmann::ordered_json TunnelConfig::toSingBoxInbound() const {
    // ordered_json writes keys in insertion order, so these lines fix the layout of the output.
    nlohmann::ordered_json inbound = nlohmann::ordered_json::object();
    inbound["type"] = "tun";
    inbound["tag"] = "tun-in";
    inbound["address"] = nlohmann::ordered_json::array({"172.19.0.1/30"});
    inbound["mtu"] = m_mtu;
    inbound["auto_route"] = true;
    inbound["strict_route"] = true;
    inbound["stack"] = "gvisor";
    return inbound;
}

} // namespace velk
