#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/model/server_model.h"
#include "core/tunnel/vpn_state.h"
#include "ui/screen_context.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QWidget>
#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace velk::ui {

class NodeTile;

// The server list tab: automatic choice first, then one row per entry of the server list
// with its latency. Latency is measured here with TCP connects while the tunnel is down
// (through the tunnel it would measure the tunnel); the controller decides which row is
// chosen, and the screen rebuilds whenever it notifies.
class NodesScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr Millis kConnectLimit = 4000;
    // A connect this fast is a local proxy answering, not the path to the node.
    static constexpr Millis kImplausibleMs = 4;

    explicit NodesScreen(const ScreenContext& context, QWidget* parent = nullptr);
    ~NodesScreen() override;

    // One pass over the list in order, while the tunnel stays down; each figure above
    // kImplausibleMs replaces the configured one. Passes may overlap; the later value wins.
    QCoro::Task<void> measureAll();
    // Two connects to port 443 one after the other; the faster success, none when both fail.
    QCoro::Task<std::optional<Millis>> tcpPing(QString address);

    // The addresses a node is measured at: its entry addresses, a group's first member's,
    // or the built-in ones.
    QStringList measureAddressesFor(const QString& nodeId) const;
    // The measured figure of a node, when a pass produced one.
    std::optional<Millis> measuredPing(const QString& nodeId) const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void syncTiles(const QList<ServerNode>& list);
    QString rowText(const ServerNode& node) const;
    void redrawRow(const QString& nodeId);

    ScreenContext m_ctx;
    QLabel* m_title;
    QScrollArea* m_scroll;
    QVBoxLayout* m_rows;
    NodeTile* m_auto;
    QList<ServerNode> m_shown;
    QList<NodeTile*> m_tiles;
    QHash<QString, Millis> m_measured;
    VpnState m_lastState;
    Timer m_firstFrame;

    // Last, so it is destroyed first: a pass waiting on a connect must not touch the screen.
    Liveness m_liveness;
};

} // namespace velk::ui
