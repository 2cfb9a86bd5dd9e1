#pragma once

#include "base/result.h"
#include "channel/method_codec.h"
#include "channel/tunnel_protocol.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace velk {

// Why a channel call has no success value.
struct ChannelError {
    enum class Kind {
        ErrorReply,     // the plugin answered with an error code (and maybe a message)
        NotImplemented, // the plugin does not know the method (empty reply)
        PluginMissing,  // no plugin is loaded: its library is missing or would not load
        NoHandler,      // the plugin registered no handler for the channel
        NoReply,        // the handler returned without replying, or the host went away
        Malformed,      // the reply could not be decoded
    };

    Kind kind = Kind::NoReply;
    QString code;                   // ErrorReply: the reply's code
    std::optional<QString> message; // ErrorReply: the reply's message, when it has one
    QString detail;                 // the other kinds: what went wrong, for the developer

    bool isErrorReply() const { return kind == Kind::ErrorReply; }
    // The reply's message, else the description of the failure.
    QString text() const;

    static ChannelError errorReply(QString code, std::optional<QString> message = std::nullopt);
    static ChannelError of(Kind kind, QString detail = QString());
};

using ChannelReply = Result<channel::Value, ChannelError>;

// A plugin's encoded reply envelope as the bridge sees it: the result, the plugin's error,
// "not implemented", or a malformed reply.
ChannelReply decodeChannelReply(const channel::Bytes& bytes);

// The method channel "com.velk.vpn/tunnel" as the bridge sees it: one asynchronous call,
// one reply, resumed on the UI thread. The plugin runs the calls one at a time in the
// order they were made.
class TunnelChannel {
public:
    static constexpr const char* kChannelName = tunnel_protocol::kChannelName;

    virtual ~TunnelChannel() = default;
    virtual QCoro::Task<ChannelReply> invoke(QString method, channel::Value arguments = {}) = 0;
};

} // namespace velk
