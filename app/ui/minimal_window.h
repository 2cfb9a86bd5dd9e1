#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace velk {

class ConnectLog;
class TunnelChannel;
class VpnController;

// The one window until the screens arrive: what the controller shows, its toggle and the
// connect-log export.
class MinimalWindow final : public QWidget {
    Q_OBJECT

public:
    MinimalWindow(VpnController& vpn, ConnectLog& log, TunnelChannel& channel,
                  QWidget* parent = nullptr);

private:
    void refresh();
    void exportLog();

    VpnController& m_vpn;
    ConnectLog& m_log;
    TunnelChannel& m_channel;
    QLabel* m_state;
    QLabel* m_server;
    QLabel* m_traffic;
    QLabel* m_error;
    QLabel* m_exported;
    QPushButton* m_toggle;
};

} // namespace velk
