/*
 * Assembles the client's object graph and guards access to its settings store. createDefault()
 * gathers the platform parts and moves them into a new context, whose members then draw on those
 * parts. The settings store comes later, through initSettings(); until that succeeds, settings()
 * answers with an error.
 */
#include "core/app_context.h"

#include "core/async/qt_scheduler.h"
#include "core/net/qt_network.h"
#include "core/platform/protected_preference.h"
#include "core/settings/settings_store.h"

namespace velk {

AppContext::AppContext(Parts parts)
    : m_parts(std::move(parts)) {}

// Defined here because the header only forward-declares SettingsStore, and deleting the one
// m_settings owns needs the complete type.
AppContext::~AppContext() = default;

Result<SettingsStore*, QString> AppContext::settings() {
    if (!m_settings)
        return fail(QStringLiteral("SettingsStore.init() not called"));
    return m_settings.get();
}

Result<SettingsStore*, QString> AppContext::initSettings() {
    auto store = SettingsStore::init(preferences(), locale(), deployment());
    if (!store)
        return fail(store.error());
    m_settings = std::move(*store);
    return m_settings.get();
}

Result<std::unique_ptr<AppContext>, QString> AppContext::createDefault() {
    auto deployment = Deployment::load();
    if (!deployment)
        return fail(deployment.error());
    auto preferences = SettingsPreferences::open();
    auto scheduler = std::make_unique<QtScheduler>();
    // Built before Parts takes its arguments: the scheduler object keeps its address when its
    // pointer moves, but *deployment is moved from below.
    auto network = std::make_unique<QtNetworkSeam>(*scheduler, *deployment);
    Parts parts{
        .scheduler = std::move(scheduler),
        .secureRandom = std::make_unique<SecureRandom>(),
        .seededRandom = std::make_unique<SeededRandom>(),
        .preferences = preferences ? std::move(*preferences) : nullptr,
        .locale = std::make_unique<SystemLocaleProvider>(),
        .deployment = std::move(*deployment),
        .package = PackageInfo::current(),
        .secretProtection = std::make_unique<SecretProtection>(
#ifndef _WIN32
            defaultSecretKeyFolder()
#endif
                ),
        .network = std::move(network),
    };
    return std::make_unique<AppContext>(std::move(parts));
}

} // namespace velk
