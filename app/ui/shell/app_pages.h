#pragma once

#include "ui/shell/root_shell.h"

namespace velk {
class ConnectLog;
class TunnelChannel;
} // namespace velk

namespace velk::ui {

// The shell's four pages: the home screen, the server list, and the placeholders of the
// tabs whose screens come later.
PageFactory appPages(ConnectLog& log, TunnelChannel& channel);

} // namespace velk::ui
