#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

namespace velk {

class BenchState;
class BlockReportQueue;
class ConnectLog;
class DeviceSessionState;
class DialRecord;
class EngineEvidence;
class EngineLogSource;
class GroupTrace;
struct AddressDialLines;
class RemoteConfigService;
class SelectionMemory;

// Whether a UDP family ("hysteria2", "tuic", "xhttp") is usable: its flag is set, and the
// ready set and the group's members are each empty or name it.
bool udpFamilyInPlay(const QSet<QString>& members, bool hysteria2, bool tuic, bool xhttp,
                     const QStringList& ready);

// Learns from the engine's own log which entry addresses it cannot dial. An address that
// fails on two separate readings is benched for five minutes, counts as dead for the
// probe's cold start and, when the address rather than the device's network is at fault,
// is queued for a block report.
class EngineLogLearning {
public:
    static constexpr int kLinesPerAddress = 32;
    static constexpr Millis kBenchFor = 300'000;

    struct Deps {
        Scheduler& scheduler;
        ConnectLog& log;
        EngineEvidence& evidence;
        BenchState& bench;
        RemoteConfigService& remoteConfig;
        DialRecord& dialRecord;
        DeviceSessionState& deviceSession;
        GroupTrace& groupTrace;
        BlockReportQueue& reports;
        SelectionMemory& selection;
        EngineLogSource& engineLog;
    };

    explicit EngineLogLearning(Deps deps);
    EngineLogLearning(const EngineLogLearning&) = delete;
    EngineLogLearning& operator=(const EngineLogLearning&) = delete;

    // Fetches the engine's ring and learns from it; a failed or empty fetch changes nothing.
    QCoro::Task<void> learnDeadEntryIpsFromEngine();
    // One reading of the ring.
    void consumeEngineRing(const QString& text);
    // The addresses still dead now; expired ones are dropped.
    QSet<QString> liveEngineDeadIps();
    // Drops the per-address evidence of addresses outside `keep`.
    void forgetEngineEvidenceOutside(const QSet<QString>& keep);
    // Every entry address of every server of the configuration.
    QSet<QString> knownEntryAddresses() const;
    // udpFamilyInPlay for the node of the running dial.
    bool udpInPlayForCurrentNode();

private:
    void actOn(const AddressDialLines& failed, bool udpInPlay, Millis now);

    Deps m_deps;
    Liveness m_liveness;
};

} // namespace velk
