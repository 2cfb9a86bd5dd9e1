/*
 * Turns readings of the interface list and of the public address into log lines that blame a
 * failing tunnel on something outside it. The free functions build each text from their arguments
 * alone, while the reporter gathers those arguments, limits how often the interface checks run and
 * writes the log. Timestamps and last seen values live in RouteNotes and link the calls.
 * rememberLineExitIp has to succeed before reportForeignRouteIfAny can compare the exit address
 * with the line's own.
 */
#include "core/evidence/route_note_reporter.h"

#include "core/async/tasks.h"
#include "core/deployment/deployment.h"
#include "core/evidence/network_monitor.h"
#include "core/log/connect_log.h"
#include "core/net/http.h"
#include "core/remote_config/remote_config.h"
#include "core/state/probe_state.h"
#include "core/state/route_notes.h"

#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>

namespace velk {

namespace {

// Judges the shape alone, four groups of one to three digits, which is enough to refuse an HTML
// page or an IPv6 address.
bool isIpv4Text(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"),
                                            QRegularExpression::NoPatternOption);
    // \d is ASCII here: the answer must be a plain dotted quad.
    for (const QChar c : text)
        if (c.unicode() > 0x7f)
            return false;
    return pattern.match(text).hasMatch();
}

// Global unicast: the first group, read as hexadecimal, lies in 2000..3fff.
bool isRoutableIpv6(const QString& address) {
    // Without a colon, section() would return the whole text, and a bare "2600" would pass as a
    // first group.
    if (!address.contains(QLatin1Char(':')))
        return false;
    bool ok = false;
    // "2a00" parses to 0x2a00 and passes; "fe80" and "fdfe" lie above the range. A text that
    // starts with "::" has an empty first group, which does not parse.
    const uint first = address.section(QLatin1Char(':'), 0, 0).toUInt(&ok, 16);
    return ok && first >= 0x2000 && first <= 0x3fff;
}

// Body to its end, or nothing on any error.
QCoro::Task<std::optional<QByteArray>> readBody(std::shared_ptr<HttpExchange> exchange) {
    // The exchange is shared by value, so this coroutine's frame keeps it alive across every wait.
    // Its size limit comes from the request, not from this loop.
    QByteArray body;
    for (;;) {
        auto chunkTask = exchange->readChunk();
        const auto chunk = co_await std::move(chunkTask);
        if (!chunk)
            co_return std::nullopt;
        if (chunk->isEmpty())
            co_return body;
        body += *chunk;
    }
}

} // namespace

const QStringList& ownTunnelAddresses() {
    // foreignTunnelNote compares these as text, so an entry must be spelled exactly as the
    // interface list spells it.
    static const QStringList own{QStringLiteral("172.19.0.1"), QStringLiteral("fdfe:dcba:9876::1"),
                                 QStringLiteral("26.26.26.1")};
    return own;
}

std::optional<QString> foreignTunnelNote(bool afterDial, const QStringList& tunnelEntries) {
    QMap<QString, QStringList> byName; // sorted by name
    for (const QString& entry : tunnelEntries) {
        // Entries read "name=address". The last equals sign is the split point, so a name that
        // contains one stays whole.
        const qsizetype at = entry.lastIndexOf(QLatin1Char('='));
        if (at < 0) {
            // Indexing alone inserts the name with an empty list, so an interface without an
            // address still counts as one.
            byName[entry];
            continue;
        }
        byName[entry.left(at)].append(entry.mid(at + 1));
    }
    if (byName.isEmpty())
        return std::nullopt;

    const auto allOwn = [](const QStringList& addresses) {
        return std::all_of(addresses.begin(), addresses.end(), [](const QString& address) {
            return ownTunnelAddresses().contains(address);
        });
    };
    QStringList descriptions;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it) {
        // all_of is true for an empty list, so without the first test an interface with no address
        // would be described as ours.
        const bool ours = !it.value().isEmpty() && allOwn(it.value());
        descriptions.append(it.key() +
                            (ours ? QStringLiteral(" (an address this app writes itself)")
                                  : QStringLiteral(" (an address this app does not write)")));
    }
    const QString described = descriptions.join(QStringLiteral(", "));

    // Before a dial a single interface that carries only our own addresses is no evidence of
    // another tunnel, so it stays silent.
    if (!afterDial) {
        if (byName.size() == 1 && allOwn(byName.first()))
            return std::nullopt;
        return QStringLiteral(
                   "route: a tunnel interface that is not ours is up before we dial — ") +
               described + (byName.size() == 1 ? QStringLiteral(" is") : QStringLiteral(" are")) +
               QStringLiteral(" carrying routable addresses while our tunnel is down. Whether it "
                              "owns the default route is not read here; if it does, our tunnel "
                              "can report \"connected\" and carry nothing, and the failure will "
                              "look like ours. Worth disconnecting before judging a dial.");
    }
    // After a dial our own adapter is expected, so one name is normal and gives no note. The count
    // alone decides here; whose addresses they are only shapes the text.
    if (byName.size() > 1)
        return QStringLiteral("route: %1 tunnel interfaces are up at once (%2) — one of them is "
                              "not ours. The system, not this app, decides which owns the default "
                              "route, so a dial that fails now proves nothing about our "
                              "transports.")
            .arg(byName.size())
            .arg(described);
    return std::nullopt;
}

// `ours` means that the exit address is one of our entry addresses, the healthy case, which gives
// no note. Otherwise a match with the line's address tells a tunnel that is up but idle from
// traffic that leaves by some other route.
std::optional<QString> foreignRouteNote(const QString& exitIp, bool ours, const QString& lineIp) {
    const QString ip = exitIp.trimmed();
    if (ip.isEmpty() || ours)
        return std::nullopt;
    if (!lineIp.isEmpty() && lineIp == ip)
        return QStringLiteral("route: the tunnel says connected, but this device is on the "
                              "internet as ") +
               ip +
               QStringLiteral(" — the same address it has with the VPN off. Our tunnel is up and "
                              "is not carrying; nothing else is carrying it either.");
    return QStringLiteral("route: this device is on the internet as ") + ip +
           QStringLiteral(", which is neither one of our entry addresses nor this line's own. "
                          "Something else owns the default route — another VPN or a system "
                          "proxy — and while it does, our tunnel can report \"connected\" and "
                          "carry nothing. Disconnect the other VPN, then reconnect.");
}

std::optional<QString> ipv6EscapeNote(const QStringList& offTunnelEntries, bool tunnelCarriesIpv6) {
    if (tunnelCarriesIpv6)
        return std::nullopt;
    QStringList routable;
    // For an entry without an equals sign lastIndexOf gives -1, so mid(0) tests the whole text.
    for (const QString& entry : offTunnelEntries)
        if (isRoutableIpv6(entry.mid(entry.lastIndexOf(QLatin1Char('=')) + 1)))
            routable.append(entry);
    if (routable.isEmpty())
        return std::nullopt;
    // At most three entries are named, which keeps the line short. The text doubles as the key by
    // which reportIpv6EscapeIfAny detects a change.
    return QStringLiteral("ipv6: this network gives the device a global IPv6 address (") +
           routable.mid(0, 3).join(QStringLiteral(", ")) +
           QStringLiteral(") and our tunnel carries none, so an IPv6 LITERAL leaves over the real "
                          "address. Names are usually not affected: DNS through the tunnel is "
                          "answered v4-only, so a NAME does not resolve to IPv6 — except for an "
                          "app running its own DoT/DoH, which only port 53 is intercepted "
                          "against.");
}

// An empty side means not known, so the first address ever seen is not reported as a move.
std::optional<QString> egressMoveNote(const QString& previous, const QString& current) {
    if (previous.isEmpty() || current.isEmpty() || previous == current)
        return std::nullopt;
    return QStringLiteral("egress: this device is now leaving from ") + current +
           QStringLiteral(", not ") + previous +
           QStringLiteral(" — the public address changed WITHOUT a reconnect. Anything the far "
                          "side bound to the old one (YouTube's videoplayback URLs, a signed "
                          "download link, a session pinned by IP) is refused from here on.");
}

QUrl exitIpEchoUrlOf(const Deployment& deployment) {
    return QUrl(deployment.string(QStringLiteral("exit_ip_echo_url")));
}

RouteNoteReporter::RouteNoteReporter(Deps deps)
    : m_deps(std::move(deps)) {}

void RouteNoteReporter::reportForeignTunnelIfAny(bool afterDial) {
    RouteNotes& notes = m_deps.notes;
    const Millis now = m_deps.scheduler.wallNow();
    // Both kinds of call share this stamp: a check before the dial at 100000 also holds back one
    // after the dial until 120000.
    if (notes.lastForeignTunnelCheckAt &&
        now - *notes.lastForeignTunnelCheckAt < kForeignTunnelEvery)
        return;
    // Returns before the stamp is set, so a check skipped here does not use up the 20 second
    // interval.
    if (!afterDial && notes.notDisconnectedAt &&
        now - *notes.notDisconnectedAt < kAfterNotDisconnected)
        return;
    // Stamped before the reading, so a failed reading also waits out the interval instead of being
    // repeated at every call.
    notes.lastForeignTunnelCheckAt = now;
    const Result<CurrentAddresses, QString> addresses = currentAddresses(m_deps.interfaces);
    if (!addresses)
        return;
    if (const std::optional<QString> note = foreignTunnelNote(afterDial, addresses->tunnel)) {
        m_deps.log.add(*note);
        // Set only together with a logged note, so a quiet check leaves the earlier evidence and
        // its time as they were.
        notes.foreignRouteSeenAt = now;
    }
}

void RouteNoteReporter::reportIpv6EscapeIfAny(bool tunnelCarriesIpv6) {
    RouteNotes& notes = m_deps.notes;
    const Millis now = m_deps.scheduler.wallNow();
    if (notes.lastIpv6CheckAt && now - *notes.lastIpv6CheckAt < kIpv6Every)
        return;
    notes.lastIpv6CheckAt = now;
    const Result<CurrentAddresses, QString> addresses = currentAddresses(m_deps.interfaces);
    if (!addresses)
        return;
    // No note becomes an empty string, so that "nothing to report" can be compared and stored like
    // any other state.
    const QString note =
        ipv6EscapeNote(addresses->offTunnel, tunnelCarriesIpv6).value_or(QString());
    // An unchanged situation is logged once, however often the check runs.
    if (note == notes.lastIpv6Note)
        return;
    if (!note.isEmpty())
        m_deps.log.add(note);
    // The empty state is stored too: if the address goes away and later returns, the same note is
    // logged again.
    notes.lastIpv6Note = note;
}

QCoro::Task<std::optional<QString>> RouteNoteReporter::fetchExitIp() {
    // No network or no usable URL means not known, the same answer as for a failed request, so
    // callers need no separate case.
    if (!m_deps.network || !m_deps.exitIpUrl.isValid() || m_deps.exitIpUrl.isEmpty())
        co_return std::nullopt;
    const LivenessToken alive = m_liveness.token();
    Scheduler& scheduler = m_deps.scheduler;
    HttpRequest request;
    request.url = m_deps.exitIpUrl;
    request.connectTimeout = kExitIpConnect;
    request.headTimeout = kExitIpAnswer;
    request.bodyTimeout = kExitIpAnswer;
    request.maxBodyBytes = kExitIpBodyCap;
    const std::shared_ptr<HttpExchange> exchange = m_deps.network->startHttp(std::move(request));
    // Closes the exchange on every way out, early returns included. It must be declared after the
    // exchange, since it holds a reference and has to run before that pointer is destroyed.
    const auto closeOnExit = qScopeGuard([&exchange] { exchange->close(); });
    // One limit for head and body together: a head that takes 3200 ms leaves the body 1800 ms.
    const Millis deadline = scheduler.now() + kExitIpAnswer;

    auto headWait = withTimeout(scheduler, exchange->head(), kExitIpAnswer);
    const auto head = co_await std::move(headWait);
    if (!alive || !head || !*head || (*head)->status != 200)
        co_return std::nullopt;
    auto bodyWait =
        withTimeout(scheduler, readBody(exchange), std::max<Millis>(0, deadline - scheduler.now()));
    const auto body = co_await std::move(bodyWait);
    // Three separate outcomes end here: the owner is gone, the wait ran out, or readBody met an
    // error. Only then may the value be dereferenced twice.
    if (!alive || !body || !*body)
        co_return std::nullopt;
    // Trimmed before the test because a text service may end its answer with a newline. Anything
    // but a bare IPv4 text counts as not known.
    const QString text = QString::fromUtf8(**body).trimmed();
    if (!isIpv4Text(text))
        co_return std::nullopt;
    co_return text;
}

// Call this only while the tunnel is down: it stores whatever address the request leaves from, and
// foreignRouteNote takes that for the address with the VPN off.
QCoro::Task<void> RouteNoteReporter::rememberLineExitIp() {
    const LivenessToken alive = m_liveness.token();
    RouteNotes& notes = m_deps.notes;
    // A reading is reused for 30 minutes. Only a success sets the stamp, so a failed fetch keeps
    // the old address and the next call tries again.
    if (notes.lineExitIpAt && m_deps.scheduler.wallNow() - *notes.lineExitIpAt < kLineExitIpFor)
        co_return;
    auto fetch = fetchExitIp();
    const std::optional<QString> ip = co_await std::move(fetch);
    if (!alive || !ip)
        co_return;
    notes.lineExitIp = *ip;
    notes.lineExitIpAt = m_deps.scheduler.wallNow();
}

QCoro::Task<void> RouteNoteReporter::reportForeignRouteIfAny() {
    const LivenessToken alive = m_liveness.token();
    // Taken before the wait: if the fetch starts on dial 7 and the counter reads 8 when it
    // returns, the address belongs to neither dial for certain and is dropped.
    const int dial = m_deps.probe.dialCounter;
    auto fetch = fetchExitIp();
    const std::optional<QString> ip = co_await std::move(fetch);
    if (!alive || !ip)
        co_return;
    if (m_deps.probe.dialCounter != dial) {
        m_deps.log.add(QStringLiteral(
            "route: a reading begun on an earlier dial came back after this one started — "
            "reporting it here would measure one dial and name another, so it is being "
            "discarded rather than attributed"));
        co_return;
    }
    RouteNotes& notes = m_deps.notes;
    const bool ours = m_deps.remoteConfig.nodeForEntryIp(*ip).has_value();
    if (const std::optional<QString> note = foreignRouteNote(*ip, ours, notes.lineExitIp))
        m_deps.log.add(*note);
    // Stricter than the note. With no known line address the note is logged but not kept as
    // evidence, and an exit equal to the line's address points to our idle tunnel, not to a
    // foreign route.
    if (!ours && !notes.lineExitIp.isEmpty() && *ip != notes.lineExitIp)
        notes.foreignRouteSeenAt = m_deps.scheduler.wallNow();
}

void RouteNoteReporter::noteEgress(const QString& address) {
    // An unknown address must not overwrite the last known one, or the next real move would pass
    // unnoticed.
    if (address.isEmpty())
        return;
    RouteNotes& notes = m_deps.notes;
    // Compared before the new address is stored below; the other order would compare it with
    // itself and never report a move.
    if (const std::optional<QString> note = egressMoveNote(notes.current.lastEgress, address))
        m_deps.log.add(*note);
    notes.current.lastEgress = address;
}

} // namespace velk
