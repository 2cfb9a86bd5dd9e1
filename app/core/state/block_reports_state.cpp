/*
 * Restores the queued reports and the network stamps from the preferences store and turns the
 * stamps back into texts; writing them to the store is left to the caller.
 */
#include "core/state/block_reports_state.h"

#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"

namespace velk {

QString StoredIpReportNet::toText() const {
    return address + QLatin1Char('|') + net;
}

std::optional<StoredIpReportNet> StoredIpReportNet::fromText(const QString& text) {
    // "a|b|net" splits into "a|b" and "net"; "a|" gives an empty network, while "|net" is refused.
    const qsizetype at = text.lastIndexOf(QLatin1Char('|'));
    if (at <= 0)
        return std::nullopt;
    return StoredIpReportNet{text.left(at), text.mid(at + 1)};
}

void BlockReportsState::restore(const PreferencesStore* preferences) {
    // Cleared before the null check, so that without a store nothing of the old state remains.
    pendingBlockReports.clear();
    ipReportNet.clear();
    if (!preferences)
        return;
    pendingBlockReports =
        preferences->getStringList(prefkeys::kPendingBlockReports).value_or(QStringList());
    restoreIpReportNet(preferences->getStringList(prefkeys::kIpReportNet).value_or(QStringList()));
}

void BlockReportsState::restoreIpReportNet(const QStringList& stored) {
    ipReportNet.clear();
    // An unreadable text is skipped alone; a repeated address keeps its last network.
    for (const QString& text : stored)
        if (const std::optional<StoredIpReportNet> stamp = StoredIpReportNet::fromText(text))
            ipReportNet.insert(stamp->address, stamp->net);
}

QStringList BlockReportsState::ipReportNetToStored() const {
    QStringList stored;
    for (auto it = ipReportNet.begin(); it != ipReportNet.end(); ++it)
        stored.append(StoredIpReportNet{it.key(), it.value()}.toText());
    return stored;
}

} // namespace velk
