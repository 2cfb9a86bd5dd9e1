/*
 * Builds channel errors and turns a plugin's reply bytes into a value or one of those errors.
 * Error replies carry a code and perhaps a message, while the other kinds carry only a detail.
 */
#include "core/tunnel/tunnel_channel.h"

namespace velk {

QString ChannelError::text() const {
    // An error reply without a message shows its code, so the text still says something.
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

ChannelReply decodeChannelReply(const channel::Bytes& bytes) {
    using Kind = ChannelError::Kind;
    auto envelope = channel::decodeEnvelope(bytes);
    if (!envelope.ok())
        return fail(ChannelError::of(Kind::Malformed, QString::fromStdString(envelope.error())));
    switch (envelope->kind) {
    case channel::Envelope::Kind::Success:
        // The decoded value is moved out, as the envelope is a local that ends here.
        return std::move(envelope->result);
    case channel::Envelope::Kind::Error: {
        std::optional<QString> message;
        if (envelope->error.message)
            message = QString::fromStdString(*envelope->error.message);
        return fail(
            ChannelError::errorReply(QString::fromStdString(envelope->error.code), message));
    }
    case channel::Envelope::Kind::NotImplemented:
        break;
    }
    // Reached only by a NotImplemented envelope, since the other kinds have returned above.
    return fail(ChannelError::of(Kind::NotImplemented, QStringLiteral("not implemented")));
}

} // namespace velk
