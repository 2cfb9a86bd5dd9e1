/*
 * Lists the selectable servers and fills in their latency as it is measured. Everything shown
 * passes through rebuild(), which runs on controller changes, on show and on a language change: it
 * reads the chosen node and the server list, lets syncTiles recreate rows if needed, then updates
 * the rows in place. m_tiles and m_shown run in parallel, so an index into one is valid for the
 * other once rebuild() is done. measureAll() is a coroutine that works through the list, stores
 * results in m_measured by node id and redraws only the row concerned.
 */
#include "ui/nodes/nodes_screen.h"

#include "core/control/vpn_controller.h"
#include "core/remote_config/remote_config.h"
#include "core/selection/best_server.h"
#include "l10n/app_localizations.h"
#include "l10n/city_names.h"
#include "ui/nodes/node_tile.h"

#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

namespace velk::ui {
namespace {

// Compares ids in order, so a moved entry counts as a change. Other fields are left out because
// rebuild() writes them into the existing tiles anyway.
bool sameRows(const QList<ServerNode>& a, const QList<ServerNode>& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id)
            return false;
    return true;
}

} // namespace

NodesScreen::NodesScreen(const ScreenContext& context, QWidget* parent)
    : QWidget(parent)
    , m_ctx(context)
    , m_title(new QLabel(this))
    , m_scroll(new QScrollArea(this))
    , m_rows(nullptr)
    , m_auto(nullptr)
    , m_lastState(context.vpn.state())
    , m_firstFrame(context.scheduler) {
    setObjectName(QStringLiteral("nodes_screen"));
    setLayoutDirection(l10n::layoutDirectionFor(m_ctx.language));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 0);
    layout->setSpacing(8);

    m_title->setObjectName(QStringLiteral("nodes_title"));
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(22);
    titleFont.setWeight(QFont::Bold);
    m_title->setFont(titleFont);
    layout->addWidget(m_title);

    auto* list = new QWidget;
    m_rows = new QVBoxLayout(list);
    m_rows->setContentsMargins(0, 0, 0, 16);
    m_rows->setSpacing(2);
    m_auto = new NodeTile(NodeTile::Leading::Lightning, list);
    m_auto->setObjectName(QStringLiteral("node_auto"));
    connect(m_auto, &NodeTile::clicked, this, [this] { m_ctx.vpn.selectAuto(); });
    m_rows->addWidget(m_auto);
    // The stretch stays the last item and pushes the rows to the top; syncTiles inserts in front
    // of it.
    m_rows->addStretch();

    m_scroll->setObjectName(QStringLiteral("nodes_list"));
    m_scroll->setWidget(list);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes no focus itself, so Tab goes straight to the rows.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_scroll, 1);

    connect(&m_ctx.vpn, &VpnController::stateChanged, this, &NodesScreen::rebuild);
    rebuild();
    // Measuring waits until the event loop has drawn the screen once.
    m_firstFrame.start(0, [this] { measureAll(); });
}

NodesScreen::~NodesScreen() = default;

void NodesScreen::showEvent(QShowEvent* event) {
    // The configuration may have brought other servers while the tab was hidden.
    rebuild();
    QWidget::showEvent(event);
}

void NodesScreen::changeEvent(QEvent* event) {
    // Qt sends this when a translator is installed or removed, and the texts are looked up again.
    if (event->type() == QEvent::LanguageChange)
        rebuild();
    QWidget::changeEvent(event);
}

void NodesScreen::rebuild() {
    m_title->setText(l10n::text("navNodes"));
    m_auto->setLabel(l10n::text("nodeAutoTile"));
    const std::optional<ServerNode>& chosen = m_ctx.vpn.node();
    // No chosen node means automatic choice, so exactly this row carries the check then.
    m_auto->setChosen(!chosen.has_value());

    const QList<ServerNode> list = serverList(m_ctx.remoteConfig);
    // Has to run before m_shown is replaced, because it compares against the old list and finds
    // the focused row in it. Afterwards tile i belongs to entry i.
    syncTiles(list);
    for (qsizetype i = 0; i < list.size(); ++i) {
        NodeTile* tile = m_tiles[i];
        tile->setFlag(list[i].flag);
        tile->setLabel(rowText(list[i]));
        tile->setChosen(chosen && chosen->id == list[i].id);
    }
    m_shown = list;

    const VpnState state = m_ctx.vpn.state();
    // Only the change into disconnected starts a pass; a repeated notification in that state does
    // not. The constructor seeds m_lastState with the current state, so its own rebuild() starts
    // none.
    const bool becameDisconnected =
        state == VpnState::disconnected && m_lastState != VpnState::disconnected;
    m_lastState = state;
    if (becameDisconnected)
        measureAll();
}

// Rows are recreated only when the list's entries changed, so focus and scroll position
// survive the frequent rebuilds of a running tunnel.
void NodesScreen::syncTiles(const QList<ServerNode>& list) {
    if (sameRows(list, m_shown) && m_tiles.size() == list.size())
        return;
    QString focusedId;
    // Focus is remembered by id, since the position may change, and before the tiles are hidden,
    // since hiding takes focus away.
    for (qsizetype i = 0; i < m_tiles.size(); ++i)
        if (m_tiles[i]->hasFocus() && i < m_shown.size())
            focusedId = m_shown[i].id;
    // A tile may be the sender of the click that led here: it goes once control returns.
    for (NodeTile* tile : std::as_const(m_tiles)) {
        tile->hide();
        // Until the deferred deletion happens, the old tile can no longer call into this screen.
        tile->disconnect(this);
        tile->deleteLater();
    }
    m_tiles.clear();
    QWidget* parent = m_auto->parentWidget();
    for (qsizetype i = 0; i < list.size(); ++i) {
        auto* tile = new NodeTile(NodeTile::Leading::Flag, parent);
        tile->setObjectName(QStringLiteral("node_open_") + list[i].id);
        // The entry as shown now: its data may change under the same id.
        connect(tile, &NodeTile::clicked, this, [this, i] {
            if (i < m_shown.size())
                m_ctx.vpn.switchNode(m_shown[i]);
        });
        // count() - 1 is the index of the stretch. With only the automatic row and the stretch it
        // is 1, then 2 for the next row, which keeps the list's order.
        m_rows->insertWidget(m_rows->count() - 1, tile);
        m_tiles << tile;
        if (!focusedId.isEmpty() && list[i].id == focusedId)
            tile->setFocus();
    }
}

QString NodesScreen::rowText(const ServerNode& node) const {
    const auto measured = m_measured.constFind(node.id);
    // A measured figure takes precedence over the configured one and survives rebuilds, because it
    // is kept by id and not in the tile.
    const qint64 ping = measured != m_measured.cend() ? *measured : qint64(node.ping);
    return l10n::localizedCity(node.city, m_ctx.language, node.cityI18n) + QStringLiteral(" · ") +
           QString::number(ping) + QStringLiteral("ms");
}

void NodesScreen::redrawRow(const QString& nodeId) {
    // Bounded by both lists; an id that has left the list since its measurement matches nothing.
    for (qsizetype i = 0; i < m_shown.size() && i < m_tiles.size(); ++i)
        if (m_shown[i].id == nodeId)
            m_tiles[i]->setLabel(rowText(m_shown[i]));
}

std::optional<Millis> NodesScreen::measuredPing(const QString& nodeId) const {
    const auto it = m_measured.constFind(nodeId);
    if (it == m_measured.cend())
        return std::nullopt;
    return *it;
}

QStringList NodesScreen::measureAddressesFor(const QString& nodeId) const {
    const RemoteConfigService& config = m_ctx.remoteConfig;
    std::optional<QStringList> addresses = config.entryIpsFor(nodeId);
    // A group without addresses of its own borrows those of its first member.
    if ((!addresses || addresses->isEmpty()) && nodeId.startsWith(QLatin1String("grp:"))) {
        const QStringList members = config.groupMembers(nodeId);
        if (!members.isEmpty())
            addresses = config.entryIpsFor(members.first());
    }
    // Only a missing entry falls back to the built-in table; an empty list stays as it is, and
    // measureAll() then skips the node.
    if (!addresses) {
        const auto& builtIn = config.entryAddresses().builtinEntryIps();
        if (const auto it = builtIn.constFind(nodeId); it != builtIn.cend())
            addresses = *it;
    }
    return addresses.value_or(QStringList());
}

QCoro::Task<std::optional<Millis>> NodesScreen::tcpPing(QString address) {
    return tcpPingTwice(&m_ctx.network, m_liveness.token(), std::move(address), kConnectLimit);
}

QCoro::Task<void> NodesScreen::measureAll() {
    if (m_ctx.vpn.state() != VpnState::disconnected)
        co_return;
    // Taken before the first wait, because afterwards the screen may be gone and its members must
    // not be read to find out.
    const LivenessToken alive = m_liveness.token();
    // A local copy, so a configuration change during a wait cannot disturb the loop.
    const QList<ServerNode> entries = serverList(m_ctx.remoteConfig);
    for (const ServerNode& entry : entries) {
        const QStringList addresses = measureAddressesFor(entry.id);
        if (addresses.isEmpty())
            continue;
        if (m_ctx.vpn.state() == VpnState::connected)
            co_return;
        auto ping = tcpPing(addresses.first());
        const std::optional<Millis> ms = co_await std::move(ping);
        // This check comes first after the wait; the lines below it use members.
        if (!alive)
            co_return;
        // A connect that ended after the tunnel came up may have gone through it.
        if (m_ctx.vpn.state() == VpnState::connected)
            co_return;
        // A failed connect keeps the earlier figure. A result of 4 ms is dropped, 5 ms is kept.
        if (!ms || *ms <= kImplausibleMs)
            continue;
        m_measured.insert(entry.id, *ms);
        // Redraws one label instead of calling rebuild(), so the other rows are not touched.
        redrawRow(entry.id);
    }
}

} // namespace velk::ui
