#pragma once

#include <QString>

namespace velk {

// Why an exchange failed. Callers tell time-outs, lookups and TLS apart (probe reasons name
// the stage), so the kinds follow the phases of one exchange.
struct NetError {
    enum class Kind {
        InvalidRequest,   // not http(s), no host, a header with a line break
        Refused,          // test mode: the destination is not loopback after mapping
        NameLookupFailed, // the host name did not resolve
        ConnectFailed,    // TCP connect failed (refused, unreachable, reset)
        ConnectTimeout,   // TCP connect and TLS handshake did not finish in time
        TlsFailed,        // handshake or certificate check failed
        HeadTimeout,      // the response head did not arrive in time
        BodyTimeout,      // the body did not end before its deadline
        BodyTooLarge,     // the body went over the byte cap
        Protocol,         // malformed response, or the peer closed or reset mid-response
        Closed,           // closed by our side (close() or the exchange was destroyed)
    };

    Kind kind;
    QString message;

    bool isTimeout() const {
        return kind == Kind::ConnectTimeout || kind == Kind::HeadTimeout ||
               kind == Kind::BodyTimeout;
    }
    // "ConnectTimeout", "TlsFailed", ...: the kind as a word for log lines.
    static QString kindName(Kind kind);
    QString toString() const { return kindName(kind) + QStringLiteral(": ") + message; }
};

} // namespace velk
