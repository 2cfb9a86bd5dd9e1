/*
 * Keeps block verdicts as "kind|payload" strings in a shared state object and sends them to the
 * backend when a flush is asked for. Queueing trims the list to its caps, then stamps new dead
 * addresses with the network they were seen on and saves both lists. A flush reads the current
 * network key, tries a snapshot of the queue entry by entry, removes what was accepted or is
 * malformed, and saves the rest. Since these steps are coroutines that can outlive the queue, each
 * takes a liveness token before waiting and checks it before using members again.
 */
#include "core/evidence/block_report_queue.h"

#include "core/backend/reports.h"
#include "core/evidence/evidence_seams.h"
#include "core/log/connect_log.h"
#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"
#include "core/remote_config/remote_config.h"
#include "core/state/block_reports_state.h"

#include <QSet>

namespace velk {

namespace {

const QString kIp = QStringLiteral("ip");
const QString kFront = QStringLiteral("front");
const QString kTransport = QStringLiteral("transport");
const QString kTransportOk = QStringLiteral("transportok");

// The check for the bar keeps "transport" from matching "transportok|..." entries, which share its
// first letters; an entry with nothing after its kind does not match either.
bool hasKindPrefix(const QString& entry, const QString& kind) {
    return entry.size() > kind.size() && entry.startsWith(kind) && entry[kind.size()] == u'|';
}

bool hasKnownKind(const QString& entry) {
    return hasKindPrefix(entry, kIp) || hasKindPrefix(entry, kFront) ||
           hasKindPrefix(entry, kTransport) || hasKindPrefix(entry, kTransportOk);
}

} // namespace

QCoro::Task<bool> ReportsSender::reportDeadEntryIp(QString address, QString deviceId) {
    co_return co_await m_reports.reportDeadEntryIp(std::move(address), std::move(deviceId));
}

QCoro::Task<bool> ReportsSender::reportDeadFront(QString hostName, QString deviceId) {
    co_return co_await m_reports.reportDeadFront(std::move(hostName), std::move(deviceId));
}

QCoro::Task<bool> ReportsSender::reportTransport(QString transport, QString deviceId,
                                                 QString address, bool ok, QString serverId,
                                                 int kbps) {
    co_return co_await m_reports.reportTransport(std::move(transport), std::move(deviceId),
                                                 std::move(address), ok, std::move(serverId), kbps);
}

// The four caps add up to 32, the same as kTotalCap, so a queue within its kind caps can pass the
// total only through entries of other kinds.
int BlockReportQueue::capOf(const QString& kind) {
    if (kind == kTransport)
        return 8;
    if (kind == kTransportOk)
        return 4;
    if (kind == kIp)
        return 16;
    if (kind == kFront)
        return 4;
    return 0;
}

BlockReportQueue::BlockReportQueue(Deps deps)
    : m_deps(std::move(deps)) {}

void BlockReportQueue::queueBlockReport(const QString& kind, const QString& payload) {
    if (payload.isEmpty())
        return;
    BlockReportsState& state = m_deps.state;
    // Runs before the duplicate check, so a repeated verdict still reaches the remote
    // configuration. An existing stamp is left alone, because it names the network of the earlier
    // verdict; an empty one means not yet stamped.
    if (kind == kIp) {
        m_deps.remoteConfig.noteEntryDead(payload);
        if (!state.ipReportNet.contains(payload))
            state.ipReportNet.insert(payload, QString());
    }
    const QString entry = kind + QLatin1Char('|') + payload;
    if (state.pendingBlockReports.contains(entry))
        return;
    state.pendingBlockReports.append(entry);
    // Trimming comes before saving so that the save also discards the stamps of addresses that
    // were just pushed out.
    trimToCaps(kind);
    persistBlockReports(true); // runs on by itself; the queue outlives it or it stops
}

void BlockReportQueue::trimToCaps(const QString& kind) {
    QStringList& queue = m_deps.state.pendingBlockReports;
    const int cap = capOf(kind);
    if (cap > 0) {
        // Entries are appended, so the first match is the oldest. With 17 "ip" entries and a cap
        // of 16, one pass removes the first of them and the next pass ends the loop.
        for (;;) {
            qsizetype count = 0;
            qsizetype oldest = -1;
            for (qsizetype i = 0; i < queue.size(); ++i) {
                if (hasKindPrefix(queue[i], kind)) {
                    if (oldest < 0)
                        oldest = i;
                    ++count;
                }
            }
            if (count <= cap)
                break;
            queue.removeAt(oldest);
        }
    }
    while (queue.size() > kTotalCap) {
        // Index 0 is the fallback when no entry has a known kind; otherwise the oldest entry of a
        // known kind goes.
        qsizetype victim = 0;
        for (qsizetype i = 0; i < queue.size(); ++i) {
            if (hasKnownKind(queue[i])) {
                victim = i;
                break;
            }
        }
        queue.removeAt(victim);
    }
}

QCoro::Task<QString> BlockReportQueue::readNetKeyNow() {
    const LivenessToken alive = m_liveness.token();
    NetworkKeySource& source = m_deps.networkKey;
    // Two equal readings are required: if the device moves from one network to another in between,
    // the keys differ and the result is "-" rather than a key that may belong to the wrong
    // network. The result is never empty, so it cannot be mistaken for a missing stamp.
    const QString first = co_await source.benchNetworkKey();
    if (!alive)
        co_return QStringLiteral("-");
    const QString second = co_await source.benchNetworkKey();
    if (!alive || first != second || first.isEmpty())
        co_return QStringLiteral("-");
    co_return first;
}

QCoro::Task<void> BlockReportQueue::persistBlockReports(bool stamp) {
    const LivenessToken alive = m_liveness.token();
    BlockReportsState& state = m_deps.state;
    // Stamps live only as long as their queued "ip" entry. Without this pruning, an address queued
    // again later would inherit an old network.
    QSet<QString> named;
    for (const QString& entry : std::as_const(state.pendingBlockReports))
        if (hasKindPrefix(entry, kIp))
            named.insert(entry.mid(kIp.size() + 1));
    for (auto it = state.ipReportNet.begin(); it != state.ipReportNet.end();)
        it = named.contains(it.key()) ? std::next(it) : state.ipReportNet.erase(it);

    // The network is read only when some stamp is empty. The loop after the wait goes over the map
    // afresh, so it also fills addresses queued meanwhile, and it leaves existing stamps, "-"
    // included, unchanged.
    if (stamp && std::any_of(state.ipReportNet.cbegin(), state.ipReportNet.cend(),
                             [](const QString& net) { return net.isEmpty(); })) {
        const QString key = co_await readNetKeyNow();
        if (!alive)
            co_return;
        for (QString& net : state.ipReportNet)
            if (net.isEmpty())
                net = key;
    }

    if (PreferencesStore* preferences = m_deps.preferences) {
        // A failed write leaves memory authoritative for this run.
        preferences->setStringList(prefkeys::kIpReportNet, state.ipReportNetToStored());
        preferences->setStringList(prefkeys::kPendingBlockReports, state.pendingBlockReports);
    }
}

QCoro::Task<void> BlockReportQueue::flushBlockReports() {
    BlockReportsState& state = m_deps.state;
    if (state.flushing || state.pendingBlockReports.isEmpty())
        co_return;
    const LivenessToken alive = m_liveness.token();
    // Set before the first wait, so a second flush started while this one is suspended returns at
    // once instead of sending the same entries twice.
    state.flushing = true;

    const QString netKey = co_await readNetKeyNow();
    if (!alive)
        co_return;
    const QString deviceId = m_deps.deviceId ? m_deps.deviceId() : QString();

    // The live list can grow or be trimmed while a send is pending, so the loop walks a copy and
    // removes by value, not by index. Entries added meanwhile wait for the next flush.
    const QStringList snapshot = state.pendingBlockReports;
    for (const QString& entry : snapshot) {
        const Outcome outcome = co_await sendOne(entry, netKey, deviceId);
        if (!alive)
            co_return;
        if (outcome == Outcome::Kept)
            continue;
        state.pendingBlockReports.removeOne(entry);
        if (hasKindPrefix(entry, kIp))
            state.ipReportNet.remove(entry.mid(kIp.size() + 1));
    }

    // Saves without stamping: an address still unstamped must not be credited with the network
    // this flush happens to run on.
    co_await persistBlockReports(false);
    if (!alive)
        co_return;
    state.flushing = false;
}

QCoro::Task<BlockReportQueue::Outcome> BlockReportQueue::sendOne(QString entry, QString netKey,
                                                                 QString deviceId) {
    const LivenessToken alive = m_liveness.token();
    const qsizetype bar = entry.indexOf(QLatin1Char('|'));
    if (bar <= 0)
        co_return Outcome::Kept;
    const QString kind = entry.left(bar);
    const QString payload = entry.mid(bar + 1);
    BlockReportSender& sender = m_deps.sender;
    const auto answer = [](bool accepted) {
        return accepted ? Outcome::Sent : Outcome::Kept;
    };

    if (kind == kFront)
        co_return answer(co_await sender.reportDeadFront(payload, deviceId));

    // The payload is "transport@server|kbps" with an optional "|address". For "tuic@node7|850"
    // this reports tuic on node7 at 850 with an empty address; a speed that is not a number
    // becomes 0. A payload missing the transport or the speed field is dropped, as no retry could
    // complete it.
    if (kind == kTransportOk) {
        const qsizetype at = payload.indexOf(QLatin1Char('@'));
        const QString transport = at > 0 ? payload.left(at) : QString();
        const QStringList parts = payload.mid(at + 1).split(QLatin1Char('|'));
        if (transport.isEmpty() || parts.size() < 2)
            co_return Outcome::Dropped;
        bool number = false;
        const int kbps = parts[1].toInt(&number);
        co_return answer(co_await sender.reportTransport(transport, deviceId, parts.value(2), true,
                                                         parts[0], number ? kbps : 0));
    }

    // The payload is "transport@server", optionally followed by "|address". "tuic@node7" gives
    // server node7 and an empty address. Without a name before the "@" the entry is dropped.
    if (kind == kTransport) {
        const qsizetype at = payload.indexOf(QLatin1Char('@'));
        if (at <= 0)
            co_return Outcome::Dropped;
        const QString rest = payload.mid(at + 1);
        const qsizetype nodeEnd = rest.indexOf(QLatin1Char('|'));
        const QString node = nodeEnd < 0 ? rest : rest.left(nodeEnd);
        const QString address = nodeEnd < 0 ? QString() : rest.mid(nodeEnd + 1);
        co_return answer(
            co_await sender.reportTransport(payload.left(at), deviceId, address, false, node, 0));
    }

    // The "-" test is needed on its own because the current key may be "-" too, and two unnamed
    // networks must not count as the same one. An empty stamp differs from any current key, so it
    // is held as well. An address with no stamp at all is sent.
    const auto stamped = m_deps.state.ipReportNet.constFind(payload);
    if (stamped != m_deps.state.ipReportNet.cend() &&
        (*stamped == QLatin1String("-") || *stamped != netKey)) {
        logHeldOnce(payload, *stamped);
        co_return Outcome::Kept;
    }
    const bool accepted = co_await sender.reportDeadEntryIp(payload, deviceId);
    if (!alive)
        co_return Outcome::Kept;
    co_return answer(accepted);
}

// The flag sits in the shared state, so however many addresses are held, only the first is logged
// while that flag stays set.
void BlockReportQueue::logHeldOnce(const QString& address, const QString& stampedNet) {
    if (m_deps.state.heldLogged)
        return;
    m_deps.state.heldLogged = true;
    const QString where = stampedNet == QLatin1String("-")
                              ? QStringLiteral("a network this device could "
                                               "not name")
                          : stampedNet.isEmpty() ? QStringLiteral("a network not yet identified")
                                                 : QStringLiteral("another network");
    m_deps.log.add(QStringLiteral("entry-IP verdicts held: ") + address +
                   QStringLiteral(" was seen dead on ") + where +
                   QStringLiteral(", and only the network that carried a report can tell a "
                                  "blocked address from a broken uplink. Kept for if this "
                                  "device is back on it."));
}

} // namespace velk
