#include "service_control.h"

#include "svcctl/service_control.h"

namespace velk_tunnel_windows {

namespace {

class SystemService final : public ScService {
public:
    explicit SystemService(std::unique_ptr<velk::svc::Service> s)
        : m_service(std::move(s)) {}
    Win32Error query(ServiceStatus& status) override { return m_service->query(status); }
    Win32Error start() override { return m_service->start(); }
    Win32Error control(std::uint32_t code) override {
        ServiceStatus ignored;
        return m_service->control(code, ignored);
    }

private:
    std::unique_ptr<velk::svc::Service> m_service;
};

class SystemManager final : public ScManager {
public:
    explicit SystemManager(std::unique_ptr<velk::svc::ServiceManager> m)
        : m_manager(std::move(m)) {}
    std::unique_ptr<ScService> openService(const std::string& name, std::uint32_t access,
                                           Win32Error& error) override {
        auto s = m_manager->openService(name, access, error);
        if (!s)
            return nullptr;
        return std::make_unique<SystemService>(std::move(s));
    }

private:
    std::unique_ptr<velk::svc::ServiceManager> m_manager;
};

class SystemServiceControl final : public ServiceControl {
public:
    std::unique_ptr<ScManager> connect(Win32Error& error) override {
        auto m = velk::svc::ServiceManager::connect(error);
        if (!m)
            return nullptr;
        return std::make_unique<SystemManager>(std::move(m));
    }
    std::int64_t processAgeSeconds(std::uint32_t pid) override {
        return velk_tunnel_windows::processAgeSeconds(pid);
    }
};

} // namespace

std::unique_ptr<ServiceControl> makeSystemServiceControl() {
    return std::make_unique<SystemServiceControl>();
}

} // namespace velk_tunnel_windows
