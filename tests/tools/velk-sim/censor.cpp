/*
 * Decides what a simulated censor does to one network path at one moment. judge() walks the rules
 * in the order they were added, skips those that matches() or the timing conditions exclude, and
 * folds the rest into a single Verdict in which the harsher effect wins. The rules are the only
 * state: time, network and flow history come from the caller. engineStarted() fills in the server
 * set that first-route rules are compared with, so it has to run before they can match.
 */
#include "censor.h"

#include <algorithm>

namespace velk::sim {

bool Censor::matches(const CensorRule& r, const PathKey& p, const QString& network) {
    if (r.network && *r.network != network)
        return false;
    if (r.address && *r.address != p.address)
        return false;
    if (r.addressPrefix && !p.address.startsWith(*r.addressPrefix))
        return false;
    if (r.firstRoute && !r.firstRouteServers.contains(p.address))
        return false;
    if (r.port && *r.port != p.port)
        return false;
    // Direct requests have an empty transport, so a transport rule never hits them.
    if (r.transport && (p.transport.isEmpty() || *r.transport != p.transport))
        return false;
    if (r.direct && *r.direct != p.transport.isEmpty())
        return false;
    if (r.udp && *r.udp != p.udp)
        return false;
    if (r.front && r.front->compare(p.front, Qt::CaseInsensitive) != 0)
        return false;
    if (r.dns && r.dns->compare(p.dnsName, Qt::CaseInsensitive) != 0)
        return false;
    return true;
}

void Censor::engineStarted(const QSet<QString>& servers) {
    // Only empty sets are filled, so a later engine start does not replace the first servers.
    for (CensorRule& r : m_rules)
        if (r.firstRoute && r.firstRouteServers.isEmpty())
            r.firstRouteServers = servers;
}

Verdict Censor::judge(const PathKey& path, Millis now, const QString& network,
                      std::optional<Millis> carryingSince,
                      std::optional<Millis> flowOpenedAt) const {
    Verdict v;
    int rank = 0; // drop > reset > throttle/loss > open
    for (const CensorRule& r : m_rules) {
        // A rule is in force from r.from inclusive to r.to exclusive.
        if (now < r.from || now >= r.to || !matches(r, path, network))
            continue;
        if (flowOpenedAt && !r.existing && *flowOpenedAt < r.from)
            continue;
        // With carrying since 10, a rule from 50 and after = 30, the count starts at 50 and the
        // rule bites from 80.
        if (r.after > 0) {
            // Fingerprinting needs a flow to watch: the path has to carry for `after`
            // while the rule is in force.
            if (!carryingSince || now - std::max(*carryingSince, r.from) < r.after)
                continue;
        }
        // Name failure is kept apart from the effect, so it neither outranks nor hides another
        // rule's drop or throttle.
        if (r.dns && r.effect != Effect::Throttle && r.effect != Effect::Loss) {
            v.nameFails = true;
            continue;
        }
        switch (r.effect) {
        case Effect::Drop:
            rank = 3;
            v.effect = Effect::Drop;
            break;
        case Effect::Reset:
            if (rank < 3) {
                rank = 2;
                v.effect = Effect::Reset;
            }
            break;
        case Effect::Throttle:
            if (rank < 2) {
                rank = 1;
                // Throttle and loss share rank 1: Loss keeps the label, but the rate is still
                // recorded. Two throttles of 100 and 50 give 50.
                v.effect = v.effect == Effect::Loss ? Effect::Loss : Effect::Throttle;
                v.rateBytesPerSec = v.rateBytesPerSec > 0
                                        ? std::min(v.rateBytesPerSec, r.rateBytesPerSec)
                                        : r.rateBytesPerSec;
            }
            break;
        case Effect::Loss:
            if (rank < 2) {
                rank = 1;
                v.effect = Effect::Loss;
                v.loss = std::max(v.loss, r.loss);
            }
            break;
        case Effect::Open:
            break;
        }
    }
    return v;
}

} // namespace velk::sim
