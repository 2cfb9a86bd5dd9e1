#include "core/state/block_reports_state.h"

#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"

namespace velk {

void BlockReportsState::restore(const PreferencesStore* preferences) {
    _pendingBlockReports.clear();
    _ipReportNet.clear();
    if (!preferences)
        return;
    _pendingBlockReports =
        preferences->getStringList(prefkeys::kPendingBlockReports).value_or(QStringList());
    _restoreIpReportNet(preferences->getStringList(prefkeys::kIpReportNet).value_or(QStringList()));
}

void BlockReportsState::_restoreIpReportNet(const QStringList& stored) {
    _ipReportNet.clear();
    for (const QString& text : stored) {
        // address + "|" + network key, split at the last separator; nothing before it
        // means no address.
        const qsizetype at = text.lastIndexOf(QLatin1Char('|'));
        if (at <= 0)
            continue;
        _ipReportNet.insert(text.left(at), text.mid(at + 1));
    }
}

} // namespace velk
