#pragma once

#include <QLatin1String>
#include <span>

// Every preference key of the app, in one place, so that modules persisting their own
// state share one namespace and no key literal is scattered. Versioned keys end in "_v1".
namespace velk::prefkeys {

// User settings (SettingsStore).
inline constexpr QLatin1String kProtocol{"protocol"};
inline constexpr QLatin1String kAdBlock{"ad_block"};
inline constexpr QLatin1String kCustomDns{"custom_dns"};
inline constexpr QLatin1String kKillSwitch{"kill_switch"};
inline constexpr QLatin1String kReconnectOnDrop{"reconnect_on_drop_v1"};
inline constexpr QLatin1String kAutoConnect{"auto_connect_on_launch"};
inline constexpr QLatin1String kConnectIntent{"connect_intent_v1"};
inline constexpr QLatin1String kLocaleOverride{"locale_override"};
inline constexpr QLatin1String kExcludedDomains{"split_tunnel_excluded_domains"};
inline constexpr QLatin1String kSplitTunnelInitialized{"split_tunnel_initialized_v1"};
inline constexpr QLatin1String kSplitTunnelFillAll{"split_tunnel_fill_all_v1"};
// Written for the mobile clients' per-app bypass; this client never reads them.
inline constexpr QLatin1String kSplitTunnelEnabled{"split_tunnel_enabled"};
inline constexpr QLatin1String kSplitTunnelExcludedApps{"split_tunnel_excluded"};

// Remote configuration cache.
inline constexpr QLatin1String kRemoteConfigCache{"remote_config_cache_v1"};
inline constexpr QLatin1String kRemoteConfigCacheAt{"remote_config_cache_at_v1"};
inline constexpr QLatin1String kRemoteConfigPlacedCc{"remote_config_placed_cc_v1"};
// Entry-address trust.
inline constexpr QLatin1String kEntrySeen{"vpn_entry_seen_v1"};
// Device identity and session.
inline constexpr QLatin1String kDeviceId{"device_id"};
inline constexpr QLatin1String kDeviceUuid{"vpn_device_uuid"};
inline constexpr QLatin1String kDeviceUuidAt{"vpn_device_uuid_at"};
inline constexpr QLatin1String kDeviceUuidConfirmed{"vpn_device_uuid_confirmed"};
inline constexpr QLatin1String kDeviceUuidReady{"vpn_device_uuid_ready"};
// Endpoint penalties, bench and transport memory.
inline constexpr QLatin1String kLastGoodNode{"vpn_last_good_node"};
inline constexpr QLatin1String kLastGoodIp{"vpn_last_good_ip"};
inline constexpr QLatin1String kLastGoodTransport{"vpn_last_good_transport"};
inline constexpr QLatin1String kLastGoodTransportAt{"vpn_last_good_transport_at"};
inline constexpr QLatin1String kBadTransports{"vpn_bad_transports"};
inline constexpr QLatin1String kEndpointBench{"vpn_endpoint_bench"};
// Port tier: the last dialled tier (true for the reserved tier) and the proven credential.
inline constexpr QLatin1String kPortTierReserved{"vpn_port_tier_reserved_v1"};
inline constexpr QLatin1String kPortTierProvenCredential{"vpn_port_tier_proven_credential_v1"};
// Block reports.
inline constexpr QLatin1String kPendingBlockReports{"vpn_pending_block_reports"};
inline constexpr QLatin1String kIpReportNet{"vpn_ip_report_net"};
// Engine control API secret (stored protected).
inline constexpr QLatin1String kClashSecret{"win_clash_secret"};
// Ping tool.
inline constexpr QLatin1String kPingCustomTargets{"ping_custom_targets"};

enum class ValueType { String, Int, Bool, StringList };

struct KeyInfo {
    QLatin1String key;
    ValueType type;
    const char* owner;
};

// The whole registry, for checks that keys stay unique and well formed.
std::span<const KeyInfo> allKeys();

} // namespace velk::prefkeys
