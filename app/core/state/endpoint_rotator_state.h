#pragma once

#include <QMap>
#include <QString>

namespace velk {

// The entry rotator's memory: the next index per rotation key. Empty at start and never
// persisted; a key without a counter starts at a random index of the seeded source.
struct EndpointRotatorState {
    QMap<QString, int> counters;
};

} // namespace velk
