/*
 * Turns a key's stored counter into an index into its candidates and stores the following one.
 */
#include "core/selection/endpoint_rotation.h"

#include "core/async/random.h"
#include "core/state/endpoint_rotator_state.h"

#include <algorithm>

namespace velk {

QString EndpointRotator::pick(const QString& key, const QStringList& candidates,
                              bool preserveOrder) {
    if (candidates.isEmpty())
        return {};
    if (candidates.size() == 1)
        return candidates.first();
    QStringList list = candidates;
    if (!preserveOrder)
        std::sort(list.begin(), list.end());
    const qsizetype size = list.size();
    const auto it = m_state.counters.constFind(key);
    const qint64 start = it != m_state.counters.cend()
                             ? *it
                             : static_cast<qint64>(m_random.nextBelow(std::uint64_t(size)));
    // Counters can come from a longer list, and the second modulo covers negative ones: with size
    // 3, both 5 and -1 give index 2.
    const qsizetype i = static_cast<qsizetype>(((start % size) + size) % size);
    m_state.counters.insert(key, static_cast<int>(i + 1));
    return list[i];
}

} // namespace velk
