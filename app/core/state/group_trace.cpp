/*
 * Reduces counts per name to a set of present names, replacing the earlier set whole.
 */
#include "core/state/group_trace.h"

namespace velk {

void GroupTrace::record(const QMap<QString, int>& counts) {
    QSet<QString> members;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it.value() > 0)
            members.insert(it.key());
    m_members = std::move(members);
}

} // namespace velk
