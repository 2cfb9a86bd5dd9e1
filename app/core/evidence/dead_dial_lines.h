#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringView>
#include <optional>

namespace velk {

// One dial error of the engine: "dial (tcp|udp) <IPv4>:<port>: <cause>", matched without
// regard to case, the cause being one of "i/o timeout", "connection refused", "no route to
// host" and "network is unreachable". The views point into the text that was searched.
struct DeadDialMatch {
    QStringView protocol;
    QStringView address;
    QStringView port;
    QStringView cause;
    qsizetype end = 0; // just past the cause
};

// The dial error that begins at `at`, if one does.
std::optional<DeadDialMatch> deadDialMatchAt(QStringView text, qsizetype at);

// The first dial error at or after `from`. A hand-written matcher rather than a regular
// expression: the engine's ring is read often and can be large.
std::optional<DeadDialMatch> nextDeadDialMatch(QStringView text, qsizetype from = 0);

// Calls `visit` for every dial error of `text`, in text order, matches not overlapping.
template <typename Visit>
void forEachDeadDialMatch(QStringView text, Visit&& visit) {
    qsizetype from = 0;
    while (const std::optional<DeadDialMatch> match = nextDeadDialMatch(text, from)) {
        visit(*match);
        from = match->end;
    }
}

// Address -> the lower-cased protocols of all its dial errors in `text`, for the addresses
// in `addresses` only.
QMap<QString, QSet<QString>> parseEngineDeadEntryIpProtocols(QStringView text,
                                                             const QSet<QString>& addresses);
// Address -> the lower-cased cause of its first dial error in `text`, for the addresses in
// `addresses` only.
QMap<QString, QString> parseEngineDeadEntryIpReasons(QStringView text,
                                                     const QSet<QString>& addresses);

// Length ":" hash of a text; equal texts have equal fingerprints within the process.
QString textFingerprint(QStringView text);

} // namespace velk
