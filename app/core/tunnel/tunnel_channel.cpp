#include "core/tunnel/tunnel_channel.h"

namespace velk {

QString ChannelError::text() const {
    if (kind == Kind::ErrorReply)
        return message.value_or(code);
    return detail;
}

ChannelError ChannelError::errorReply(QString code, std::optional<QString> message) {
    ChannelError e;
    e.kind = Kind::ErrorReply;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}

ChannelError ChannelError::of(Kind kind, QString detail) {
    ChannelError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

} // namespace velk
