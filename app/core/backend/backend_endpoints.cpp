/*
 * Answers the backend clients' questions from the live configuration service. Apart from the
 * primary base, fixed at construction, each answer is asked for anew on every call, so a changed
 * configuration shows at the next request. The service is held by reference and must outlive this
 * object.
 */
#include "core/backend/backend_endpoints.h"

#include "core/remote_config/remote_config.h"

namespace velk {

RemoteConfigEndpoints::RemoteConfigEndpoints(RemoteConfigService& config, QString primaryBase)
    : m_config(config)
    , m_primary(std::move(primaryBase)) {}

QStringList RemoteConfigEndpoints::mirrorBases() const {
    return m_config.verifyProxyBaseUrls();
}

bool RemoteConfigEndpoints::reportViaNode() const {
    return m_config.values().reportViaNode;
}

QString RemoteConfigEndpoints::reportCountry() const {
    return m_config.reportCountry();
}

void RemoteConfigEndpoints::adoptInstallKey(const QString& deviceId) {
    m_config.adoptInstallKey(deviceId);
}

} // namespace velk
