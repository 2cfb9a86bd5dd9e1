#include "core/control/connection_state.h"

namespace velk::connection {

VpnState shownState(const State& state) {
    return std::visit([](const auto& phase) { return phase.shown; }, state);
}

VpnState& shownState(State& state) {
    return std::visit([](auto& phase) -> VpnState& { return phase.shown; }, state);
}

const char* phaseName(const State& state) {
    static const char* const names[] = {"idle",         "dropped",  "dialling", "connected",
                                        "reconnecting", "dead end", "stopping"};
    return names[state.index()];
}

} // namespace velk::connection
