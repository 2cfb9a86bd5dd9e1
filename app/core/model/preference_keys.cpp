/*
 * Lists the preference keys as one constant table that pairs each key with its value type and the
 * area that owns it. Nothing is read from or written to storage here; callers walk the table to
 * check the keys as a set.
 */
#include "core/model/preference_keys.h"

#include <array>

namespace velk::prefkeys {

std::span<const KeyInfo> allKeys() {
    using T = ValueType;
    // The size is written out, so a new row needs a new count. Too small a count fails to compile,
    // but too large a one compiles and leaves rows with an empty key and a null owner at the end.
    // A constant added to the header does not appear here by itself.
    static constexpr std::array<KeyInfo, 34> keys{{
        {kProtocol, T::String, "settings"},
        {kAdBlock, T::Bool, "settings"},
        {kCustomDns, T::String, "settings"},
        {kKillSwitch, T::Bool, "settings"},
        {kReconnectOnDrop, T::Bool, "settings"},
        {kAutoConnect, T::Bool, "settings"},
        {kConnectIntent, T::Bool, "settings"},
        {kLocaleOverride, T::String, "settings"},
        {kExcludedDomains, T::StringList, "settings"},
        {kSplitTunnelInitialized, T::Bool, "settings"},
        {kSplitTunnelFillAll, T::Bool, "settings"},
        {kSplitTunnelEnabled, T::Bool, "settings"},
        {kSplitTunnelExcludedApps, T::StringList, "settings"},
        {kRemoteConfigCache, T::String, "remote config"},
        {kRemoteConfigCacheAt, T::Int, "remote config"},
        {kRemoteConfigPlacedCc, T::String, "remote config"},
        {kEntrySeen, T::String, "entry trust"},
        {kDeviceId, T::String, "user api"},
        {kDeviceUuid, T::String, "device session"},
        {kDeviceUuidAt, T::Int, "device session"},
        {kDeviceUuidConfirmed, T::Bool, "device session"},
        {kDeviceUuidReady, T::StringList, "device session"},
        {kLastGoodNode, T::String, "endpoint penalties"},
        {kLastGoodIp, T::String, "endpoint penalties"},
        {kLastGoodTransport, T::String, "endpoint penalties"},
        {kLastGoodTransportAt, T::Int, "endpoint penalties"},
        {kBadTransports, T::StringList, "endpoint penalties"},
        {kEndpointBench, T::StringList, "endpoint penalties"},
        {kPortTierReserved, T::Bool, "port tier"},
        {kPortTierProvenCredential, T::String, "port tier"},
        {kPendingBlockReports, T::StringList, "block reports"},
        {kIpReportNet, T::StringList, "block reports"},
        {kClashSecret, T::String, "tunnel bridge"},
        {kPingCustomTargets, T::StringList, "ping tool"},
    }};
    // The span only points at the table and does not own it; static storage is what keeps it valid
    // after the return.
    return keys;
}

} // namespace velk::prefkeys
