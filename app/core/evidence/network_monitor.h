#pragma once

#include "base/result.h"
#include "core/async/scheduler.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>

namespace velk {

// One network interface as the operating system lists it, with its addresses (loopback
// and link-local addresses left out).
struct NetworkInterfaceInfo {
    QString name;
    QStringList addresses;
};

// The machine's network interfaces. A listing can fail; a failure is not an empty list.
class NetworkInterfaceSource {
public:
    virtual ~NetworkInterfaceSource() = default;
    virtual Result<QList<NetworkInterfaceInfo>, QString> interfaces() const = 0;
};

// QNetworkInterface. On Windows an interface's name() is an internal id such as
// "ethernet_32770", so the human-readable name is the one that tunnel prefixes match.
class QtNetworkInterfaceSource final : public NetworkInterfaceSource {
public:
    Result<QList<NetworkInterfaceInfo>, QString> interfaces() const override;
};

// Whether an interface name looks like a tunnel ("utun", "tun", "tap", "wg", "velk"); for
// the change digest "ipsec" and "ppp" count too.
bool isTunnelLikeName(const QString& name, bool forDigest = false);

// The interface entries (name "=" address), split into tunnel-like and all others, each
// sorted.
struct CurrentAddresses {
    QStringList tunnel;
    QStringList offTunnel;
};

Result<CurrentAddresses, QString> currentAddresses(const NetworkInterfaceSource& source);
// The sorted entries of the interfaces that are not tunnel-like, joined by ",".
Result<QString, QString> currentDigest(const NetworkInterfaceSource& source);

// Notices that the device changed networks by sampling the interface list every 5 s.
class PollingNetworkMonitor {
public:
    static constexpr Millis kPeriod = 5000;
    using Listener = std::function<void()>;

    // Takes the first sample as the seed (no event) and starts sampling.
    PollingNetworkMonitor(Scheduler& scheduler, const NetworkInterfaceSource& source);
    ~PollingNetworkMonitor();
    PollingNetworkMonitor(const PollingNetworkMonitor&) = delete;
    PollingNetworkMonitor& operator=(const PollingNetworkMonitor&) = delete;

    // onNetworkChange: every listener is called once per change. Returns an id for
    // unsubscribe; nothing is subscribed once disposed.
    int subscribe(Listener listener);
    void unsubscribe(int id);

    Result<QString, QString> currentDigest() const;
    Result<CurrentAddresses, QString> currentAddresses() const;

    // Stops sampling and drops every listener.
    void dispose();
    bool disposed() const { return m_disposed; }
    const QString& lastDigest() const { return m_lastDigest; }

private:
    void sample(bool seed);

    const NetworkInterfaceSource& m_source;
    Timer m_timer;
    QString m_lastDigest;
    bool m_disposed = false;
    int m_nextId = 1;
    std::map<int, Listener> m_listeners;
};

} // namespace velk
