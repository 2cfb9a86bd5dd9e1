#pragma once

#include "core/tunnel/vpn_state.h"

#include <QString>
#include <optional>

namespace velk {
class VpnController;
}

namespace velk::ui {

// What the home screen reads from the controller, as plain values.
struct HomeInputs {
    VpnState state = VpnState::disconnected;
    bool failingOver = false;
    bool reconnecting = false;
    bool silentInFlight = false;
    bool deadEnd = false;
    std::optional<QString> lastError;
};
HomeInputs readHomeInputs(const VpnController& vpn);

// Catalogue keys of the status line, first matching rule.
const char* statusKey(const HomeInputs& in);
// Catalogue key of the connect button's label.
const char* connectButtonKey(VpnState state);
// The button is grey while a tunnel is up or coming up; the brand colour invites a connect.
bool connectButtonBusy(VpnState state);
// A press that will start a connect refreshes the configuration first.
bool pressStartsConfigFetch(VpnState state);
// Catalogue key of the error line, or null when the line is hidden.
const char* errorKey(const HomeInputs& in);
bool trafficCardVisible(const HomeInputs& in);

} // namespace velk::ui
