/*
 * Picks the endpoint a connection is opened to: the destination itself or, in test mode, a
 * loopback endpoint found through the connect map and, for names, the name table. The loopback
 * check comes after both lookups, so it judges whatever they produced.
 */
#include "core/net/connect_route.h"

#include <QHostAddress>

namespace velk {

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // setAddress accepts only address literals, so a host name gives false here without any
    // lookup.
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

Result<ConnectTarget, NetError> routeConnection(const Deployment& deployment,
                                                const ConnectTarget& destination) {
#ifdef VELK_TEST_SEAMS
    if (deployment.testMode()) {
        Deployment::Endpoint mapped = deployment.mapConnect({destination.host, destination.port});
        // A name without an entry of its own is resolved through the name table, never the
        // system resolver; a name the table holds without addresses does not resolve.
        QHostAddress literal;
        // An unchanged endpoint counts as having no map entry. Literals and loopback hosts skip
        // the name table, as they need no resolving.
        if (mapped == Deployment::Endpoint{destination.host, destination.port} &&
            !literal.setAddress(destination.host) && !isLoopbackHost(destination.host)) {
            if (const auto addresses = deployment.testNameLookup(destination.host)) {
                if (addresses->isEmpty())
                    return fail(NetError{
                        NetError::Kind::NameLookupFailed,
                        QStringLiteral("test mode: %1 does not resolve").arg(destination.host)});
                // The first address goes through the map again with the original port, so an entry
                // written for the address also serves the name.
                mapped = deployment.mapConnect({addresses->first(), destination.port});
            }
        }
        // A name missing from both tables arrives here unchanged and is refused.
        if (!isLoopbackHost(mapped.host))
            return fail(NetError{NetError::Kind::Refused,
                                 QStringLiteral("test mode: %1:%2 is not mapped to loopback")
                                     .arg(destination.host)
                                     .arg(destination.port)});
        const QString host =
            mapped.host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
                ? QStringLiteral("127.0.0.1")
                : mapped.host;
        return ConnectTarget{host, mapped.port};
    }
#else
    Q_UNUSED(deployment);
#endif
    return destination;
}

} // namespace velk
