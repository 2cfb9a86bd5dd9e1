#include "core/app_context.h"

#include "core/async/qt_scheduler.h"

namespace velk {

AppContext::AppContext(Parts parts)
    : m_parts(std::move(parts)) {}

AppContext::~AppContext() = default;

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
