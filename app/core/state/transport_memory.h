#pragma once

#include "core/async/scheduler.h"

#include <QMap>
#include <QString>
#include <optional>

namespace velk {

// One text of the stored dead transports: transport name and until joined by "|".
struct StoredTransportDeadline {
    QString transport;
    Millis until = 0;

    QString toText() const;
    // Nothing unless a name stands before the first "|" and an integer after it; whether the
    // time is still ahead is the reader's question.
    static std::optional<StoredTransportDeadline> fromText(const QString& text);

    bool operator==(const StoredTransportDeadline&) const = default;
};

// Which transports carried and which failed here, and where the traffic last left; the
// lead of the next dial. One object in AppContext; it survives restarts through the
// preferences store.
class TransportMemory {
public:
    // Per dial: the last-good detection is scheduled at most once (its timer belongs to the
    // operation that arms it).
    struct Dial {
        bool lastGoodDetectionScheduled = false;

        bool operator==(const Dial&) const = default;
    };
    Dial current;

    // A transport that failed here is skipped until then; cleared by a tap connect and a
    // network change.
    QMap<QString, Millis> transportDeadUntil;
    // The transport that last carried a verified payload ("" when none) and when.
    QString lastGoodTransport;
    std::optional<Millis> lastGoodTransportAt;
    // Server and entry address that the device's traffic last left through.
    std::optional<QString> lastGoodNode;
    std::optional<QString> lastGoodIp;

    void beginDial() { current = {}; }
};

} // namespace velk
