/*
 * Adapts the shared service-control client to the plugin's abstract interfaces, so callers never
 * handle the client's own types. Control runs down a chain: connect() yields a manager, its
 * openService() yields a service, and each wrapper solely owns the client object it forwards to.
 * Client errors are handed on unchanged.
 */
#include "service_control.h"

#include "svcctl/client.h"

namespace velk_tunnel_windows {

namespace {

class SystemService final : public ScService {
public:
    explicit SystemService(std::unique_ptr<velk::svc::Service> s)
        : m_service(std::move(s)) {}
    Result<ServiceStatus, Win32Error> query() override { return m_service->query(); }
    Result<void, Win32Error> start(const std::vector<std::string>& args) override {
        return m_service->start(args);
    }
    Result<void, Win32Error> control(std::uint32_t code) override {
        // Only the error is carried over; whatever the client returns on success is dropped, since
        // the interface promises no value.
        if (auto sent = m_service->control(code); !sent)
            return velk::fail(sent.error());
        return {};
    }

private:
    std::unique_ptr<velk::svc::Service> m_service;
};

class SystemManager final : public ScManager {
public:
    explicit SystemManager(std::unique_ptr<velk::svc::ServiceManager> m)
        : m_manager(std::move(m)) {}
    Result<std::unique_ptr<ScService>, Win32Error> openService(const std::string& name,
                                                               std::uint32_t access) override {
        auto opened = m_manager->openService(name, access);
        if (!opened)
            return velk::fail(opened.error());
        // Converts to the interface pointer first, so the Result is built from exactly its own
        // value type.
        return std::unique_ptr<ScService>(std::make_unique<SystemService>(std::move(*opened)));
    }

private:
    std::unique_ptr<velk::svc::ServiceManager> m_manager;
};

class SystemServiceControl final : public ServiceControl {
public:
    Result<std::unique_ptr<ScManager>, Win32Error> connect() override {
        auto connected = velk::svc::ServiceManager::connect();
        if (!connected)
            return velk::fail(connected.error());
        return std::unique_ptr<ScManager>(std::make_unique<SystemManager>(std::move(*connected)));
    }
    std::int64_t processAgeSeconds(std::uint32_t pid) override {
        // The qualification matters: an unqualified call would find this member first and recurse
        // without end.
        return velk_tunnel_windows::processAgeSeconds(pid);
    }
};

} // namespace

std::unique_ptr<ServiceControl> makeSystemServiceControl() {
    return std::make_unique<SystemServiceControl>();
}

} // namespace velk_tunnel_windows
