#include "ui/shell/shell_start.h"

#include "core/control/vpn_controller.h"

#include <QPointer>

namespace velk::ui {

QCoro::Task<void> shellStart(VpnController& controller, std::function<bool()> autoConnect) {
    // Checked after every wait: the frame may be closed while a step still runs.
    QPointer<VpnController> vpn(&controller);
    auto restore = vpn->restoreConnectIntent();
    co_await std::move(restore);
    if (!vpn || vpn->isDisposed() || !autoConnect || !autoConnect())
        co_return;
    auto sync = vpn->syncStatus();
    co_await std::move(sync);
    if (!vpn || vpn->isDisposed() || vpn->state() != VpnState::disconnected)
        co_return;
    auto dial = vpn->connectBySetting();
    co_await std::move(dial);
}

} // namespace velk::ui
