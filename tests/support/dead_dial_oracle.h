#pragma once

// The rules of the engine-line matcher (core/evidence/dead_dial_lines.h) as one regular
// expression: the oracle the hand-written matcher must agree with. A dial error fills groups
// 1-4, a reset that names the far end after the arrow groups 5-8.
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace velk::test_support {

inline const QRegularExpression& deadDialOracle() {
    static const QRegularExpression re(
        QStringLiteral(
            "dial (tcp|udp) ([0-9]{1,3}(?:\\.[0-9]{1,3}){3}):([0-9]+): "
            "(i/o timeout|connection refused|no route to host|network is unreachable"
            "|connect(?:ex)?: (?:connection refused|connection timed out|no route to host"
            "|network is unreachable"
            "|no connection could be made because the target machine actively refused it"
            "|a connection attempt failed because the connected party did not properly respond "
            "after a period of time"
            "|a socket operation was attempted to an unreachable (?:host|network))"
            "|connectex: [^\\r\\n]+)"
            "|(?:read|write) (tcp) [0-9a-f.:\\[\\]]+->([0-9]{1,3}(?:\\.[0-9]{1,3}){3}):([0-9]+): "
            "((?:read|write|wsarecv|wsasend): (?:connection reset by peer"
            "|an existing connection was forcibly closed by the remote host))"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// "protocol address port cause" of every match of the oracle, as written, in text order.
inline QStringList deadDialOracleMatches(const QString& text) {
    QStringList out;
    auto it = deadDialOracle().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const int g = m.hasCaptured(1) ? 1 : 5;
        out << m.captured(g) + u' ' + m.captured(g + 1) + u' ' + m.captured(g + 2) + u' ' +
                   m.captured(g + 3);
    }
    return out;
}

} // namespace velk::test_support
