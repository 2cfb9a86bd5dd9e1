#pragma once

#include <functional>

namespace velk {

// What the connection controller needs of the network monitor: one listener for its change
// events, and its end. The monitor itself (polling the machine's networks) sits below.
class NetworkChangeFeed {
public:
    virtual ~NetworkChangeFeed() = default;
    // Replaces the listener; an empty function removes it.
    virtual void setChangeListener(std::function<void()> listener) = 0;
    virtual void dispose() = 0;
};

} // namespace velk
