/*
 * Reads or sets the shown state of whichever phase the variant holds, without callers naming the
 * phase.
 */
#include "core/control/connection_state.h"

namespace velk::connection {

VpnState shownState(const State& state) {
    return std::visit([](const auto& phase) { return phase.shown; }, state);
}

VpnState& shownState(State& state) {
    return std::visit([](auto& phase) -> VpnState& { return phase.shown; }, state);
}

} // namespace velk::connection
