#pragma once

#include "core/async/random.h"
#include "core/async/scheduler.h"
#include "core/backend/backend_endpoints.h"
#include "core/backend/device_session.h"
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/measure/speed_test_controller.h"
#include "core/net/http.h"
#include "core/platform/locale_provider.h"
#include "core/platform/package_info.h"
#include "core/platform/preferences_store.h"
#include "core/platform/secret/secret_protection.h"
#include "core/remote_config/remote_config.h"
#include "core/state/bench_state.h"
#include "core/state/block_reports_state.h"
#include "core/state/chain_state.h"
#include "core/state/dial_flags.h"
#include "core/state/dial_record.h"
#include "core/state/endpoint_rotator_state.h"
#include "core/state/engine_evidence.h"
#include "core/state/group_trace.h"
#include "core/state/port_tier_state.h"
#include "core/state/probe_state.h"
#include "core/state/route_notes.h"
#include "core/state/transport_memory.h"

#include <memory>

namespace velk {

class SettingsStore;

// The one object graph of the client: built once in main (and afresh in every test) and
// passed by reference. Process-wide state objects become members here as they arrive. Expiries
// and other times in the state objects are wall-clock milliseconds (Scheduler::wallNow):
// several are persisted as such, and time spent suspended has to count as time passed; since
// that clock can also move back, a reader caps an expiry at its term (capExpiry). The probe's
// times (ProbeState) are the exception: monotonic (Scheduler::now), they time this process's
// own samples, and whoever compares with them reads Scheduler::now too.
class AppContext {
public:
    struct Parts {
        std::unique_ptr<Scheduler> scheduler;
        std::unique_ptr<RandomSource> secureRandom;
        std::unique_ptr<RandomSource> seededRandom;
        // Null when the preferences store could not be opened.
        std::unique_ptr<PreferencesStore> preferences;
        std::unique_ptr<LocaleProvider> locale;
        Deployment deployment;
        PackageInfo package;
        // Per-user protection of persisted secrets; null: secrets are not persisted.
        std::unique_ptr<SecretProtection> secretProtection;
        // Every outgoing connection (HTTP(S), datagrams, look-ups). Declared last so that it goes
        // first: its exchanges hold timers of the scheduler.
        std::unique_ptr<NetworkSeam> network;
    };

    explicit AppContext(Parts parts);
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // Production wiring: Qt scheduler, OS randomness, QSettings, system locale, the
    // deployment of VELK_DEPLOYMENT or the compiled-in one, and the Qt network seam.
    static Result<std::unique_ptr<AppContext>, QString> createDefault();

    Scheduler& scheduler() { return *m_parts.scheduler; }
    RandomSource& secureRandom() { return *m_parts.secureRandom; }
    RandomSource& seededRandom() { return *m_parts.seededRandom; }
    PreferencesStore* preferences() { return m_parts.preferences.get(); }
    const LocaleProvider& locale() const { return *m_parts.locale; }
    const Deployment& deployment() const { return m_parts.deployment; }
    const PackageInfo& package() const { return m_parts.package; }
    NetworkSeam& network() { return *m_parts.network; }

    ConnectLog& connectLog() { return m_connectLog; }
    // The transports of the current engine document (the document builder records them).
    GroupTrace& groupTrace() { return m_groupTrace; }
    // Owned here for the connection controller, which sets them; the log's export reads them.
    DialFlags& dialFlags() { return m_dialFlags; }
    // The settings store exists only after a successful initSettings(); readers that can run
    // before it (or after it failed) use settingsOrNull() and fall back to defaults.
    Result<SettingsStore*, QString> settings();
    SettingsStore* settingsOrNull() { return m_settings.get(); }
    // SettingsStore.init: creates the store here and runs its first-start steps; fails,
    // leaving the slot empty, when the preferences store could not be opened.
    Result<SettingsStore*, QString> initSettings();
    // The device credential in use and its readiness narrowing.
    DeviceSessionState& deviceSession() { return m_deviceSession; }
    // What link resolution chose for the current dial.
    DialRecord& dialRecord() { return m_dialRecord; }
    BlockReportsState& blockReports() { return m_blockReports; }
    // Entry-address, CDN and lead penalties.
    BenchState& bench() { return m_bench; }
    // Dead transports, the last good transport, server and address.
    TransportMemory& transportMemory() { return m_transportMemory; }
    ChainState& chain() { return m_chain; }
    EndpointRotatorState& entryRotator() { return m_entryRotator; }
    PortTierState& portTier() { return m_portTier; }
    ProbeState& probe() { return m_probe; }
    ProbeRxMeter& probeRxMeter() { return m_probeRxMeter; }
    EngineEvidence& engineEvidence() { return m_engineEvidence; }
    RouteNotes& routeNotes() { return m_routeNotes; }
    const SecretProtection* secretProtection() const { return m_parts.secretProtection.get(); }
    RemoteConfigService& remoteConfig() { return m_remoteConfig; }
    // The backend clients' view of the configuration.
    BackendEndpoints& backendEndpoints() { return m_backendEndpoints; }
    // The one speed-test runner; its last result outlives the screen that started it.
    SpeedTestController& speedTest() { return m_speedTest; }

private:
    Parts m_parts;
    DialFlags m_dialFlags;
    ConnectLog m_connectLog{*m_parts.scheduler, m_dialFlags};
    GroupTrace m_groupTrace;
    std::unique_ptr<SettingsStore> m_settings;
    DeviceSessionState m_deviceSession;
    DialRecord m_dialRecord;
    BlockReportsState m_blockReports;
    BenchState m_bench;
    TransportMemory m_transportMemory;
    ChainState m_chain;
    EndpointRotatorState m_entryRotator;
    PortTierState m_portTier;
    ProbeState m_probe;
    ProbeRxMeter m_probeRxMeter;
    EngineEvidence m_engineEvidence;
    RouteNotes m_routeNotes;
    RemoteConfigService m_remoteConfig{{
        .scheduler = *m_parts.scheduler,
        .network = m_parts.network.get(),
        .preferences = m_parts.preferences.get(),
        .protection = m_parts.secretProtection.get(),
        .locale = m_parts.locale.get(),
        .deployment = m_parts.deployment,
        .package = m_parts.package,
        .log = m_connectLog,
    }};
    RemoteConfigEndpoints m_backendEndpoints{m_remoteConfig, m_parts.deployment.backendBase()};
    SpeedTestController m_speedTest{*m_parts.scheduler};
};

} // namespace velk
