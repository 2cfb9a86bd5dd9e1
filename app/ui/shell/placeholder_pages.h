#pragma once

#include "ui/shell/root_shell.h"

#include <QString>
#include <QWidget>

class QLabel;

namespace velk {
class ConnectLog;
class TunnelChannel;
} // namespace velk

namespace velk::ui {

// A tab whose screen comes in a later version: its title and a note that says so.
class PlaceholderPage : public QWidget {
    Q_OBJECT

public:
    PlaceholderPage(const QString& title, QWidget* parent = nullptr);

protected:
    QWidget* body() const { return m_body; }

private:
    QWidget* m_body;
};

// The settings tab until the settings screen arrives: the placeholder note, and the export
// of the connect log (with the engine's log ring) so that support keeps its trail.
class SettingsPlaceholder final : public PlaceholderPage {
    Q_OBJECT

public:
    SettingsPlaceholder(ConnectLog& log, TunnelChannel& channel, QWidget* parent = nullptr);

    // Where exports go: the user's downloads, else home. Tests point it elsewhere.
    void setExportFolder(const QString& folder) { m_folder = folder; }
    // What the last export said ("Log saved to …", "Export failed: …").
    QString exportResult() const;
    void exportLog();

private:
    ConnectLog& m_log;
    TunnelChannel& m_channel;
    QString m_folder;
    QLabel* m_result;
};

// Titled placeholders for every tab, the settings one with the log export: the pages of
// the tabs whose screens come later, and stand-ins in tests.
PageFactory placeholderPages(ConnectLog& log, TunnelChannel& channel);

// The note those pages show, also shown for a tool screen that is not built yet.
QString laterVersionNote();

} // namespace velk::ui
