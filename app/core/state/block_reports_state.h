#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

class PreferencesStore;

// One text of the stored network stamps: address + "|" + network key.
struct StoredIpReportNet {
    QString address;
    QString net;

    QString toText() const;
    // Split at the last separator; nothing when there is none or nothing before it.
    static std::optional<StoredIpReportNet> fromText(const QString& text);

    bool operator==(const StoredIpReportNet&) const = default;
};

// The block-report queue: reports learned on a hostile network, kept (and persisted)
// until they can be sent through a working tunnel. One object in AppContext; queueing and
// flushing work on it.
class BlockReportsState {
public:
    // Oldest first; each entry is kind + "|" + payload.
    QStringList pendingBlockReports;
    // Dead entry address -> the network key it was seen dead on ("" until stamped, "-"
    // for a network without a name).
    QMap<QString, QString> ipReportNet;
    bool flushing = false;
    // The "held" line is written once per process.
    bool heldLogged = false;

    // Replaces the queue and the network stamps with what was stored at the last run.
    // Missing or unreadable values restore as empty.
    void restore(const PreferencesStore* preferences);
    // Replaces the network stamps with the readable ones of `stored`.
    void restoreIpReportNet(const QStringList& stored);
    // The network stamps in their stored form.
    QStringList ipReportNetToStored() const;
};

} // namespace velk
