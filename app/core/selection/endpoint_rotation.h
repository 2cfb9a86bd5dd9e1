#pragma once

#include <QString>
#include <QStringList>

namespace velk {

class RandomSource;
struct EndpointRotatorState;

// Round robin per key over sorted candidates, from a random start for a new key, so equal
// choices are spread over dials and over devices.
class EndpointRotator {
public:
    enum class RotationStrategy { roundRobin };

    EndpointRotator(EndpointRotatorState& state, RandomSource& random)
        : m_state(state)
        , m_random(random) {}

    // "" without candidates; a single candidate is answered without touching the counters.
    QString pick(const QString& key, const QStringList& candidates, bool preserveOrder = false);

    RotationStrategy strategy() const { return RotationStrategy::roundRobin; }

private:
    EndpointRotatorState& m_state;
    RandomSource& m_random;
};

} // namespace velk
