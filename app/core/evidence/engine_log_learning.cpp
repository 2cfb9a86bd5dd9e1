/*
 * Turns dial errors in the engine's log into benched addresses and block reports. A fetched ring
 * goes to consumeEngineRing, which ignores a text equal to the last one, counts a failure for an
 * address only when it shows lines not counted before, and hands addresses with two or more
 * counted failures to actOn. The counters, line fingerprints and dead addresses live in the shared
 * EngineEvidence, the benched ones in BenchState. liveEngineDeadIps prunes the dead addresses when
 * they are asked for.
 */
#include "core/evidence/engine_log_learning.h"

#include "core/evidence/block_report_queue.h"
#include "core/evidence/dead_dial_lines.h"
#include "core/evidence/engine_ring_reader.h"
#include "core/evidence/evidence_seams.h"
#include "core/log/connect_log.h"
#include "core/remote_config/remote_config.h"
#include "core/state/bench_state.h"
#include "core/state/device_session_state.h"
#include "core/state/dial_record.h"
#include "core/state/engine_evidence.h"
#include "core/state/group_trace.h"

#include <QList>
#include <QMap>
#include <algorithm>

namespace velk {

namespace {

// Lower case, as readEngineRing stores the protocols it collects.
const QString kTcp = QStringLiteral("tcp");

} // namespace

bool udpFamilyInPlay(const QSet<QString>& members, bool hysteria2, bool tuic, bool xhttp,
                     const QStringList& ready) {
    // An empty list restricts nothing. With tuic set, `ready` empty and members holding only
    // "hysteria2", tuic is not usable.
    const auto usable = [&](bool flag, const QString& family) {
        return flag && (ready.isEmpty() || ready.contains(family)) &&
               (members.isEmpty() || members.contains(family));
    };
    return usable(hysteria2, QStringLiteral("hysteria2")) || usable(tuic, QStringLiteral("tuic")) ||
           usable(xhttp, QStringLiteral("xhttp"));
}

EngineLogLearning::EngineLogLearning(Deps deps)
    : m_deps(deps) {}

QCoro::Task<void> EngineLogLearning::learnDeadEntryIpsFromEngine() {
    // The token is taken before the coroutine suspends and tested first on resuming, because the
    // object may be gone by then and consumeEngineRing uses its members.
    const LivenessToken alive = m_liveness.token();
    auto fetch = m_deps.engineLog.fetchTunnelLogs();
    const std::optional<QString> ring = co_await std::move(fetch);
    if (!alive || !ring || ring->isEmpty())
        co_return;
    consumeEngineRing(*ring);
}

// A server without entry addresses adds nothing, and an address shared by several servers appears
// once.
QSet<QString> EngineLogLearning::knownEntryAddresses() const {
    QSet<QString> known;
    for (const RemoteServer& server : m_deps.remoteConfig.servers())
        if (const std::optional<QStringList> ips = m_deps.remoteConfig.entryIpsFor(server.id))
            for (const QString& ip : *ips)
                known.insert(ip);
    return known;
}

bool EngineLogLearning::udpInPlayForCurrentNode() {
    const QString& node = m_deps.dialRecord.current.dialedNode;
    const RemoteConfigService& config = m_deps.remoteConfig;
    const std::optional<Hysteria2Config> hysteria2 = config.hysteria2For(node);
    // A hysteria2 configuration counts only with a certificate; xhttp below also needs the
    // configuration's xhttpApple switch.
    const bool hysteria2Usable = hysteria2 && !hysteria2->certificate.isEmpty();
    const bool tuicUsable = config.tuicFor(node).has_value();
    const bool xhttpUsable = config.xhttpFor(node).has_value() && config.values().xhttpApple;
    return udpFamilyInPlay(
        m_deps.groupTrace.members(), hysteria2Usable, tuicUsable, xhttpUsable,
        m_deps.deviceSession.narrowedReadyTransports(m_deps.scheduler.wallNow()));
}

void EngineLogLearning::consumeEngineRing(const QString& text) {
    EngineEvidence& evidence = m_deps.evidence;
    const QString fingerprint = textFingerprint(text);
    if (fingerprint == evidence.lastConsumedFingerprint)
        return;
    // Stored before the text is parsed, so a text that turns out to be an error report or to hold
    // no dial errors is not parsed again either.
    evidence.lastConsumedFingerprint = fingerprint;
    // Newest lines first: a long ring is read only as far back as it has to be.
    const QSet<QString> known = knownEntryAddresses();
    // The lines in the result are views into `text`, which must stay unchanged until this method
    // is done.
    const std::optional<QList<AddressDialLines>> reading = readEngineRing(text, known);
    if (!reading || reading->isEmpty())
        return;

    // Points into `reading`, which is const and so keeps its elements in place.
    QList<const AddressDialLines*> candidates;
    for (const AddressDialLines& entry : *reading) {
        CountedLineMemory& memory = evidence.engineCountedDialLines[entry.address];
        bool newEvidence = false;
        for (const QStringView line : entry.lines) {
            const QString lineFingerprint = textFingerprint(line);
            // A line still in the ring from an earlier reading is no new evidence.
            if (memory.fingerprints.contains(lineFingerprint))
                continue;
            newEvidence = true;
            memory.fingerprints.insert(lineFingerprint);
            memory.order.append(lineFingerprint);
            // `order` and `fingerprints` hold the same entries, and the oldest leaves both. The
            // capacity must not be below the number of lines read per address, or lines still in
            // the ring would be counted again.
            while (memory.order.size() > CountedLineMemory::kCapacity)
                memory.fingerprints.remove(memory.order.takeFirst());
        }
        // One reading adds at most one failure per address, however many new lines it has. Lines
        // without a readable cause are remembered but not counted.
        if (newEvidence && !entry.cause.isEmpty())
            candidates.append(&entry);
    }

    // Runs before the counting below, so counters of addresses that left the configuration do not
    // linger. The candidates point into the reading, not into these maps, and stay valid.
    forgetEngineEvidenceOutside(known);
    if (candidates.isEmpty())
        return;

    const bool udpInPlay = udpInPlayForCurrentNode();
    const Millis now = m_deps.scheduler.wallNow();
    bool actedOn = false;
    for (const AddressDialLines* candidate : std::as_const(candidates)) {
        // A missing counter starts at 0: the first reading makes it 1 and is passed over, the
        // second makes it 2 and acts. Each later reading with new lines acts again.
        const int count = ++evidence.engineDialFailures[candidate->address];
        if (count < 2)
            continue;
        actedOn = true;
        actOn(*candidate, udpInPlay, now);
    }
    // Written once after the loop, not once per address.
    if (actedOn)
        m_deps.selection.persistEndpointBench();
}

// Benches the address, marks it dead, then either queues a block report or logs why there is none.
// The caller has already counted the failure and saves the bench afterwards.
void EngineLogLearning::actOn(const AddressDialLines& failed, bool udpInPlay, Millis now) {
    EngineEvidence& evidence = m_deps.evidence;
    const QString& address = failed.address;
    const QString& cause = failed.cause;
    const QSet<QString>& protocols = failed.protocols;
    const bool addressAtFault = blamesTheAddress(failed.kind);
    auto& penalized = m_deps.bench.penalties.penalizedIps;
    // An entry already on the bench keeps its own expiry and reason.
    if (!penalized.contains(address)) {
        // A cause that may be this device's network is benched here but never kept across a
        // restart.
        penalized.insert(address,
                         BenchEntry{.net = QString(),
                                    .until = now + kBenchFor,
                                    .why = addressAtFault ? QStringLiteral("engine")
                                                          : QStringLiteral("engine-own-network")});
    }
    // Unlike the bench entry, this mark is renewed on every call and runs five minutes from `now`.
    evidence.engineDeadIps.insert(address, now + kBenchFor);
    m_deps.log.add(QStringLiteral("engine could not dial %1 — benching it for %2m (seen %3×, "
                                  "from the engine log)")
                       .arg(address)
                       .arg(kBenchFor / 60'000)
                       .arg(evidence.engineDialFailures.value(address)));

    // Tested before the question of fault, so a failure seen on TCP alone is not reported while a
    // UDP family is usable, even if the address is to blame. Protocols {tcp, udp} have size 2 and
    // go on to the next branch.
    if (protocols.size() == 1 && protocols.contains(kTcp) && udpInPlay) {
        m_deps.log.add(QStringLiteral("not reporting ") + address +
                       QStringLiteral(" to the control plane — only its TCP members failed, and "
                                      "this device has UDP transports it can authenticate on "
                                      "that did not. A country-wide verdict would take those "
                                      "down with it."));
    } else if (addressAtFault) {
        m_deps.reports.queueBlockReport(QStringLiteral("ip"), address);
    } else if (failed.kind == DialCause::Unreadable) {
        m_deps.log.add(QStringLiteral("not reporting ") + address +
                       QStringLiteral(" to the control plane — the system's reason \"") + cause +
                       QStringLiteral("\" is not in a language this client reads, so a refusal "
                                      "cannot be told from this device's network"));
    } else {
        m_deps.log.add(QStringLiteral("not reporting ") + address +
                       QStringLiteral(" to the control plane — \"") + cause +
                       QStringLiteral("\" is this device's network, not the endpoint"));
    }
}

QSet<QString> EngineLogLearning::liveEngineDeadIps() {
    auto& dead = m_deps.evidence.engineDeadIps;
    const Millis now = m_deps.scheduler.wallNow();
    QSet<QString> live;
    for (auto it = dead.begin(); it != dead.end();) {
        capExpiry(it.value(), now, kBenchFor);
        // An entry that expires exactly now still counts as live. erase() returns the next entry,
        // so only the other branch advances the iterator.
        if (it.value() < now) {
            it = dead.erase(it);
        } else {
            live.insert(it.key());
            ++it;
        }
    }
    return live;
}

// An address that leaves `keep` and later returns starts again from zero failures. engineDeadIps
// is not touched here, so a dead mark lasts until its own expiry.
void EngineLogLearning::forgetEngineEvidenceOutside(const QSet<QString>& keep) {
    EngineEvidence& evidence = m_deps.evidence;
    for (auto it = evidence.engineCountedDialLines.begin();
         it != evidence.engineCountedDialLines.end();)
        it = keep.contains(it.key()) ? std::next(it) : evidence.engineCountedDialLines.erase(it);
    for (auto it = evidence.engineDialFailures.begin(); it != evidence.engineDialFailures.end();)
        it = keep.contains(it.key()) ? std::next(it) : evidence.engineDialFailures.erase(it);
}

} // namespace velk
