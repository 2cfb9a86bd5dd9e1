#pragma once

#include <QCoro/QCoroTask>
#include <functional>

namespace velk {
class VpnController;
}

namespace velk::ui {

// What the shell does once after its first frame: restore the user's connect intent; then,
// with auto-connect on, refresh the status and connect only when the tunnel is still down
// (a tunnel the service kept running from an earlier run is not dialled again).
// `autoConnect` is read after the intent was restored. Stops when the controller is gone.
QCoro::Task<void> shellStart(VpnController& vpn, std::function<bool()> autoConnect);

} // namespace velk::ui
