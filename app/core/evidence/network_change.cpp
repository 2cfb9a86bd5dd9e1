/*
 * Clears the state learned on the previous network when the device joins another one. Each
 * in-memory part is emptied before the matching call on SelectionMemory, so that what gets stored
 * is the cleared state.
 */
#include "core/evidence/network_change.h"

#include "core/evidence/evidence_seams.h"
#include "core/log/connect_log.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/dial_record.h"
#include "core/state/engine_evidence.h"
#include "core/state/route_notes.h"
#include "core/state/transport_memory.h"

namespace velk {

void NetworkChangeReaction::onNetworkChanged() {
    m_deps.log.add(QStringLiteral(
        "network changed — clearing what the previous network taught us (chain, benched "
        "endpoints, engine verdicts); the working-transport memory stays"));

    m_deps.chain.beginEpisode();
    m_deps.chain.forceChainEscalation = false;
    m_deps.dialRecord.current.chainPick.clear();

    m_deps.bench.clearPenalties();
    // Must follow clearPenalties(), since this call counts on a bench already cleared.
    m_deps.selection.endpointBenchVoided();

    m_deps.engineEvidence.voidEngineEvidence();

    m_deps.transportMemory.transportDeadUntil.clear();
    // Writes the map just emptied, so the old entries do not return from storage.
    m_deps.selection.persistTransportMemory();

    m_deps.routeNotes.lastIpv6Note.clear();
}

} // namespace velk
