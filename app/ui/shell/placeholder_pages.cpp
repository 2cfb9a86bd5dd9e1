/*
 * Builds simple titled pages for the tabs and lets the settings one export the connect log. Its
 * button, pressed by mouse or by Enter through the event filter, calls exportLog(), which starts a
 * coroutine: it waits for the engine's log ring, asks the log for a document, writes it to the
 * folder and puts the outcome in the result label. The label is the sole place where the page
 * keeps that outcome, and exportResult() reads it from there.
 */
#include "ui/shell/placeholder_pages.h"

#include "core/log/connect_log.h"
#include "core/tunnel/windows_tunnel_bridge.h"
#include "l10n/app_localizations.h"
#include "ui/layout/adaptive_layout.h"

#include <QCoro/QCoroTask>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace velk::ui {

namespace {

constexpr int kPageMaxWidth = 480;

// Enter presses a push button outside dialogs too, as Space does.
class EnterClicks final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // The cast requires that the filter is installed on buttons only. Returning true
                // keeps the key from also reaching the button.
                static_cast<QAbstractButton*>(watched)->click();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

QString defaultExportFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    return folder;
}

// The folder is a copy, so a setExportFolder() during the wait has no effect on this run. log and
// channel are plain references and must outlive the coroutine.
QCoro::Task<void> exportInto(QPointer<QLabel> result, ConnectLog& log, TunnelChannel& channel,
                             QString folder) {
    auto ring = WindowsTunnelBridge::fetchTunnelLogs(channel);
    const std::optional<QString> engine = co_await std::move(ring);
    // The page may be gone (a language change rebuilt the shell); the log is not.
    if (!result)
        co_return;
    const auto document = log.exportDocument(engine);
    if (!document) {
        result->setText(QStringLiteral("Nothing to export yet"));
        co_return;
    }
    const auto written = ConnectLog::writeExport(*document, folder);
    result->setText(written ? QStringLiteral("Log saved to %1").arg(*written)
                            : QStringLiteral("Export failed: %1").arg(written.error()));
}

} // namespace

PlaceholderPage::PlaceholderPage(const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_body(new QWidget) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new AdaptivePageWidth(m_body, kPageMaxWidth, this));

    auto* layout = new QVBoxLayout(m_body);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    auto* heading = new QLabel(title, m_body);
    QFont font = heading->font();
    font.setPixelSize(24);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    heading->setAccessibleName(title);
    auto* note = new QLabel(laterVersionNote(), m_body);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(heading);
    layout->addWidget(note);
    layout->addStretch(1);
}

SettingsPlaceholder::SettingsPlaceholder(ConnectLog& log, TunnelChannel& channel, QWidget* parent)
    : PlaceholderPage(l10n::text("navSettings"), parent)
    , m_log(log)
    , m_channel(channel)
    , m_folder(defaultExportFolder())
    , m_result(new QLabel(body())) {
    auto* button = new QPushButton(QStringLiteral("Export log"), body());
    button->setObjectName(QStringLiteral("exportLog"));
    button->setAccessibleName(button->text());
    // Parented to the button, so the filter is deleted with it.
    button->installEventFilter(new EnterClicks(button));
    m_result->setWordWrap(true);
    m_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The base constructor gives body() a QVBoxLayout holding heading, note and stretch, a count
    // of 3. The button goes in at index 2; the count is then 4, so the label goes in at index 3,
    // still ahead of the stretch.
    auto* layout = static_cast<QVBoxLayout*>(body()->layout());
    // Above the closing stretch.
    layout->insertWidget(layout->count() - 1, button, 0, Qt::AlignLeading);
    layout->insertWidget(layout->count() - 1, m_result);
    connect(button, &QPushButton::clicked, this, &SettingsPlaceholder::exportLog);
}

QString SettingsPlaceholder::exportResult() const {
    return m_result->text();
}

void SettingsPlaceholder::exportLog() {
    // QCoro starts the coroutine at once and lets it run on after the returned task is dropped. If
    // the log ring is not ready, this call returns first and the label changes later.
    exportInto(QPointer<QLabel>(m_result), m_log, m_channel, m_folder);
}

// Not in the catalogue yet: the real screens replace these pages, and their texts with them.
QString laterVersionNote() {
    return QStringLiteral("This screen arrives in a later version of Velk VPN.");
}

PageFactory placeholderPages(ConnectLog& log, TunnelChannel& channel) {
    // The references are captured, not the objects, so both must outlive the factory and the
    // settings page it makes.
    return [&log, &channel](int tab, const ScreenContext&) -> QWidget* {
        switch (tab) {
        case 0:
            return new PlaceholderPage(l10n::text("navVpn"));
        case 1:
            return new PlaceholderPage(l10n::text("navNodes"));
        case 2:
            return new PlaceholderPage(l10n::text("screenSpeedTestTitle"));
        // Index 3 lands here, as does any index without a case above.
        default:
            return new SettingsPlaceholder(log, channel);
        }
    };
}

} // namespace velk::ui
