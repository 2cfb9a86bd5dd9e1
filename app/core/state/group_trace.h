#pragma once

#include <QMap>
#include <QSet>
#include <QString>

namespace velk {

// The transport families that the current engine document really contains. The document
// builder records them on every build; the evidence side reads them to judge whether a
// failure that hit only TCP members may be held against an entry address.
class GroupTrace {
public:
    // Keeps the names whose count is above zero; replaces what was recorded before.
    void record(const QMap<QString, int>& counts);
    const QSet<QString>& members() const { return m_members; }

private:
    QSet<QString> m_members;
};

} // namespace velk
