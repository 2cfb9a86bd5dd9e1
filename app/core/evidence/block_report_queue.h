#pragma once

#include "core/async/liveness.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

namespace velk {

class BlockReportsState;
class ConnectLog;
class NetworkKeySource;
class PreferencesStore;
class RemoteConfigService;
class Reports;

// The report operations a flush sends through; each answers true when the report was
// accepted or there was nothing to send, false when it should stay queued.
class BlockReportSender {
public:
    virtual ~BlockReportSender() = default;
    virtual QCoro::Task<bool> reportDeadEntryIp(QString address, QString deviceId) = 0;
    virtual QCoro::Task<bool> reportDeadFront(QString hostName, QString deviceId) = 0;
    virtual QCoro::Task<bool> reportTransport(QString transport, QString deviceId, QString address,
                                              bool ok, QString serverId, int kbps) = 0;
};

// The backend's report operations as a sender.
class ReportsSender final : public BlockReportSender {
public:
    explicit ReportsSender(Reports& reports)
        : m_reports(reports) {}
    QCoro::Task<bool> reportDeadEntryIp(QString address, QString deviceId) override;
    QCoro::Task<bool> reportDeadFront(QString hostName, QString deviceId) override;
    QCoro::Task<bool> reportTransport(QString transport, QString deviceId, QString address, bool ok,
                                      QString serverId, int kbps) override;

private:
    Reports& m_reports;
};

// Verdicts reached on a hostile network wait here, persisted, until a working tunnel can
// carry them to the backend. A dead-address verdict is sent only from the network it was
// reached on: only that network can tell a blocked address from a broken uplink.
class BlockReportQueue {
public:
    static constexpr int kTotalCap = 32;
    // The cap of one kind ("ip", "front", "transport", "transportok"); 0 for others.
    static int capOf(const QString& kind);

    struct Deps {
        BlockReportsState& state;
        PreferencesStore* preferences; // null: nothing is persisted
        RemoteConfigService& remoteConfig;
        ConnectLog& log;
        BlockReportSender& sender;
        NetworkKeySource& networkKey;
        std::function<QString()> deviceId;
    };

    explicit BlockReportQueue(Deps deps);
    BlockReportQueue(const BlockReportQueue&) = delete;
    BlockReportQueue& operator=(const BlockReportQueue&) = delete;

    // Adds kind "|" payload unless it is queued already, within the caps, and persists.
    void queueBlockReport(const QString& kind, const QString& payload);
    // Stamps unstamped dead addresses with the current network (when `stamp`) and writes
    // the queue and the stamps.
    QCoro::Task<void> persistBlockReports(bool stamp = true);
    // Sends what may be sent now; what is not accepted stays queued.
    QCoro::Task<void> flushBlockReports();
    // The current network key, "-" when it cannot be named or changed between two readings.
    QCoro::Task<QString> readNetKeyNow();

private:
    // What one queued entry comes to in a flush.
    enum class Outcome { Sent, Kept, Dropped };
    QCoro::Task<Outcome> sendOne(QString entry, QString netKey, QString deviceId);
    void trimToCaps(const QString& kind);
    void logHeldOnce(const QString& address, const QString& stampedNet);

    Deps m_deps;
    Liveness m_liveness;
};

} // namespace velk
