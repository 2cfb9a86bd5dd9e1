#include "core/evidence/engine_log_learning.h"

#include "core/evidence/block_report_queue.h"
#include "core/evidence/dead_dial_lines.h"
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

const QString kTcp = QStringLiteral("tcp");

// The ring is the plugin's answer "Error: Failed to retrieve logs ..." (possibly indented)
// when some line begins with it.
bool isErrorReport(QStringView text) {
    static const QString marker = QStringLiteral("Error: Failed to retrieve logs");
    for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + 1)) {
        qsizetype i = at;
        while (i > 0 && text[i - 1] != u'\n' && text[i - 1].isSpace())
            --i;
        if (i == 0 || text[i - 1] == u'\n')
            return true;
    }
    return false;
}

// Whether a cause says the address refused or ignored us, rather than that this device's
// own network could not route to it.
bool blamesTheAddress(const QString& cause) {
    return cause == QLatin1String("i/o timeout") || cause == QLatin1String("connection refused");
}

} // namespace

bool udpFamilyInPlay(const QSet<QString>& members, bool hysteria2, bool tuic, bool xhttp,
                     const QStringList& ready) {
    const auto usable = [&](bool flag, const QString& family) {
        return flag && (ready.isEmpty() || ready.contains(family)) &&
               (members.isEmpty() || members.contains(family));
    };
    return usable(hysteria2, QStringLiteral("hysteria2")) || usable(tuic, QStringLiteral("tuic")) ||
           usable(xhttp, QStringLiteral("xhttp"));
}

EngineLogLearning::EngineLogLearning(Deps deps)
    : m_deps(deps) {}

QCoro::Task<void> EngineLogLearning::_learnDeadEntryIpsFromEngine() {
    const LivenessToken alive = m_liveness.token();
    auto fetch = m_deps.engineLog.fetchTunnelLogs();
    const std::optional<QString> ring = co_await std::move(fetch);
    if (!alive || !ring || ring->isEmpty())
        co_return;
    _consumeEngineRing(*ring);
}

QSet<QString> EngineLogLearning::knownEntryAddresses() const {
    QSet<QString> known;
    for (const RemoteServer& server : m_deps.remoteConfig.servers())
        if (const std::optional<QStringList> ips = m_deps.remoteConfig.entryIpsFor(server.id))
            for (const QString& ip : *ips)
                known.insert(ip);
    return known;
}

bool EngineLogLearning::udpInPlayForCurrentNode() {
    const QString& node = m_deps.dialRecord.current._dialedNode;
    const RemoteConfigService& config = m_deps.remoteConfig;
    const std::optional<Hysteria2Config> hysteria2 = config.hysteria2For(node);
    const bool hysteria2Usable = hysteria2 && !hysteria2->certificate.isEmpty();
    const bool tuicUsable = config.tuicFor(node).has_value();
    const bool xhttpUsable = config.xhttpFor(node).has_value() && config.values().xhttpApple;
    return udpFamilyInPlay(
        m_deps.groupTrace.members(), hysteria2Usable, tuicUsable, xhttpUsable,
        m_deps.deviceSession._narrowedReadyTransports(m_deps.scheduler.wallNow()));
}

void EngineLogLearning::_consumeEngineRing(const QString& text) {
    EngineEvidence& evidence = m_deps.evidence;
    const QString fingerprint = textFingerprint(text);
    if (fingerprint == evidence._lastConsumedFingerprint)
        return;
    evidence._lastConsumedFingerprint = fingerprint;
    if (isErrorReport(text))
        return;

    // Newest lines first: a long ring is read only as far back as it has to be.
    const QSet<QString> known = knownEntryAddresses();
    QMap<QString, QList<QStringView>> lists;
    QStringList metOrder;
    qsizetype full = 0;
    const QStringView all(text);
    qsizetype end = all.size();
    while (end >= 0 && !known.isEmpty()) {
        const qsizetype start = end == 0 ? 0 : all.lastIndexOf(u'\n', end - 1) + 1;
        QStringView line = all.sliced(start, end - start);
        if (line.endsWith(u'\r'))
            line.chop(1);
        forEachDeadDialMatch(line, [&](const DeadDialMatch& match) {
            const QString address = match.address.toString();
            if (!known.contains(address))
                return;
            auto it = lists.find(address);
            if (it == lists.end()) {
                it = lists.insert(address, {});
                metOrder.append(address);
            }
            if (it->size() < kLinesPerAddress) {
                it->append(line);
                if (it->size() == kLinesPerAddress)
                    ++full;
            }
        });
        if (full == known.size() || start == 0)
            break;
        end = start - 1;
    }
    if (lists.isEmpty())
        return;

    struct Candidate {
        QString address;
        QString cause;
        QSet<QString> protocols;
    };
    QList<Candidate> candidates;
    for (const QString& address : std::as_const(metOrder)) {
        QList<QStringView>& lines = lists[address];
        std::reverse(lines.begin(), lines.end());
        QString joined;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                joined += QLatin1Char('\n');
            joined += lines[i];
        }
        const QSet<QString> only{address};
        const QString cause = parseEngineDeadEntryIpReasons(joined, only).value(address);
        const QSet<QString> protocols =
            parseEngineDeadEntryIpProtocols(joined, only).value(address);

        CountedLineMemory& memory = evidence._engineCountedDialLines[address];
        bool newEvidence = false;
        for (const QStringView line : std::as_const(lines)) {
            const QString lineFingerprint = textFingerprint(line);
            if (memory.fingerprints.contains(lineFingerprint))
                continue;
            newEvidence = true;
            memory.fingerprints.insert(lineFingerprint);
            memory.order.append(lineFingerprint);
            while (memory.order.size() > CountedLineMemory::kCapacity)
                memory.fingerprints.remove(memory.order.takeFirst());
        }
        if (newEvidence && !cause.isEmpty())
            candidates.append({address, cause, protocols});
    }

    _forgetEngineEvidenceOutside(known);
    if (candidates.isEmpty())
        return;

    const bool udpInPlay = udpInPlayForCurrentNode();
    const Millis now = m_deps.scheduler.wallNow();
    bool actedOn = false;
    for (const Candidate& candidate : std::as_const(candidates)) {
        const int count = ++evidence._engineDialFailures[candidate.address];
        if (count < 2)
            continue;
        actedOn = true;
        actOn(candidate.address, candidate.cause, candidate.protocols, udpInPlay, now);
    }
    if (actedOn)
        m_deps.selection._persistEndpointBench();
}

void EngineLogLearning::actOn(const QString& address, const QString& cause,
                              const QSet<QString>& protocols, bool udpInPlay, Millis now) {
    EngineEvidence& evidence = m_deps.evidence;
    auto& penalized = m_deps.bench.penalties._penalizedIps;
    if (!penalized.contains(address)) {
        penalized.insert(address, BenchEntry{.net = QString(),
                                             .until = now + kBenchFor,
                                             .why = blamesTheAddress(cause)
                                                        ? QStringLiteral("engine")
                                                        : QStringLiteral("engine-own-network")});
    }
    evidence._engineDeadIps.insert(address, now + kBenchFor);
    m_deps.log.add(QStringLiteral("engine could not dial %1 — benching it for %2m (seen %3×, "
                                  "from the engine log)")
                       .arg(address)
                       .arg(kBenchFor / 60'000)
                       .arg(evidence._engineDialFailures.value(address)));

    if (protocols.size() == 1 && protocols.contains(kTcp) && udpInPlay) {
        m_deps.log.add(QStringLiteral("not reporting ") + address +
                       QStringLiteral(" to the control plane — only its TCP members failed, and "
                                      "this device has UDP transports it can authenticate on "
                                      "that did not. A country-wide verdict would take those "
                                      "down with it."));
    } else if (blamesTheAddress(cause)) {
        m_deps.reports._queueBlockReport(QStringLiteral("ip"), address);
    } else {
        m_deps.log.add(QStringLiteral("not reporting ") + address +
                       QStringLiteral(" to the control plane — \"") + cause +
                       QStringLiteral("\" is this device's network, not the endpoint"));
    }
}

QSet<QString> EngineLogLearning::_liveEngineDeadIps() {
    auto& dead = m_deps.evidence._engineDeadIps;
    const Millis now = m_deps.scheduler.wallNow();
    QSet<QString> live;
    for (auto it = dead.begin(); it != dead.end();) {
        if (it.value() < now) {
            it = dead.erase(it);
        } else {
            live.insert(it.key());
            ++it;
        }
    }
    return live;
}

void EngineLogLearning::_forgetEngineEvidenceOutside(const QSet<QString>& keep) {
    EngineEvidence& evidence = m_deps.evidence;
    for (auto it = evidence._engineCountedDialLines.begin();
         it != evidence._engineCountedDialLines.end();)
        it = keep.contains(it.key()) ? std::next(it) : evidence._engineCountedDialLines.erase(it);
    for (auto it = evidence._engineDialFailures.begin(); it != evidence._engineDialFailures.end();)
        it = keep.contains(it.key()) ? std::next(it) : evidence._engineDialFailures.erase(it);
}

} // namespace velk
