// Service side of service control: the control dispatcher hands one service start to a
// handler with its three channels (start arguments, control requests, status reports).
// Windows uses StartServiceCtrlDispatcherW; Linux the stand-in's status file and signals
// (SIGTERM = Stop, SIGUSR1 = Interrogate).
#pragma once

#include "base/result.h"
#include "svcctl/codes.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::svc {

// A control code together with the status last reported, as the dispatcher delivers it.
struct ChangeRequest {
    std::uint32_t cmd = 0;
    ServiceStatus currentStatus;
};

// Control requests, one at a time. `wake` is a sticky signal for the handler's own events
// (the engine ended): once woken, `receive` returns nullopt instead of blocking.
class ControlRequests {
public:
    void send(const ChangeRequest& request) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(request);
        }
        m_cv.notify_all();
    }
    void wake() {
        {
            std::lock_guard lock(m_mutex);
            m_woken = true;
        }
        m_cv.notify_all();
    }
    // Blocks until a request arrives or `wake` was called. A pending wake wins.
    std::optional<ChangeRequest> receive() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_woken || !m_queue.empty(); });
        if (m_woken)
            return std::nullopt;
        ChangeRequest request = m_queue.front();
        m_queue.pop_front();
        return request;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<ChangeRequest> m_queue;
    bool m_woken = false;
};

// Status reports, handed to the service manager in the order they are made.
class StatusReports {
public:
    virtual ~StatusReports() = default;
    virtual void report(const ServiceStatus& status) = 0;
};

// Returns (service-specific flag, exit code), as reported with the final Stopped status.
using ServiceHandler = std::function<std::pair<bool, std::uint32_t>(
    const std::vector<std::string>& args, ControlRequests& requests, StatusReports& reports)>;

// Runs the handler and reports the Stopped status it ends with. An exception that escapes
// the handler counts as a failed start (exit code 1): none may reach the service manager.
inline void runHandlerToStopped(const ServiceHandler& handler, const std::vector<std::string>& args,
                                ControlRequests& requests, StatusReports& reports) {
    std::pair<bool, std::uint32_t> result{false, 1};
    try {
        result = handler(args, requests, reports);
    } catch (...) {
        result = {false, 1};
    }
    ServiceStatus stopped;
    stopped.currentState = kStateStopped;
    if (result.first) {
        stopped.win32ExitCode = kErrorServiceSpecificError;
        stopped.serviceSpecificExitCode = result.second;
    } else {
        stopped.win32ExitCode = result.second;
    }
    reports.report(stopped);
}

// Runs the dispatcher for one own-process service until the handler returns. Fails with
// kErrorFailedServiceControllerConnect (1063) when the program was not started by the
// service manager (on Linux: the stand-in's status-file variable is absent).
Result<void, Win32Error> runServiceDispatcher(const std::string& serviceName,
                                              const ServiceHandler& handler);

} // namespace velk::svc
