/*
 * Builds the link for dialling through the CDN and decides whether a failover group has a real
 * choice between transports. A pick rotates over the fronts by weight, then over the chosen
 * front's addresses, avoiding endpoints that are benched under their host and address key. It
 * writes the chosen host and key to the current dial record. The region step then rewrites the
 * link's path and the credential step its user id. The group member link runs the same chain as a
 * preview and puts the dial record back afterwards.
 */
#include "core/selection/cdn_links.h"

#include "core/deployment/deployment.h"
#include "core/links/share_link.h"
#include "core/model/server_model.h"
#include "core/remote_config/remote_config.h"
#include "core/selection/endpoint_penalties.h"
#include "core/selection/selection.h"
#include "core/state/bench_state.h"
#include "core/state/dial_record.h"
#include "core/state/group_trace.h"

#include <QRegularExpression>
#include <cmath>

namespace velk {

namespace {

// Bounds how often one front can appear in the sequence, however large the ratio between weights.
constexpr int kMaxSlots = 10;

// Each front's share of the sequence follows its weight relative to the lightest front.
QStringList weightedHosts(const QList<CdnFront>& fronts) {
    if (fronts.isEmpty())
        return {};
    int lightest = fronts.first().weight;
    for (const CdnFront& f : fronts)
        lightest = std::min(lightest, f.weight);
    // Keeps the division below valid when a weight is zero or negative.
    lightest = std::max(lightest, 1);
    QList<int> slots;
    int most = 0;
    for (const CdnFront& f : fronts) {
        // Weights 10, 25 and 300 give ratios 1, 2.5 and 30, hence 1, 3 and 10 slots. The lower
        // bound keeps a front with zero weight in the sequence.
        const int n =
            std::clamp(static_cast<int>(std::lround(double(f.weight) / lightest)), 1, kMaxSlots);
        slots << n;
        most = std::max(most, n);
    }
    QStringList sequence;
    // Deals the slots out in rounds so that repeats are spread: A with 2 slots and B with 3 give
    // A, B, A, B, B.
    for (int round = 0; round < most; ++round)
        for (qsizetype i = 0; i < fronts.size(); ++i)
            if (slots[i] > round)
                sequence << fronts[i].hostname;
    return sequence;
}

} // namespace

// A front without fixed addresses yields one empty choice, meaning connect by host name. Loops
// over the choices therefore run at least once for each front.
QStringList CdnLinks::cdnConnectChoices(const CdnFront& front) {
    if (front.connectIps.isEmpty())
        return {QString()};
    return front.connectIps;
}

// The bench map is keyed by this text, so connecting by name has an entry of its own, such as
// "host|dns", apart from the host's fixed addresses.
QString CdnLinks::cdnEndpointKey(const QString& host, const QString& address) {
    return host + QLatin1Char('|') + (address.isEmpty() ? QStringLiteral("dns") : address);
}

// Not a pure read: it adjusts the stored expiry through capExpiry and erases an entry that has run
// out. An expiry equal to the current time counts as over.
bool CdnLinks::cdnEndpointPenalized(const QString& key) {
    auto& map = m_s.deps().bench.penalties.penalizedCdnEndpoints;
    const auto it = map.find(key);
    if (it == map.end())
        return false;
    const Millis now = m_s.wallNow();
    capExpiry(*it, now, EndpointPenalties::kCdnBench);
    if (*it <= now) {
        map.erase(it);
        return false;
    }
    return true;
}

// Real keys contain a "|", so an empty key excludes nothing and the question becomes whether any
// front endpoint is open.
bool CdnLinks::otherFrontEndpointOpen(const QString& key) {
    for (const CdnFront& front : m_s.deps().remoteConfig.values().cdnFronts)
        for (const QString& choice : cdnConnectChoices(front)) {
            const QString other = cdnEndpointKey(front.hostname, choice);
            if (other != key && !cdnEndpointPenalized(other))
                return true;
        }
    return false;
}

// Tells whether an unbenched endpoint exists without advancing the rotator or writing the dial
// record. Without fronts, the fallback link's own host is the only endpoint, and a link without a
// readable host gives false.
bool CdnLinks::strictPickPossible() {
    const RemoteConfigValues& v = m_s.deps().remoteConfig.values();
    if (!isValidVlessLink(v.cdnFallbackLink))
        return false;
    if (!v.cdnFronts.isEmpty())
        return otherFrontEndpointOpen(QString());
    const QString host = hostOfShareLink(v.cdnFallbackLink);
    return !host.isEmpty() && !cdnEndpointPenalized(cdnEndpointKey(host, {}));
}

// An empty result means there is no link to dial. With strict set, benched endpoints are refused;
// without it they serve as a last resort. The dial record is written only just before a link is
// returned, so an empty result leaves its earlier values in place.
QString CdnLinks::pickCdnLink(bool strict) {
    const RemoteConfigValues& v = m_s.deps().remoteConfig.values();
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    const QString base = v.cdnFallbackLink;
    if (!isValidVlessLink(base))
        return {};

    QList<CdnFront> usable;
    // One open endpoint is enough to keep a front in play.
    for (const CdnFront& front : v.cdnFronts) {
        for (const QString& choice : cdnConnectChoices(front))
            if (!cdnEndpointPenalized(cdnEndpointKey(front.hostname, choice))) {
                usable << front;
                break;
            }
    }
    if (strict && usable.isEmpty() && !v.cdnFronts.isEmpty())
        return {}; // every front is benched
    if (usable.isEmpty())
        usable = v.cdnFronts;

    const QStringList sequence = weightedHosts(usable);
    if (!sequence.isEmpty()) {
        // The repeated host names carry the weights, so the rotator is told to keep their order.
        const QString host =
            m_s.rotator().pick(QStringLiteral("cdn-fronts"), sequence, /*preserveOrder=*/true);
        QStringList choices;
        for (const CdnFront& front : usable)
            if (front.hostname == host) {
                choices = cdnConnectChoices(front);
                break;
            }
        QStringList open;
        for (const QString& choice : choices)
            if (!cdnEndpointPenalized(cdnEndpointKey(host, choice)))
                open << choice;
        if (strict && open.isEmpty())
            return {};
        // Each host has its own rotation key, so its addresses take turns independently of the
        // other fronts.
        const QString address = m_s.rotator().pick(QStringLiteral("cdn-front:") + host,
                                                   open.isEmpty() ? choices : open);
        dial.dialedCdnHost = host;
        dial.dialedCdnKey = cdnEndpointKey(host, address);
        return shareLinkForCdnEndpoint(base, host, address);
    }
    // Without fronts the fallback link is returned unchanged. If no host can be read from it, both
    // dial fields are cleared instead of keeping values from an earlier dial.
    if (v.cdnFronts.isEmpty()) {
        const QString host = hostOfShareLink(base);
        if (strict && !host.isEmpty() && cdnEndpointPenalized(cdnEndpointKey(host, {})))
            return {};
        dial.dialedCdnHost =
            host.isEmpty() ? std::optional<QString>() : std::optional<QString>(host);
        dial.dialedCdnKey = host.isEmpty() ? std::optional<QString>()
                                           : std::optional<QString>(cdnEndpointKey(host, {}));
        return base;
    }
    return {};
}

// Adds the tier word and region to the link's path. For "mr-1", "path=%2Fvelk" becomes
// "path=%2Fvelk%2F", the word, then "%2Fmr"; ids that do not start with a listed region, group ids
// included, get "auto".
QString CdnLinks::regionCdnLink(const QString& link, const QString& serverId) const {
    static const QRegularExpression regionOf(QStringLiteral("^(ft|mr|hk)(?:-|$)"));
    // The lookahead rejects a path that continues after "velk", so a link already rewritten is
    // returned unchanged.
    static const QRegularExpression velkPath(QStringLiteral("path=(?:%2[Ff]|/)velk(?![%\\w/])"));
    const auto region = regionOf.match(serverId);
    const QString name = region.hasMatch() ? region.captured(1) : QStringLiteral("auto");
    const auto at = velkPath.match(link);
    if (!at.hasMatch())
        return link;
    const QString word = m_s.deps().deployment.cdnPathTierWord(m_s.deps().dialRecord.dialTier);
    QString out = link;
    out.replace(at.capturedStart(), at.capturedLength(),
                QStringLiteral("path=%2Fvelk%2F") + word + QStringLiteral("%2F") + name);
    return out;
}

// Falls back to the link as given when there is no usable credential or when inserting it would
// make the link invalid.
QString CdnLinks::cdnLinkWithDeviceUuid(const QString& link) const {
    if (link.isEmpty())
        return link;
    const QString credential = m_s.usableCredential();
    if (credential.isEmpty())
        return link;
    const QString with = withUuid(link, credential);
    return isValidVlessLink(with) ? with : link;
}

QString CdnLinks::cdnGroupMemberLink() {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    if (!config.cdnEnabled() || config.cdnForced())
        return {};
    DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    const auto host = dial.dialedCdnHost;
    const auto key = dial.dialedCdnKey;
    const QString link = pickCdnLink(false);
    // The pick above overwrote these fields, but nothing is being dialled here, so the record must
    // again describe the actual dial.
    dial.dialedCdnHost = host;
    dial.dialedCdnKey = key;
    if (link.isEmpty())
        return {};
    return cdnLinkWithDeviceUuid(regionCdnLink(link, dial.dialedNode));
}

bool CdnLinks::crossTransportGroupActive() {
    const RemoteConfigService& config = m_s.deps().remoteConfig;
    const RemoteConfigValues& v = config.values();
    const DialRecord::Dial& dial = m_s.deps().dialRecord.current;
    if (!v.neFailoverTransports || !v.neHealthFailover || dial.pinnedDial)
        return false;
    QStringList candidates;
    // Without a credential none of these transports is a candidate. Shadowsocks is listed on the
    // credential alone; the others also need a configuration block for the node, some with further
    // conditions.
    if (!m_s.credential().isEmpty()) {
        const QString& node = dial.dialedNode;
        candidates << QStringLiteral("shadowsocks");
        if (const auto hy2 = config.hysteria2For(node); hy2 && !hy2->certificate.isEmpty())
            candidates << QStringLiteral("hysteria2");
        if (config.tuicFor(node))
            candidates << QStringLiteral("tuic");
        if (config.xhttpFor(node) && v.xhttpApple)
            candidates << QStringLiteral("xhttp");
        if (const auto proxy = config.webproxyFor(node);
            config.webproxyPublished() && proxy && !proxy->sni.isEmpty())
            candidates << QStringLiteral("webproxy");
    }
    return groupOwnsChoice(!cdnGroupMemberLink().isEmpty(), candidates,
                           m_s.chain().activeTransport(), m_s.deps().groupTrace.members());
}

// True when something other than the active transport could carry the traffic. With no candidates
// and no foreign trace members, an existing CDN member makes it true for "reality" but not for
// "cdn", where that member is the active transport itself.
bool CdnLinks::groupOwnsChoice(bool memberExists, const QStringList& candidates,
                               const QString& active, const QSet<QString>& traceMembers) {
    for (const QString& c : candidates)
        if (c != active)
            return true;
    if (traceAddsAmbiguity(traceMembers, active))
        return true;
    if (active == QLatin1String("cdn"))
        return false;
    return memberExists;
}

bool CdnLinks::traceAddsAmbiguity(const QSet<QString>& traceMembers, const QString& active) {
    for (const QString& m : traceMembers)
        if (m != active)
            return true;
    return false;
}

} // namespace velk
