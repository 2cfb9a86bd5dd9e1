#pragma once

#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

namespace velk {

class BenchState;
class ChainState;
class ConnectLog;
class Deployment;
class DeviceSessionState;
class DialRecord;
class EngineEvidence;
class GroupTrace;
class NetworkSeam;
class PreferencesStore;
class ProbeState;
class RandomSource;
class RemoteConfigService;
class RouteNotes;
class SettingsStore;
class TransportMemory;
struct EndpointRotatorState;
struct PortTierState;

// The state objects and services endpoint selection reads and writes; all of them belong to
// the AppContext and outlive the selection.
struct SelectionDeps {
    Scheduler& scheduler;
    RandomSource& seededRandom;
    PreferencesStore* preferences; // null: nothing is read or persisted
    const Deployment& deployment;
    ConnectLog& log;
    RemoteConfigService& remoteConfig;
    DeviceSessionState& deviceSession;
    DialRecord& dialRecord;
    BenchState& bench;
    TransportMemory& transportMemory;
    ChainState& chain;
    EndpointRotatorState& entryRotator;
    PortTierState& portTier;
    ProbeState& probe;
    EngineEvidence& engineEvidence;
    RouteNotes& routeNotes;
    const GroupTrace& groupTrace;
    NetworkSeam* network; // null: every connect fails
    // The settings store when it exists (it may be created later, or never).
    std::function<SettingsStore*()> settings;
};

// What other parts of the client own and selection only calls. Every member may be left
// empty: an empty seam reads as "nothing known" and does nothing.
struct SelectionSeams {
    // Network monitor: the digest of the current network, "" when it cannot be read.
    std::function<QString()> networkDigest;
    // Network monitor: the exit address seen through the tunnel, "" when none.
    std::function<QCoro::Task<QString>()> fetchExitIp;
    // Network monitor: the note for an exit address that is none of ours (not while
    // connected, against the line's own exit address); nothing when there is none to write.
    std::function<std::optional<QString>(const QString& exitIp)> foreignRouteNote;
    // Network monitor: the foreign-tunnel report, with its while-connected flag.
    std::function<void(bool whileConnected)> foreignTunnelReport;
    // Block reports: queue one report (kind "ip", "transport" or "front") and flush the queue.
    std::function<void(const QString& kind, const QString& payload)> queueBlockReport;
    std::function<void()> flushBlockReports;
    // Engine-log learning: resolves when the engine's dead entry addresses are learnt.
    std::function<QCoro::Task<void>()> awaitEngineLearning;
    // Connection controller: reconnect with a cause, and whether the tunnel is connected.
    std::function<QCoro::Task<void>(const QString& cause)> reconnect;
    std::function<bool()> connected;
    // Connection controller: whether the user still wants a tunnel (the connect intent).
    std::function<bool()> wantsTunnel;
};

} // namespace velk
