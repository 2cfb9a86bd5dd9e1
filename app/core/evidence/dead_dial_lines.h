#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringView>
#include <optional>

namespace velk {

// What a failed dial or a reset says about the address it names.
enum class DialCause {
    Timeout,        // the engine's own dial time-out
    Refused,        // the address answered with a reset to the connection attempt
    OsTimeout,      // the system gave up waiting for the address
    Reset,          // an established connection to the address was reset by the far end
    NoRoute,        // this device has no route to the host
    NetUnreachable, // this device has no route to the network
    Unreadable,     // a Windows message this client cannot read (another language)
};

// Whether the cause points at the address rather than at this device's own network.
bool blamesTheAddress(DialCause cause);

// One line of the engine's that names an entry address it could not reach, matched without
// regard to case. Two shapes:
//   "dial (tcp|udp) <IPv4>:<port>: <cause>", the cause being "i/o timeout", a bare
//     "connection refused" / "no route to host" / "network is unreachable", or one of those
//     or "connection timed out" after "connect: " (the Linux call) or "connectex: " (the
//     Windows one, whose English texts are known; any other text after "connectex: " is
//     Unreadable and runs to the end of the line);
//   "(read|write) tcp <local>-><IPv4>:<port>: (read|write|wsarecv|wsasend): " followed by
//     "connection reset by peer" or "An existing connection was forcibly closed by the
//     remote host": only the address after the arrow is the far end.
// The views point into the text that was searched.
struct DeadDialMatch {
    QStringView protocol;
    QStringView address;
    QStringView port;
    QStringView cause; // as written, from after "<port>: "
    DialCause kind = DialCause::Timeout;
    qsizetype begin = 0; // of "dial", "read" or "write"
    qsizetype end = 0;   // just past the cause
};

// The lower-case name of a cause ("i/o timeout", "connection refused", "connection timed
// out", "connection reset by peer", "no route to host", "network is unreachable"); for an
// Unreadable one the system's text as written.
QString causeName(const DeadDialMatch& match);

// The match whose protocol ends at `anchor`: the "p" of "tcp " or "udp ", the place that
// kDialPair finds.
std::optional<DeadDialMatch> deadDialMatchAround(QStringView text, qsizetype anchor);

// The first match that begins at or after `from`. A hand-written matcher rather than a
// regular expression: the engine's ring is read often and can be large.
std::optional<DeadDialMatch> nextDeadDialMatch(QStringView text, qsizetype from = 0);

// Calls `visit` for every match of `text`, in text order, matches not overlapping.
template <typename Visit>
void forEachDeadDialMatch(QStringView text, Visit&& visit) {
    qsizetype from = 0;
    while (const std::optional<DeadDialMatch> match = nextDeadDialMatch(text, from)) {
        visit(*match);
        from = match->end;
    }
}

// Address -> the lower-cased protocols of all its matches in `text`, for the addresses in
// `addresses` only.
QMap<QString, QSet<QString>> parseEngineDeadEntryIpProtocols(QStringView text,
                                                             const QSet<QString>& addresses);
// Address -> causeName of its first match in `text`, for the addresses in `addresses` only.
QMap<QString, QString> parseEngineDeadEntryIpReasons(QStringView text,
                                                     const QSet<QString>& addresses);

// Length ":" hash of a text; equal texts have equal fingerprints within the process.
QString textFingerprint(QStringView text);

} // namespace velk
