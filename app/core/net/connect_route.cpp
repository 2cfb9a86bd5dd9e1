#include "core/net/connect_route.h"

#include <QHostAddress>

namespace velk {

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

Result<ConnectTarget, NetError> routeConnection(const Deployment& deployment,
                                                const ConnectTarget& destination) {
#ifdef VELK_TEST_SEAMS
    if (deployment.testMode()) {
        const Deployment::Endpoint mapped =
            deployment.mapConnect({destination.host, destination.port});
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
