#include "core/app_context.h"

#include "core/async/qt_scheduler.h"
#include "core/settings/settings_store.h"

namespace velk {

AppContext::AppContext(Parts parts)
    : m_parts(std::move(parts)) {}

AppContext::~AppContext() = default;

Result<SettingsStore*, QString> AppContext::settings() {
    if (!m_settings)
        return fail(QStringLiteral("SettingsStore.init() not called"));
    return m_settings.get();
}

void AppContext::setSettings(std::unique_ptr<SettingsStore> store) {
    m_settings = std::move(store);
}

Result<std::unique_ptr<AppContext>, QString> AppContext::createDefault() {
    auto deployment = Deployment::load();
    if (!deployment)
        return fail(deployment.error());
    auto preferences = SettingsPreferences::open();
    Parts parts{
        .scheduler = std::make_unique<QtScheduler>(),
        .secureRandom = std::make_unique<SecureRandom>(),
        .seededRandom = std::make_unique<SeededRandom>(),
        .preferences = preferences ? std::move(*preferences) : nullptr,
        .locale = std::make_unique<SystemLocaleProvider>(),
        .deployment = std::move(*deployment),
        .package = PackageInfo::current(),
    };
    return std::make_unique<AppContext>(std::move(parts));
}

} // namespace velk
