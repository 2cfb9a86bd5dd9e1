/*
 * Lists the machine's network interfaces, reduces them to sorted name=address entries and polls
 * them for changes. The digest joins the entries that are not tunnel-like; PollingNetworkMonitor
 * compares it with the previous one and calls its listeners when the two differ. A failed listing
 * is passed on as an error and is not taken for a change.
 */
#include "core/evidence/network_monitor.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <array>

namespace velk {

namespace {

// `tunnelLike` chooses which side of the split is returned, `forDigest` which names count as
// tunnels. An interface without addresses gives no entry.
QStringList entriesOf(const QList<NetworkInterfaceInfo>& list, bool tunnelLike, bool forDigest) {
    QStringList entries;
    for (const NetworkInterfaceInfo& info : list) {
        if (isTunnelLikeName(info.name, forDigest) != tunnelLike)
            continue;
        for (const QString& address : info.addresses)
            entries.append(info.name + QLatin1Char('=') + address);
    }
    // Sorted so that a different listing order alone does not change the digest.
    entries.sort();
    return entries;
}

bool isLinkLocal(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return (address.toIPv4Address() >> 16) == 0xA9FE; // 169.254.0.0/16
    return address.isLinkLocal();
}

} // namespace

bool isTunnelLikeName(const QString& name, bool forDigest) {
    static const std::array<QLatin1String, 5> tunnel{QLatin1String("utun"), QLatin1String("tun"),
                                                     QLatin1String("tap"), QLatin1String("wg"),
                                                     QLatin1String("velk")};
    static const std::array<QLatin1String, 2> digestOnly{QLatin1String("ipsec"),
                                                         QLatin1String("ppp")};
    // The prefixes are lower case, so the name is lowered to match. Only the start counts: "utun3"
    // and "TAP0" match, "my-tun" does not.
    const QString lower = name.toLower();
    for (const QLatin1String prefix : tunnel)
        if (lower.startsWith(prefix))
            return true;
    if (forDigest)
        for (const QLatin1String prefix : digestOnly)
            if (lower.startsWith(prefix))
                return true;
    return false;
}

Result<QList<NetworkInterfaceInfo>, QString> QtNetworkInterfaceSource::interfaces() const {
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    // Every machine lists at least its loopback interface; nothing at all means the list
    // could not be read.
    if (all.isEmpty())
        return fail(QStringLiteral("no network interfaces could be listed"));
    QList<NetworkInterfaceInfo> out;
    for (const QNetworkInterface& iface : all) {
#ifdef Q_OS_WIN
        const QString name = iface.humanReadableName();
#else
        const QString name = iface.name();
#endif
        NetworkInterfaceInfo info{name, {}};
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            QHostAddress address = entry.ip();
            if (address.isNull() || address.isLoopback() || isLinkLocal(address))
                continue;
            // Without the scope id, toString() gives an IPv6 address no "%" suffix. This comes
            // after the link-local test, which has already dropped the addresses that need a
            // scope.
            address.setScopeId(QString());
            info.addresses.append(address.toString());
        }
        out.append(info);
    }
    return out;
}

Result<CurrentAddresses, QString> currentAddresses(const NetworkInterfaceSource& source) {
    const auto list = source.interfaces();
    if (!list)
        return fail(list.error());
    // Both halves come from one listing and so agree with each other. "ipsec" and "ppp" interfaces
    // land in the second half here, while currentDigest leaves them out.
    return CurrentAddresses{entriesOf(*list, true, false), entriesOf(*list, false, false)};
}

Result<QString, QString> currentDigest(const NetworkInterfaceSource& source) {
    const auto list = source.interfaces();
    if (!list)
        return fail(list.error());
    return entriesOf(*list, false, true).join(QLatin1Char(','));
}

PollingNetworkMonitor::PollingNetworkMonitor(Scheduler& scheduler,
                                             const NetworkInterfaceSource& source)
    : m_source(source)
    , m_timer(scheduler) {
    // Seeds before the timer starts, so the first tick has a digest to compare with.
    sample(true);
    // The callback captures `this`; the destructor cancels the timer through dispose().
    m_timer.startPeriodic(kPeriod, [this] { sample(false); });
}

PollingNetworkMonitor::~PollingNetworkMonitor() {
    dispose();
}

int PollingNetworkMonitor::subscribe(Listener listener) {
    // Ids start at 1, so 0 belongs to no listener and unsubscribing it does nothing.
    if (m_disposed)
        return 0;
    const int id = m_nextId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void PollingNetworkMonitor::unsubscribe(int id) {
    m_listeners.erase(id);
}

Result<QString, QString> PollingNetworkMonitor::currentDigest() const {
    // The qualified name reaches the free function; unqualified, it would find this member, which
    // takes no argument.
    return velk::currentDigest(m_source);
}

Result<CurrentAddresses, QString> PollingNetworkMonitor::currentAddresses() const {
    return velk::currentAddresses(m_source);
}

// May run more than once, as the destructor calls it too. The flag also ends a round of
// notifications in progress.
void PollingNetworkMonitor::dispose() {
    m_disposed = true;
    m_timer.cancel();
    m_listeners.clear();
}

void PollingNetworkMonitor::sample(bool seed) {
    if (m_disposed)
        return;
    const Result<QString, QString> digest = currentDigest();
    // The last digest stays, so the next good sample is compared with the state before the
    // failure.
    if (!digest)
        return;
    const bool changed = !seed && *digest != m_lastDigest;
    // Stored before the listeners run, so lastDigest() already gives them the new value.
    m_lastDigest = *digest;
    if (!changed)
        return;
    // A listener may unsubscribe, or dispose the monitor, while it is being told.
    const std::map<int, Listener> listeners = m_listeners;
    for (const auto& [id, listener] : listeners) {
        if (m_disposed)
            return;
        // A listener removed during this round is skipped; one added during it is not in the copy
        // and first hears of the next change.
        if (m_listeners.count(id))
            listener();
    }
}

} // namespace velk
