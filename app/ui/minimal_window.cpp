/*
 * Shows the VPN controller's state in plain labels and passes button clicks back to it. The
 * controller's changed signal leads to refresh(), which rewrites the labels from the controller,
 * so the window keeps no copy of the connection state. The export button starts a coroutine that
 * waits for the tunnel's log, writes a document to disk and reports into a label.
 */
#include "ui/minimal_window.h"

#include "core/control/vpn_controller.h"
#include "core/log/connect_log.h"
#include "core/tunnel/windows_tunnel_bridge.h"

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace velk {
namespace {

QString stateText(VpnState state) {
    switch (state) {
    case VpnState::disconnected:
        return QStringLiteral("Disconnected");
    case VpnState::connecting:
        return QStringLiteral("Connecting…");
    case VpnState::connected:
        return QStringLiteral("Connected");
    }
    // Reached only for a value outside the enumerators. With no default case, a compiler can warn
    // when a new state is left out.
    return {};
}

// The C locale keeps the number format the same on every system; the traditional format divides by
// 1024, so 1536 gives "1.5 kB".
QString bytesText(std::int64_t bytes) {
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

// A free coroutine that holds the label through a QPointer, because the window may be destroyed
// while the fetch is pending. The log and the channel are plain references and have to outlive the
// wait.
QCoro::Task<void> exportInto(QPointer<QLabel> label, ConnectLog& log, TunnelChannel& channel) {
    auto ring = WindowsTunnelBridge::fetchTunnelLogs(channel);
    const std::optional<QString> engine = co_await std::move(ring);
    // A null label means the window has gone, so nothing is written to disk either.
    if (!label)
        co_return;
    // The fetched log is optional and is handed on as it came; its absence alone does not end the
    // export here.
    const auto document = log.exportDocument(engine);
    if (!document) {
        label->setText(QStringLiteral("Nothing to export yet"));
        co_return;
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Some systems report no download folder; the home folder is used then.
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    const auto written = ConnectLog::writeExport(*document, folder);
    label->setText(written ? QStringLiteral("Log saved to %1").arg(*written)
                           : QStringLiteral("Export failed: %1").arg(written.error()));
}

} // namespace

// The controller, log and channel are borrowed and must outlive the window; the labels and buttons
// are its children and go with it.
MinimalWindow::MinimalWindow(VpnController& vpn, ConnectLog& log, TunnelChannel& channel,
                             QWidget* parent)
    : QWidget(parent)
    , m_vpn(vpn)
    , m_log(log)
    , m_channel(channel)
    , m_state(new QLabel(this))
    , m_server(new QLabel(this))
    , m_traffic(new QLabel(this))
    , m_error(new QLabel(this))
    , m_exported(new QLabel(this))
    , m_toggle(new QPushButton(this)) {
    setWindowTitle(QStringLiteral("Velk VPN"));
    auto* layout = new QVBoxLayout(this);
    QFont big = m_state->font();
    big.setPointSize(big.pointSize() * 2);
    m_state->setFont(big);
    m_error->setWordWrap(true);
    m_exported->setWordWrap(true);
    auto* exportButton = new QPushButton(QStringLiteral("Export log"), this);
    for (QWidget* w : {static_cast<QWidget*>(m_state), static_cast<QWidget*>(m_server),
                       static_cast<QWidget*>(m_traffic), static_cast<QWidget*>(m_error),
                       static_cast<QWidget*>(m_toggle)})
        layout->addWidget(w);
    layout->addStretch();
    layout->addWidget(exportButton);
    layout->addWidget(m_exported);
    connect(m_toggle, &QPushButton::clicked, this, [this] { m_vpn.toggle(); });
    connect(exportButton, &QPushButton::clicked, this, [this] { exportLog(); });
    connect(&m_vpn, &VpnController::changed, this, [this] { refresh(); });
    // Fills the labels once, since the controller signals only later changes.
    refresh();
}

void MinimalWindow::refresh() {
    const VpnState state = m_vpn.state();
    m_state->setText(stateText(state));
    // No node means automatic choice. A node without a city name is shown by its id.
    const auto& node = m_vpn.node();
    m_server->setText(QStringLiteral("Server: %1")
                          .arg(node ? (node->city.isEmpty() ? node->id : node->city)
                                    : QStringLiteral("Automatic")));
    const auto& stats = m_vpn.stats();
    // A sample that exists in any other state is ignored, and the line reads as zeros.
    if (stats && state == VpnState::connected)
        m_traffic->setText(QStringLiteral("↓ %1/s  ↑ %2/s   total %3   %4")
                               .arg(bytesText(stats->downloadRate), bytesText(stats->uploadRate),
                                    bytesText(stats->totalBytes), stats->duration));
    else
        m_traffic->setText(QStringLiteral("↓ 0 B/s  ↑ 0 B/s"));
    const auto& error = m_vpn.lastError();
    m_error->setText(error ? QStringLiteral("Last error: %1").arg(*error) : QString());
    // Connecting also offers "Disconnect", so an attempt in progress has the same label as a
    // running tunnel.
    m_toggle->setText(state == VpnState::disconnected ? QStringLiteral("Connect")
                                                      : QStringLiteral("Disconnect"));
}

void MinimalWindow::exportLog() {
    // The task is dropped rather than awaited: a QCoro task starts at once and carries on without
    // its handle.
    exportInto(QPointer<QLabel>(m_exported), m_log, m_channel);
}

} // namespace velk
