#pragma once

#include <QObject>
#include <functional>

namespace velk {

// Turns SIGINT and SIGTERM into a call on the event loop (self-pipe), so the app shuts
// down through its normal path instead of dying inside a signal handler.
class QuitSignals final : public QObject {
public:
    explicit QuitSignals(std::function<void(int signal)> onSignal);
    ~QuitSignals() override;

private:
    std::function<void(int)> m_onSignal;
};

} // namespace velk
