#pragma once

#include "ui/screen_context.h"

#include <QWidget>
#include <optional>

class QFrame;
class QLabel;

namespace velk::ui {

class ActionButton;

// The first tab: the status in words, the server in use, the connect button, the error line,
// live traffic while connected, the ping and diagnostics shortcuts and the messenger link.
// It keeps no connection state: everything shown is read from the controller on each of
// its change notifications.
class HomeScreen final : public QWidget {
    Q_OBJECT

public:
    // The widest the page grows on a wide window.
    static constexpr int kMaxPageWidth = 480;

    explicit HomeScreen(const ScreenContext& context, QWidget* parent = nullptr);

    // Reads the controller and the catalogue again.
    void rebuild();

    // The parts tests and the shell's focus chain look at.
    QLabel* statusLine() const { return m_status; }
    QLabel* nodeLine() const { return m_node; }
    ActionButton* connectButton() const { return m_connect; }
    QLabel* errorLine() const { return m_error; }
    QFrame* trafficCard() const { return m_traffic; }
    // Upload, download, usage and time, in that order.
    QLabel* trafficFigure(int index) const { return m_figures[index]; }
    QLabel* trafficTitle(int index) const { return m_figureTitles[index]; }
    ActionButton* pingButton() const { return m_ping; }
    ActionButton* diagnosticsButton() const { return m_diagnostics; }
    ActionButton* messengerButton() const { return m_messenger; }
    QWidget* page() const { return m_page; }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void onStats();
    void onConnectPressed();
    void onMessengerPressed();
    QString nodeText() const;
    QString messengerUrl() const;

    ScreenContext m_ctx;
    QWidget* m_page = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_node = nullptr;
    ActionButton* m_connect = nullptr;
    std::optional<bool> m_connectBusy;
    QLabel* m_error = nullptr;
    QFrame* m_traffic = nullptr;
    QLabel* m_figures[4] = {};
    QLabel* m_figureTitles[4] = {};
    ActionButton* m_ping = nullptr;
    ActionButton* m_diagnostics = nullptr;
    ActionButton* m_messenger = nullptr;
    // A sample came while the page was not shown: the figures are re-read when it is.
    bool m_statsPending = false;
};

} // namespace velk::ui
