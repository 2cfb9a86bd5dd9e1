#pragma once

namespace velk {

class BenchState;
class ChainState;
class ConnectLog;
class DialRecord;
class EngineEvidence;
class RouteNotes;
class SelectionMemory;
class TransportMemory;

// What the app forgets when the device changes networks: what the previous network taught
// it about the chain, the benched endpoints and the engine's verdicts. The working
// transport is remembered across networks.
class NetworkChangeReaction {
public:
    struct Deps {
        ConnectLog& log;
        ChainState& chain;
        DialRecord& dialRecord;
        BenchState& bench;
        TransportMemory& transportMemory;
        EngineEvidence& engineEvidence;
        RouteNotes& routeNotes;
        SelectionMemory& selection;
    };

    explicit NetworkChangeReaction(Deps deps)
        : m_deps(deps) {}

    void onNetworkChanged();

private:
    Deps m_deps;
};

} // namespace velk
