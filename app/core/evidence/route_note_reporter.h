#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace velk {

class ConnectLog;
class Deployment;
class NetworkInterfaceSource;
class NetworkSeam;
class ProbeState;
class RemoteConfigService;
class RouteNotes;

// The addresses this app's own tunnel adapter carries.
const QStringList& ownTunnelAddresses();

// The deployment's address-echo service ("exit_ip_echo_url"); empty when it names none.
QUrl exitIpEchoUrlOf(const Deployment& deployment);

// Route notes: situations in which a failing tunnel is not the tunnel's fault. Each answers
// the line to log, or nothing.
std::optional<QString> foreignTunnelNote(bool afterDial, const QStringList& tunnelEntries);
std::optional<QString> foreignRouteNote(const QString& exitIp, bool ours, const QString& lineIp);
std::optional<QString> ipv6EscapeNote(const QStringList& offTunnelEntries, bool tunnelCarriesIpv6);
std::optional<QString> egressMoveNote(const QString& previous, const QString& current);

// Gathers what the route notes need (the interface list, the device's public address),
// logs the notes and keeps the foreign-route evidence in RouteNotes.
class RouteNoteReporter {
public:
    static constexpr Millis kForeignTunnelEvery = 20'000;
    static constexpr Millis kAfterNotDisconnected = 5'000;
    static constexpr Millis kIpv6Every = 20'000;
    static constexpr Millis kLineExitIpFor = 30 * 60'000;
    static constexpr Millis kExitIpConnect = 4'000;
    static constexpr Millis kExitIpAnswer = 5'000;
    static constexpr qint64 kExitIpBodyCap = 256;

    struct Deps {
        Scheduler& scheduler;
        ConnectLog& log;
        RouteNotes& notes;
        const ProbeState& probe; // its dial counter guards late readings
        const RemoteConfigService& remoteConfig;
        NetworkSeam* network; // null: the exit address is never known
        const NetworkInterfaceSource& interfaces;
        // An HTTPS service whose root answers with the bare IPv4 address; empty: none.
        QUrl exitIpUrl;
    };

    explicit RouteNoteReporter(Deps deps);
    RouteNoteReporter(const RouteNoteReporter&) = delete;
    RouteNoteReporter& operator=(const RouteNoteReporter&) = delete;

    void reportForeignTunnelIfAny(bool afterDial);
    // `tunnelCarriesIpv6`: what the tunnel bridge says of the running tunnel.
    void reportIpv6EscapeIfAny(bool tunnelCarriesIpv6);
    QCoro::Task<void> reportForeignRouteIfAny();
    QCoro::Task<std::optional<QString>> fetchExitIp();
    QCoro::Task<void> rememberLineExitIp();
    void noteEgress(const QString& address);

private:
    Deps m_deps;
    Liveness m_liveness;
};

} // namespace velk
