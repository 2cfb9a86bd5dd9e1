/*
 * Decides what the home screen shows for a given controller state, as catalogue keys and yes/no
 * answers. readHomeInputs() copies the values, and the other functions depend on nothing but their
 * argument.
 */
#include "ui/home/home_view.h"

#include "core/control/vpn_controller.h"

namespace velk::ui {

HomeInputs readHomeInputs(const VpnController& vpn) {
    return {
        .state = vpn.state(),
        .failingOver = vpn.failingOver(),
        .reconnecting = vpn.reconnecting(),
        .silentInFlight = vpn.silentInFlight(),
        .deadEnd = vpn.deadEnd(),
        .lastError = vpn.lastError(),
    };
}

const char* statusKey(const HomeInputs& in) {
    // A dead end with the tunnel left up (kill switch) is still a failure to the user.
    if (in.deadEnd && in.state == VpnState::connected)
        return "errConnectionFailed";
    // Must come before the plain reconnecting rule, which would hide it. Failing over alone is not
    // enough: when connected with nothing under way, the line still says connected.
    if (in.failingOver &&
        (in.state == VpnState::connecting || in.silentInFlight || in.reconnecting))
        return "statusBypassingBlock";
    if (in.reconnecting)
        return "statusConnecting";
    switch (in.state) {
    case VpnState::connected:
        return "statusConnected";
    case VpnState::connecting:
        return "statusConnecting";
    case VpnState::disconnected:
        break;
    }
    return "statusDisconnected";
}

const char* connectButtonKey(VpnState state) {
    switch (state) {
    case VpnState::connected:
        return "btnDisconnect";
    case VpnState::connecting:
        return "btnStop";
    case VpnState::disconnected:
        break;
    }
    return "btnConnect";
}

bool connectButtonBusy(VpnState state) {
    return state != VpnState::disconnected;
}

bool pressStartsConfigFetch(VpnState state) {
    return state == VpnState::disconnected;
}

const char* errorKey(const HomeInputs& in) {
    // An old lastError stays hidden while a new attempt runs; it shows when disconnected or at a
    // dead end.
    if (!in.deadEnd && in.state != VpnState::disconnected)
        return nullptr;
    if (!in.lastError || in.lastError->isEmpty())
        return nullptr;
    if (*in.lastError == QLatin1String(VpnController::kReinstallRequired))
        return "errReinstallRequired";
    // Any other error text is reduced to this general message.
    return "errConnectionFailed";
}

bool trafficCardVisible(const HomeInputs& in) {
    // A dead end hides the card even when connected, matching the failure statusKey() reports.
    return in.state == VpnState::connected && !in.deadEnd;
}

} // namespace velk::ui
