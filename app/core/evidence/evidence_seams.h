#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace velk {

// The tunnel bridge's "logs" call: the engine's log tail, or nothing when it could not be
// read.
class EngineLogSource {
public:
    virtual ~EngineLogSource() = default;
    virtual QCoro::Task<std::optional<QString>> fetchTunnelLogs() = 0;
};

// The operations of endpoint selection that evidence triggers. Each starts its own work
// (the owner keeps it alive); none is awaited here.
class SelectionMemory {
public:
    virtual ~SelectionMemory() = default;
    // Writes the address bench as it now is.
    virtual void persistEndpointBench() = 0;
    // Called right after the address bench was cleared: counts the void and empties the
    // stored bench.
    virtual void endpointBenchVoided() = 0;
    // Writes the transport memory as it now is.
    virtual void persistTransportMemory() = 0;
};

// The key of the network the device is on ("" when it cannot be identified), as the
// endpoint bench stamps it.
class NetworkKeySource {
public:
    virtual ~NetworkKeySource() = default;
    virtual QCoro::Task<QString> benchNetworkKey() = 0;
};

} // namespace velk
