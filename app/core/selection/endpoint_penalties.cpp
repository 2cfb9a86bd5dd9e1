/*
 * Decides what a failed dial is held against and keeps that verdict for later dials. A failure
 * runs through penalizeLastDialedEndpoint, which reads the dial record, notes a failed lead,
 * benches the transport, front or addresses for a limited time and queues reports. Expiries are
 * wall-clock deadlines, so several readers cap them in case the clock was moved back. Traffic runs
 * through recordUsage, which confirms the credential and schedules the exit address check that
 * fills the last good server and address. The address bench and the transport memory are mirrored
 * to preferences, and loadLastGood reads them back at start.
 */
#include "core/selection/endpoint_penalties.h"

#include "core/async/scheduler.h"
#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"
#include "core/remote_config/remote_config.h"
#include "core/selection/selection.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/device_session_state.h"
#include "core/state/dial_record.h"
#include "core/state/probe_state.h"
#include "core/state/route_notes.h"
#include "core/state/stored_text.h"
#include "core/state/transport_memory.h"

#include <QCryptographicHash>
#include <algorithm>

namespace velk {

namespace {

const QString kEndpointFailover = QStringLiteral("endpoint-failover");
const QString kNodeFailover = QStringLiteral("node-failover");
// Entries with this reason are left out by persistEndpointBench, so they end with the process.
const QString kEngineOwnNetwork = QStringLiteral("engine-own-network");
// Stands in a bench entry's net for a network without a key. It differs from an empty net, which
// means not stamped yet, so a later persist cannot give the entry another network's key.
const QString kUnnamedNetwork = QStringLiteral("-");

// Keeps unset and empty apart in the log line, where a plain value_or would print both alike.
QString shown(const std::optional<QString>& value) {
    if (!value)
        return QStringLiteral("<unset>");
    return value->isEmpty() ? QStringLiteral("<none>") : *value;
}

} // namespace

EndpointPenalties::EndpointPenalties(Selection& selection)
    : m_s(selection)
    , m_lastGoodTimer(selection.deps().scheduler) {}

// A verdict holds when no foreign route was noted, or when it was noted more than 120 s ago. With
// the event 90 s back, now - 90,000 is not below now - 120,000, so the answer is false; an event
// time ahead of now also gives false.
bool EndpointPenalties::transportVerdictIsTrustworthy(Millis now, std::optional<Millis> eventAt) {
    return !eventAt || *eventAt < now - kForeignRouteDistrust;
}

// An older failure of the same key is removed first, so the list holds one entry per key, with the
// newest at the end.
void EndpointPenalties::recordLeadFailure(const QString& key) {
    auto& failures = m_s.deps().bench.leadFailedSincePayload;
    failures.removeIf([&key](const LeadFailure& f) { return f.key == key; });
    // Makes room before the append: the oldest failures go first and the list does not outgrow
    // kMaxLeadFailures.
    while (failures.size() >= BenchState::kMaxLeadFailures)
        failures.removeFirst();
    failures.append({key, m_s.wallNow()});
}

// Although const, this writes corrected times back into the shared bench state. A time left ahead
// of now would make the difference negative and keep the lead failed until the clock caught up.
bool EndpointPenalties::failedLeadsWithin(const QString& key, Millis window) const {
    const Millis now = m_s.wallNow();
    for (LeadFailure& f : m_s.deps().bench.leadFailedSincePayload) {
        // A failure "after now" was recorded before the clock moved back: it counts from now.
        f.at = std::min(f.at, now);
        if (f.key == key && now - f.at < window)
            return true;
    }
    return false;
}

// 600,000 ms are ten minutes. The comparison is strict, so a failure exactly that old no longer
// holds the lead back.
bool EndpointPenalties::failedLeadsNow(const QString& key) const {
    return failedLeadsWithin(key, 600'000);
}

// The order matters: the transport is reported and benched first, then expired entries are pruned,
// then the front and the addresses are charged. A group dial leaves before the address step. Empty
// fields of the dial record switch off their own step, which is how LinkResolution steers the
// charge.
void EndpointPenalties::penalizeLastDialedEndpoint() {
    const SelectionDeps& d = m_s.deps();
    DialRecord::Dial& dial = d.dialRecord.current;
    const Millis now = m_s.wallNow();
    m_s.log(QStringLiteral("failover: the dial that just failed was (node=%1 ip=%2 cdn=%3) — what "
                           "is benched for it is decided below")
                .arg(shown(dial.dialedEntryNode), shown(dial.dialedEntryIp),
                     shown(dial.dialedCdnHost)));

    if (!dial.leadKey.isEmpty()) {
        recordLeadFailure(dial.leadKey);
        m_s.log(QStringLiteral("lead %1 did not carry — not re-offering it until a payload "
                               "verifies or you reconnect (a network flap does not clear this)")
                    .arg(dial.leadKey));
        // Emptied after the charge, so a second call for the same dial does not renew the lead's
        // failure time.
        dial.leadKey.clear();
    }

    const QString t = m_s.chain().activeTransport();
    const bool group = m_s.cdn().crossTransportGroupActive();
    if (dial.probingNarrowed && !dial.dialedNode.isEmpty()) {
        m_s.log(QStringLiteral("transport report skipped: that dial was a propagation probe, so a "
                               "failure is about this credential, not about the country"));
    } else if (!dial.dialedNode.isEmpty() && !group) {
        // The report reads transport@node, with a bar and the entry address added when there is
        // one: a tuic dial to hk-1 without an entry address gives tuic@hk-1.
        QString text = t + QLatin1Char('@') + dial.dialedNode;
        const QString entry = m_s.chain().activeEntryIp();
        if (!entry.isEmpty())
            text += QLatin1Char('|') + entry;
        if (m_s.seams().queueBlockReport)
            m_s.seams().queueBlockReport(QStringLiteral("transport"), text);
    } else if (!dial.dialedNode.isEmpty()) {
        m_s.log(QStringLiteral("transport report skipped: the engine group owns the choice, so "
                               "the running transport is not knowable from here"));
    }

    // A front that failed is charged to that front (below) while another front is open: the
    // transport itself was not refuted, and burning it would skip the fronts that work.
    const bool frontOnly = t == QLatin1String("cdn") && !group && dial.dialedCdnKey &&
                           !dial.dialedCdnKey->isEmpty() &&
                           m_s.cdn().otherFrontEndpointOpen(*dial.dialedCdnKey);
    // A front failure spares the transport, a trustworthy verdict benches it for 30 minutes, and a
    // recent foreign route leaves it as it was. The front's name is the part of the key before the
    // first bar.
    if (frontOnly)
        m_s.log(QStringLiteral("transport not benched: only the front %1 failed, and other "
                               "fronts are still open — cdn stays in the chain")
                    .arg(dial.dialedCdnKey->section(QLatin1Char('|'), 0, 0)));
    else if (transportVerdictIsTrustworthy(now, d.routeNotes.foreignRouteSeenAt))
        rememberBadTransport(t);
    else
        m_s.log(QStringLiteral("transport not benched: this device was last seen coming out "
                               "through something that is not our tunnel, so nothing about %1 "
                               "was tested here. Benching it would steer the next half hour on "
                               "somebody else's evidence.")
                    .arg(t));

    // Emptied before burnLastChainPick runs, so that call does not find cdn as the pick to burn.
    if (frontOnly)
        dial.chainPick.clear();
    m_s.chain().burnLastChainPick();

    BenchState::Penalties& p = d.bench.penalties;
    // After the clock was moved back, an old deadline can lie far ahead. With the clock set back
    // one hour, a bench that had 2 minutes left would last 62, and the cap cuts it to 5.
    for (BenchEntry& entry : p.penalizedIps)
        capExpiry(entry.until, now, kLongestAddressBench);
    for (Millis& until : p.penalizedCdnEndpoints)
        capExpiry(until, now, kCdnBench);
    // Pruned before the inserts below, which skip an address that is already in the map: an
    // expired entry left there would keep the fresh bench from being written.
    p.penalizedIps.removeIf([now](const auto& it) { return it.value().until <= now; });
    p.penalizedCdnEndpoints.removeIf([now](const auto& it) { return it.value() <= now; });

    const bool leavingSlow = d.probe.current.leavingSlowPath;
    // The front is benched for 5 minutes even when its report is withheld: the bench steers this
    // device, while the report is a claim about the country. insert overwrites, so a repeated
    // failure starts the 5 minutes again.
    if (dial.dialedCdnKey && !dial.dialedCdnKey->isEmpty()) {
        p.penalizedCdnEndpoints.insert(*dial.dialedCdnKey, now + kCdnBench);
        if (group)
            m_s.log(QStringLiteral("front report skipped: the engine group owns the choice, so "
                                   "the front that failed is not knowable from here"));
        else if (!leavingSlow && m_s.seams().queueBlockReport)
            m_s.seams().queueBlockReport(QStringLiteral("front"),
                                         dial.dialedCdnKey->section(QLatin1Char('|'), 0, 0));
    }
    if (!dial.dialedEntryIp.isEmpty() && !group && !leavingSlow && m_s.seams().queueBlockReport)
        m_s.seams().queueBlockReport(QStringLiteral("ip"), dial.dialedEntryIp);
    if (leavingSlow)
        m_s.log(QStringLiteral("block report skipped: this path carried traffic, it was slow — "
                               "moving off it here, not condemning it for the country"));
    if (group) {
        m_s.log(QStringLiteral("endpoint penalty skipped: the engine group owns the choice, so "
                               "the endpoint that failed is not knowable from here"));
        // With no endpoint to bench, the pool would look as good as before and the next dial would
        // repeat this one. The flag makes the next resolve leave the pool, and
        // takeForcedChainEscalation uses it up.
        d.chain.forceChainEscalation = true;
        return;
    }

    QStringList parts;
    // A dial that names its server charges the server's whole pool for 5 minutes. Addresses
    // already benched keep their deadline. The net stays empty here and is stamped by
    // persistEndpointBench.
    if (!dial.dialedEntryNode.isEmpty()) {
        for (const QString& ip : m_s.resolveEntryPool(dial.dialedEntryNode))
            if (!ip.isEmpty() && !p.penalizedIps.contains(ip))
                p.penalizedIps.insert(ip, {QString(), now + kNodeBench, kNodeFailover});
        parts << QStringLiteral("every entry IP of %1 for 5m").arg(dial.dialedEntryNode);
    }
    // An address that belongs to the pool above was benched for 5 minutes a moment ago and is left
    // at that; one outside it gets 2 minutes.
    if (!dial.dialedEntryIp.isEmpty()) {
        if (!p.penalizedIps.contains(dial.dialedEntryIp))
            p.penalizedIps.insert(dial.dialedEntryIp,
                                  {QString(), now + kEndpointBench, kEndpointFailover});
        parts << QStringLiteral("%1 for 2m").arg(dial.dialedEntryIp);
    }
    persistEndpointBench();
    if (parts.isEmpty())
        m_s.log(QStringLiteral("endpoint penalty: nothing to bench — this dial named neither a "
                               "node nor an address, so there is no endpoint to hold against"));
    else
        m_s.log(QStringLiteral("endpoint penalty: benching ") +
                parts.join(QStringLiteral(" and ")));
}

// Expired entries are dropped on lookup, so no timer has to clear the bench. An entry whose
// deadline equals now has expired. The erase can invalidate iterators, so do not call this while
// iterating over penalizedIps.
bool EndpointPenalties::ipPenalized(const QString& address) {
    auto& map = m_s.deps().bench.penalties.penalizedIps;
    const auto it = map.find(address);
    if (it == map.end())
        return false;
    const Millis now = m_s.wallNow();
    capExpiry(it->until, now, kLongestAddressBench);
    if (it->until <= now) {
        map.erase(it);
        return false;
    }
    return true;
}

// An empty key means the network cannot be identified; entries are then not stored, and none are
// restored. Otherwise the key is the first 16 hex digits of a SHA-256, so the digest itself does
// not reach the preferences.
QString EndpointPenalties::benchNetworkKey() const {
    if (!m_s.seams().networkDigest)
        return {};
    const QString digest = m_s.seams().networkDigest();
    if (digest.isEmpty())
        return {};
    return QString::fromLatin1(
        QCryptographicHash::hash(digest.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// Works in two passes: entries without a network get the current one, even when there are no
// preferences, and then the map is written out. Entries stamped earlier keep their network, so a
// bench taken elsewhere is not moved to this one.
void EndpointPenalties::persistEndpointBench() {
    const SelectionDeps& d = m_s.deps();
    const QString key = benchNetworkKey();
    bool unnamed = false;
    for (BenchEntry& entry : d.bench.penalties.penalizedIps) {
        if (entry.net.isEmpty()) {
            entry.net = key.isEmpty() ? kUnnamedNetwork : key;
            unnamed = unnamed || key.isEmpty();
        }
    }
    if (unnamed && !d.bench.unnamedNetworkLogged) {
        d.bench.unnamedNetworkLogged = true;
        m_s.log(QStringLiteral("endpoint bench: this network cannot be identified (no readable "
                               "interface address), so what was benched here is kept in memory "
                               "only and will not survive a restart"));
    }
    if (!d.preferences)
        return;
    QStringList texts;
    for (auto it = d.bench.penalties.penalizedIps.cbegin();
         it != d.bench.penalties.penalizedIps.cend(); ++it) {
        const BenchEntry& e = it.value();
        if (e.net.isEmpty() || e.net == kUnnamedNetwork || e.why == kEngineOwnNetwork)
            continue;
        texts << StoredBenchEntry{it.key(), e}.toText();
    }
    // The stored list is replaced, not merged: what memory does not hold at this point is gone
    // from the preferences too.
    if (texts.isEmpty())
        d.preferences->remove(prefkeys::kEndpointBench);
    else
        d.preferences->setStringList(prefkeys::kEndpointBench, texts);
}

// The count tells a later restoreEndpointBench that the stored bench is void. The map is not
// changed here; what it holds at the call is what gets stored.
void EndpointPenalties::endpointBenchVoided() {
    ++m_s.deps().bench.benchVoids;
    persistEndpointBench();
}

void EndpointPenalties::restoreEndpointBench() {
    const SelectionDeps& d = m_s.deps();
    if (!d.preferences)
        return;
    const QStringList stored =
        d.preferences->getStringList(prefkeys::kEndpointBench).value_or(QStringList());
    if (stored.isEmpty())
        return;
    const QString key = benchNetworkKey();
    if (d.bench.benchVoids > 0) {
        m_s.log(QStringLiteral(
            "endpoint bench: not restored — it was voided before it could be read back"));
        return;
    }
    const Millis now = m_s.wallNow();
    const Millis cap = now + kRestoreCap;
    int foreign = 0;
    bool capped = false;
    QStringList notes;
    // A copy to edit by index: entries that are skipped below keep their stored text, and a write
    // replaces just the capped ones.
    QStringList rewritten = stored;
    for (qsizetype i = 0; i < stored.size(); ++i) {
        auto parsed = StoredBenchEntry::fromText(stored[i]);
        if (!parsed || parsed->entry.until <= now)
            continue;
        if (key.isEmpty() || parsed->entry.net != key) {
            ++foreign;
            continue;
        }
        // A bench already in memory is newer than the stored one and wins.
        if (d.bench.penalties.penalizedIps.contains(parsed->address))
            continue;
        // An entry with 900 s left is cut to 300 s. The cut is written back below; otherwise each
        // restart would cap again from its own now and the bench could go on for the full 900 s.
        if (parsed->entry.until > cap) {
            parsed->entry.until = cap;
            rewritten[i] = parsed->toText();
            capped = true;
        }
        d.bench.penalties.penalizedIps.insert(parsed->address, parsed->entry);
        notes << QStringLiteral("%1 (%2, %3s left)")
                     .arg(parsed->address, parsed->entry.why)
                     .arg((parsed->entry.until - now) / 1000);
    }
    if (foreign > 0)
        m_s.log(QStringLiteral("endpoint bench: %1 address(es) benched before the restart were "
                               "NOT restored — they were benched on another network, or this one "
                               "cannot be identified, and a bench is only true where it was taken")
                    .arg(foreign));
    if (!notes.isEmpty())
        m_s.log(QStringLiteral("endpoint bench: restored %1 — benched before the restart, on "
                               "this same network; kept on this device only, reported to no one")
                    .arg(notes.join(QStringLiteral(", "))));
    if (capped)
        d.preferences->setStringList(prefkeys::kEndpointBench, rewritten);
}

// The port tier is loaded even without preferences. A missing time for the last good transport
// stays unset, which deviceRemembersATransport accepts.
void EndpointPenalties::loadLastGood() {
    const SelectionDeps& d = m_s.deps();
    m_s.portTier().load();
    if (!d.preferences)
        return;
    PreferencesStore& prefs = *d.preferences;
    d.transportMemory.lastGoodNode = prefs.getString(prefkeys::kLastGoodNode);
    d.transportMemory.lastGoodIp = prefs.getString(prefkeys::kLastGoodIp);
    d.transportMemory.lastGoodTransport =
        prefs.getString(prefkeys::kLastGoodTransport).value_or(QString());
    d.transportMemory.lastGoodTransportAt = prefs.getInt(prefkeys::kLastGoodTransportAt);
    const Millis now = m_s.wallNow();
    for (const QString& text :
         prefs.getStringList(prefkeys::kBadTransports).value_or(QStringList())) {
        const auto parsed = StoredTransportDeadline::fromText(text);
        // Expired marks are dropped and the rest held to 30 minutes from now, so a stored deadline
        // far ahead cannot lock a transport out.
        if (parsed && parsed->until > now)
            d.transportMemory.transportDeadUntil.insert(
                parsed->transport, std::min(parsed->until, now + kTransportDead));
    }
    restoreEndpointBench();
}

// Success wipes the dead mark as well, or the transport would be remembered as good and still be
// passed over as dead.
void EndpointPenalties::rememberGoodTransport(const QString& transport) {
    if (transport.isEmpty())
        return;
    TransportMemory& memory = m_s.deps().transportMemory;
    memory.transportDeadUntil.remove(transport);
    memory.lastGoodTransport = transport;
    memory.lastGoodTransportAt = m_s.wallNow();
    persistTransportMemory();
}

void EndpointPenalties::rememberBadTransport(const QString& transport) {
    if (transport.isEmpty())
        return;
    TransportMemory& memory = m_s.deps().transportMemory;
    // The base transport is never marked dead: without it nothing is left to fall back to.
    if (transport != QLatin1String("reality"))
        memory.transportDeadUntil.insert(transport, m_s.wallNow() + kTransportDead);
    // Also done for the base transport: a transport that has just failed must not lead the next
    // dial as the remembered one.
    if (transport == memory.lastGoodTransport) {
        memory.lastGoodTransport.clear();
        memory.lastGoodTransportAt.reset();
    }
    persistTransportMemory();
}

void EndpointPenalties::persistTransportMemory() {
    const SelectionDeps& d = m_s.deps();
    if (!d.preferences)
        return;
    PreferencesStore& prefs = *d.preferences;
    const TransportMemory& memory = d.transportMemory;
    const Millis now = m_s.wallNow();
    // Transport and time are written and removed together, so a time cannot end up next to a
    // transport it does not belong to. A memory without a time is stored with the current one.
    if (!memory.lastGoodTransport.isEmpty()) {
        prefs.setString(prefkeys::kLastGoodTransport, memory.lastGoodTransport);
        prefs.setInt(prefkeys::kLastGoodTransportAt, memory.lastGoodTransportAt.value_or(now));
    } else {
        prefs.remove(prefkeys::kLastGoodTransport);
        prefs.remove(prefkeys::kLastGoodTransportAt);
    }
    QStringList texts;
    for (auto it = memory.transportDeadUntil.cbegin(); it != memory.transportDeadUntil.cend(); ++it)
        if (it.value() > now)
            texts << StoredTransportDeadline{it.key(), it.value()}.toText();
    prefs.setStringList(prefkeys::kBadTransports, texts);
}

QString EndpointPenalties::rememberedGoodTransport() const {
    return deviceRemembersATransport() ? m_s.deps().transportMemory.lastGoodTransport : QString();
}

bool EndpointPenalties::deviceRemembersATransport() const {
    const TransportMemory& memory = m_s.deps().transportMemory;
    if (memory.lastGoodTransport.isEmpty())
        return false;
    // A memory without a time was written before times were kept: it still counts. A time
    // more than that far off either way (tampered, or before 1970) has expired.
    if (!memory.lastGoodTransportAt)
        return true;
    // With a limit of 12 h, an age of 11 h counts and one of exactly 12 h does not. A time one
    // hour ahead gives -1 h and still counts; when elapsedSince has no answer the memory is
    // treated as expired.
    const std::optional<Millis> age = elapsedSince(*memory.lastGoodTransportAt, m_s.wallNow());
    return age && (*age < kRememberedFor) && (*age > -kRememberedFor);
}

// The flag is cleared with the timer, or recordUsage would think a check was still pending and
// schedule none for the new dial.
void EndpointPenalties::cancelLastGoodDetection() {
    m_lastGoodTimer.cancel();
    m_s.deps().transportMemory.current.lastGoodDetectionScheduled = false;
}

void EndpointPenalties::recordUsage(qint64 totalDelta, qint64 receivedDelta) {
    const SelectionDeps& d = m_s.deps();
    // Received bytes show that something answers through the tunnel, so queued reports are flushed
    // now; sent bytes alone do not count.
    if (receivedDelta > 0 && m_s.seams().flushBlockReports)
        m_s.seams().flushBlockReports();
    if (totalDelta <= 0)
        return;
    if (!m_s.usableCredential().isEmpty()) {
        // Takes back what suspendCredentialDialingWithoutTraffic counted, so a credential that
        // carries traffic is not suspended.
        d.dialRecord.credentialDialsWithoutTraffic = 0;
        if (!d.deviceSession.deviceUuidConfirmed) {
            d.deviceSession.deviceUuidConfirmed = true;
            if (d.preferences)
                d.preferences->setBool(prefkeys::kDeviceUuidConfirmed, true);
        }
    }
    // The flag stays set until cancelLastGoodDetection, so repeated usage reports start one check
    // and do not push the 8 s delay back.
    if (!d.transportMemory.current.lastGoodDetectionScheduled && m_s.stickyLastGoodEnabled()) {
        d.transportMemory.current.lastGoodDetectionScheduled = true;
        m_lastGoodTimer.start(kLastGoodDetectDelay, [this] { detectAndPersistLastGood(); });
    }
}

// Asks which address the traffic comes out of and, if it is one of our servers, remembers that
// server and address for stickyLastGoodLeads. The callable is copied to a local so it lives
// through the wait, and the token is tested before this object is used again.
QCoro::Task<void> EndpointPenalties::detectAndPersistLastGood() {
    if (!m_s.stickyLastGoodEnabled() || !m_s.seams().fetchExitIp)
        co_return;
    const LivenessToken alive = m_s.liveness();
    auto fetch = m_s.seams().fetchExitIp;
    const QString ip = co_await fetch();
    if (!alive || ip.isEmpty())
        co_return;
    const SelectionDeps& d = m_s.deps();
    const auto node = d.remoteConfig.nodeForEntryIp(ip);
    if (!node) {
        if (m_s.seams().foreignRouteNote)
            if (const auto note = m_s.seams().foreignRouteNote(ip))
                m_s.log(*note);
        // The exit is neither one of our servers nor the line's own address, so something else
        // carries the traffic. The noted time makes transport verdicts untrustworthy for the next
        // 120 s.
        if (!d.routeNotes.lineExitIp.isEmpty() && d.routeNotes.lineExitIp != ip)
            d.routeNotes.foreignRouteSeenAt = m_s.wallNow();
        co_return;
    }
    TransportMemory& memory = d.transportMemory;
    // An unchanged answer ends here and spares the preference writes.
    if (memory.lastGoodNode == *node && memory.lastGoodIp == ip)
        co_return;
    memory.lastGoodNode = *node;
    memory.lastGoodIp = ip;
    if (d.preferences) {
        d.preferences->setString(prefkeys::kLastGoodNode, *node);
        d.preferences->setString(prefkeys::kLastGoodIp, ip);
    }
}

} // namespace velk
