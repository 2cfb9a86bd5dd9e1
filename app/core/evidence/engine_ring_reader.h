#pragma once

#include "core/evidence/dead_dial_lines.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringView>
#include <optional>

namespace velk {

// The newest dial-error lines the engine's ring holds for one entry address.
struct AddressDialLines {
    QString address;
    QList<QStringView> lines;            // at most the newest `perAddress`, in text order
    QString cause;                       // causeName of the oldest of them
    DialCause kind = DialCause::Timeout; // of the oldest of them
    QSet<QString> protocols;             // of all of them, lower case
};

// Whether some line, leading white space removed, begins with the plugin's answer
// "Error: Failed to retrieve logs": the text is then an error report, not a ring.
bool isEngineErrorReport(QStringView text);

// Walks the ring from its newest line back and collects, per address of `known`, its
// newest `perAddress` dial-error lines; stops as soon as every known address has them all.
// The result is in the order in which the walk first met each address; nothing when the
// text is an error report. The views point into `text`.
std::optional<QList<AddressDialLines>> readEngineRing(QStringView text, const QSet<QString>& known,
                                                      int perAddress = 32);

} // namespace velk
