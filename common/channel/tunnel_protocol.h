// The method channel between the client and the tunnel plugin, written once for both
// sides: the channel's name, its methods, their argument and reply keys, the plugin's error
// codes and the texts of the connection state. The messages themselves travel in the
// standard method codec (method_codec.h).
#pragma once

namespace velk::tunnel_protocol {

inline constexpr const char* kChannelName = "com.velk.vpn/tunnel";

namespace method {
inline constexpr const char* kStart = "start";   // args: serverAddress, config, killSwitch,
                                                 // clashSecret; reply: nothing
inline constexpr const char* kStop = "stop";     // reply: nothing
inline constexpr const char* kStatus = "status"; // reply: a state text
inline constexpr const char* kStats = "stats";   // args: clashSecret; reply: ok, rx, tx, dur
inline constexpr const char* kLogs = "logs";     // reply: the engine log's tail
} // namespace method

namespace arg {
inline constexpr const char* kServerAddress = "serverAddress";
inline constexpr const char* kConfig = "config";
inline constexpr const char* kKillSwitch = "killSwitch";
inline constexpr const char* kClashSecret = "clashSecret";
} // namespace arg

namespace stats {
inline constexpr const char* kOk = "ok"; // false: the counters could not be read
inline constexpr const char* kRx = "rx";
inline constexpr const char* kTx = "tx";
inline constexpr const char* kDur = "dur"; // seconds the service has been running
} // namespace stats

namespace state {
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kDisconnected = "disconnected";
} // namespace state

namespace error {
inline constexpr const char* kStartFailed = "start_failed";
inline constexpr const char* kServiceMissing = "service_missing";
inline constexpr const char* kConfigUnwritable = "config_unwritable";
inline constexpr const char* kStopping = "stopping"; // a previous tunnel is still stopping
inline constexpr const char* kStopFailed = "stop_failed";
} // namespace error

} // namespace velk::tunnel_protocol
