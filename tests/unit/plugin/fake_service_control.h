// A scripted service manager that records every call, so tests can assert the order of the
// plugin's steps and that every handle it opened is closed.
#pragma once

#include "service_control.h"
#include "svcctl/codes.h"

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace velk::test {

using velk::Result;
using velk_tunnel_windows::ScManager;
using velk_tunnel_windows::ScService;
using velk_tunnel_windows::ServiceControl;
using velk_tunnel_windows::ServiceStatus;
using velk_tunnel_windows::Win32Error;

// Shared by the fakes below, which keep a reference to it: a test fills in the script first and
// reads the record afterwards. It must outlive them all, since even their destructors write to it.
struct FakeWorld {
    // Script.
    Win32Error connectError = 0;
    // In each of these error fields 0 lets the call succeed, and any other code is what the call
    // fails with.
    Win32Error openError = 0;
    Win32Error queryError = 0;
    ServiceStatus status{};
    Win32Error startError = 0;
    std::int64_t processAge = -1;
    bool writeSucceeds = true;
    std::int64_t nowNs = 1'000'000'000'000;
    std::string body; // what the control API answers
    std::string stagingUser = "S-1-5-21-1-2-3-1001";
    std::set<std::uint16_t> takenPorts; // loopback ports someone else listens on
    std::uint16_t freePort = 0;

    // Record.
    std::vector<std::string> events;
    std::vector<std::string> written;
    std::vector<std::string> secretsSent;
    std::vector<std::vector<std::string>> startArgs;
    std::vector<std::uint16_t> portsAsked;
    // Raised by the constructors of the manager and service fakes and lowered by their
    // destructors, so 0 at the end means that each one was destroyed.
    int openHandles = 0;
};

class FakeService final : public ScService {
public:
    explicit FakeService(FakeWorld& w)
        : m_w(w) {
        ++m_w.openHandles;
    }
    ~FakeService() override {
        --m_w.openHandles;
        // Closing has no call of its own. Destruction records it, so the order in which the owners
        // let go shows up in events.
        m_w.events.push_back("CloseService");
    }
    Result<ServiceStatus, Win32Error> query() override {
        // Recorded before the scripted error is looked at, so a failed call appears in events too.
        m_w.events.push_back("Query");
        if (m_w.queryError != 0)
            return velk::fail(m_w.queryError);
        return m_w.status;
    }
    Result<void, Win32Error> start(const std::vector<std::string>& args) override {
        m_w.events.push_back("Start");
        // Kept even when the start is scripted to fail.
        m_w.startArgs.push_back(args);
        if (m_w.startError != 0)
            return velk::fail(m_w.startError);
        return {};
    }
    Result<void, Win32Error> control(std::uint32_t code) override {
        m_w.events.push_back("Control " + std::to_string(code));
        return {};
    }

private:
    FakeWorld& m_w;
};

class FakeManager final : public ScManager {
public:
    explicit FakeManager(FakeWorld& w)
        : m_w(w) {
        ++m_w.openHandles;
    }
    ~FakeManager() override {
        --m_w.openHandles;
        m_w.events.push_back("CloseSCManager");
    }
    Result<std::unique_ptr<ScService>, Win32Error> openService(const std::string& name,
                                                               std::uint32_t access) override {
        // The access mask is written in lower-case hex without padding: 20 becomes "0x14". The
        // longest result, "0x" with 8 digits and the final NUL, takes 11 of the 16 bytes.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", access);
        m_w.events.push_back("OpenService " + name + " " + hex);
        if (m_w.openError != 0)
            return velk::fail(m_w.openError);
        // Any name opens. The service refers to the world and not to this manager, so it may
        // outlive the manager.
        return std::unique_ptr<ScService>(std::make_unique<FakeService>(m_w));
    }

private:
    FakeWorld& m_w;
};

class FakeServiceControl final : public ServiceControl {
public:
    explicit FakeServiceControl(FakeWorld& w)
        : m_w(w) {}
    Result<std::unique_ptr<ScManager>, Win32Error> connect() override {
        m_w.events.push_back("OpenSCManager");
        if (m_w.connectError != 0)
            return velk::fail(m_w.connectError);
        return std::unique_ptr<ScManager>(std::make_unique<FakeManager>(m_w));
    }
    // The pid is only recorded; the scripted age is the same for every process.
    std::int64_t processAgeSeconds(std::uint32_t pid) override {
        m_w.events.push_back("ProcessAge " + std::to_string(pid));
        return m_w.processAge;
    }

private:
    FakeWorld& m_w;
};

} // namespace velk::test
