// Applying one configuration document, key by key, for trusted and untrusted sources.
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/model/config_keys.h"
#include "core/model/transport.h"
#include "core/remote_config/remote_config.h"

#include <QJsonArray>

namespace velk {

namespace ck = config_keys;

namespace {

// A missing key yields an Undefined value rather than JSON null, so the parsers can tell the two
// apart.
QJsonValue at(const QJsonObject& document, const char* key) {
    return document.value(QLatin1String(key));
}

// An empty optional leaves the field as it was. This makes applying a document a merge: a key
// whose parser returns nothing keeps the value from an earlier document or the built-in default.
template <typename T>
void adopt(T& field, std::optional<T> value) {
    if (value)
        field = std::move(*value);
}

void adoptWhenPresent(bool& field, const QJsonValue& value) {
    adopt(field, ck::flagWhenPresent(value));
}

} // namespace

// Returns false only when the country guard refuses the document, and then neither m_values nor
// the entry addresses have been touched. The guard must therefore stay ahead of the first adopt.
bool RemoteConfigService::apply(const QJsonObject& document, bool trusted) {
    // Cleared even if the document is then ignored, so the address never outlives the document it
    // came with. Only applyPlacement sets it again, which means a document from a mirror leaves it
    // empty.
    m_egressIp.clear();

    // A document fetched through the tunnel is placed in the tunnel's country; a direct
    // placement by address outranks it.
    const QString newCountry = ck::country(at(document, ck::kCc));
    const bool newSourceIsIp = ck::countrySource(at(document, ck::kCcSrc)) == QLatin1String("ip");
    if (configWouldDowngradeCountry(newCountry, m_placedByIp, m_placedCountry, newSourceIsIp)) {
        m_deps.log.add(QStringLiteral("config: ignored — it is ") + newCountry +
                       QStringLiteral("'s, and the backend could not place this request (it "
                                      "went out through the tunnel). We were placed in ") +
                       m_placedCountry +
                       QStringLiteral(" and keep that until a direct fetch says otherwise"));
        return false;
    }

    // These two limits are taken from either kind of source; the server list below is taken from a
    // trusted one only.
    adopt(m_values.tunnelMtu, ck::tunnelMtu(at(document, ck::kTunnelMtu)));
    adopt(m_values.premiumDownMbps, ck::premiumDownMbps(at(document, ck::kPremiumDownMbps)));
    if (trusted)
        adopt(m_values.servers, ck::servers(at(document, ck::kServers)));
    m_entries.mergeEntryIps(document, trusted);
    if (trusted)
        applyTrustedValues(document);
    else
        applyUntrustedValues(document);
    return true;
}

// Two kinds of key are handled here. Those going through adopt or adoptWhenPresent keep their old
// value when the parser returns nothing, while those assigned straight from ck::flag are
// overwritten by every trusted document, whatever they held before.
void RemoteConfigService::applyTrustedValues(const QJsonObject& document) {
    const Deployment& d = m_deps.deployment;
    const QString sni = d.transportTlsServerName();
    RemoteConfigValues& v = m_values;

    m_entries.mergeEntryPool(document);
    v.utlsFpPool = ck::utlsFpPool(at(document, ck::kUtlsFpPool)).value_or(v.utlsFpPool);
    adopt(v.cdnEch, ck::trimmedText(at(document, ck::kCdnEch)));
    adopt(v.cdnMode, ck::cdnMode(at(document, ck::kCdnMode)));
    adopt(v.cdnFallbackLink, ck::rawText(at(document, ck::kCdnFallbackLink)));
    adopt(v.cdnFronts, ck::cdnFronts(at(document, ck::kCdnFronts)));
    applyPlacement(document);
    adopt(v.liveRoutes, ck::liveRoutes(at(document, ck::kLiveRoutes)));

    // For this and the following transport blocks, a block that fails to parse leaves the held one
    // in place. A document can replace a block but cannot remove it by leaving it out.
    if (auto block = Hysteria2Config::fromJson(at(document, ck::kHysteria2), sni))
        v.hysteria2 = std::move(block);
    if (auto block = ShadowsocksConfig::fromJson(at(document, ck::kShadowsocks)))
        v.shadowsocks = std::move(block);
    if (auto block = TuicConfig::fromJson(at(document, ck::kTuic), sni))
        v.tuic = std::move(block);
    if (auto block = XhttpConfig::fromJson(at(document, ck::kXhttp), sni))
        v.xhttp = std::move(block);
    if (auto block = WebproxyConfig::fromJson(at(document, ck::kWebproxy))) {
        v.webproxy = std::move(block);
        // Tells a published block from the built-in one that the constructor puts in the same
        // field.
        v.webproxyPublished = true;
    }
    // The map is replaced as a whole: a node missing from the new one loses its earlier entry. The
    // published mark is combined with "or" so that a map without a webproxy block cannot reset it.
    if (auto map = ck::nodeTransports(at(document, ck::kNodeTransports), sni)) {
        v.nodeTransports = std::move(map->nodes);
        v.webproxyPublished = v.webproxyPublished || map->webproxyPublished;
    }

    adopt(v.transportChain, ck::transportChain(at(document, ck::kTransportChain)));
    v.xhttpApple = ck::flag(at(document, ck::kXhttpApple));
    adopt(v.healthProbeUrl,
          ck::healthProbeUrl(at(document, ck::kHealthProbeUrl), d.defaultHealthProbeUrl(),
                             d.healthProbeResolvers()));
    adopt(v.payloadProbeHost,
          ck::payloadProbeHost(at(document, ck::kPayloadProbeHost), d.defaultPayloadProbeHost()));
    adopt(v.cdnProbeAddressList, ck::cdnProbeAddresses(at(document, ck::kCdnProbeAddresses)));
    adoptWhenPresent(v.deadTunnelFailover, at(document, ck::kDeadTunnelFailover));
    adoptWhenPresent(v.deadTunnelFailoverWin, at(document, ck::kDeadTunnelFailoverWin));
    v.reportViaNode = ck::flag(at(document, ck::kReportViaNode));
    v.neFailoverTransports = ck::flag(at(document, ck::kNeFailoverTransports));
    adoptWhenPresent(v.neHealthFailover, at(document, ck::kNeHealthFailover));
    adoptWhenPresent(v.dnsFakeip, at(document, ck::kDnsFakeip));
    adoptWhenPresent(v.cdnTlsFragmentV2, at(document, ck::kCdnTlsFragmentV2));
    adoptWhenPresent(v.cdnMuxV1, at(document, ck::kCdnMuxV1));
    adopt(v.cdnMuxUuid, ck::trimmedText(at(document, ck::kCdnMuxUuid)));
    adopt(v.forceTransportDevices,
          ck::forceTransportDevices(at(document, ck::kForceTransportDevices)));
    adopt(v.cdnMuxHosts, ck::cdnMuxHosts(at(document, ck::kCdnMuxHosts)));
    adopt(v.neHealthIntervalS, ck::neHealthIntervalS(at(document, ck::kNeHealthIntervalS)));
    adoptWhenPresent(v.stickyLastGood, at(document, ck::kStickyLastGood));

    v.configApplied = true;
    // Has to follow the assignments above, because it reads the secrets back from m_values.
    publishSecretsToTheTrail();
}

void RemoteConfigService::applyPlacement(const QJsonObject& document) {
    const QString cc = ck::country(at(document, ck::kCc));
    const QJsonValue source = at(document, ck::kCcSrc);
    // A "hint" source does not move the placement: with "fr" held, a document carrying "de" as a
    // hint leaves "fr" in place.
    if (ck::isTwoLetterCountry(cc) && ck::countrySource(source) != QLatin1String("hint"))
        m_placedCountry = cc;
    if (auto ip = ck::egressIp(at(document, ck::kEgressIp)))
        m_egressIp = *ip;
    // Nothing in this method resets m_placedByIp, so a later document from a weaker source leaves
    // the mark standing. The saved country is the held one, which may come from an earlier
    // document if this one had no valid code.
    if (source.isString() && source.toString() == QLatin1String("ip")) {
        m_placedByIp = true;
        if (ck::isTwoLetterCountry(m_placedCountry))
            savePlacedCc(m_placedCountry);
    }
}

// A mirror runs on a node that may be compromised or impersonated: it may narrow what the
// client uses, never widen it.
void RemoteConfigService::applyUntrustedValues(const QJsonObject& document) {
    RemoteConfigValues& v = m_values;

    // Intersects the mirror's chain with the held one, in the mirror's order. With A, B, C held
    // and C, A, D offered, the result is C, A. As the result becomes the held chain, a later
    // mirror cannot bring B back; a trusted document can.
    if (auto chain = ck::transportChain(at(document, ck::kTransportChain))) {
        QStringList narrowed;
        for (const QString& name : *chain)
            if (v.transportChain.contains(name))
                narrowed << name;
        // A chain that would lose Reality is dropped whole and the held one stays, which also
        // covers an empty intersection.
        if (narrowed.contains(transportName(Transport::Reality)))
            v.transportChain = narrowed;
    }

    const QJsonValue fronts = at(document, ck::kCdnFronts);
    // An absent or malformed key changes nothing, whereas an empty array removes every front.
    if (fronts.isArray()) {
        QStringList listed;
        for (const QJsonValue& element : fronts.toArray())
            listed << element.toObject()
                          .value(QLatin1String("hostname"))
                          .toString()
                          .trimmed()
                          .toLower();
        // The mirror only selects by hostname. The fronts kept are our own objects, so no other
        // field of the mirror's entries is used. Names are compared in trimmed lower case, and an
        // element that is not an object becomes an empty name.
        QList<CdnFront> kept;
        for (const CdnFront& front : v.cdnFronts)
            if (listed.contains(front.hostname))
                kept << front;
        v.cdnFronts = kept;
    }

    const QJsonValue link = at(document, ck::kCdnFallbackLink);
    // A mirror can only clear the link, with an empty or blank string; a link it offers is
    // ignored.
    if (link.isString() && link.toString().trimmed().isEmpty())
        v.cdnFallbackLink.clear();
}

} // namespace velk
