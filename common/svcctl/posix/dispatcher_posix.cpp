// The stand-in's service side: status reports replace the status file, SIGTERM arrives as
// Stop and SIGUSR1 as Interrogate.
#include "svcctl/client.h"
#include "svcctl/dispatcher.h"
#include "svcctl/posix/standin_files.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace velk::svc {

namespace {

class StatusFileReports final : public StatusReports {
public:
    explicit StatusFileReports(std::string path)
        : m_path(std::move(path))
        , m_startTime(standin::processStartTime(static_cast<int>(::getpid())).value_or(0)) {}

    void report(const ServiceStatus& status) override {
        std::lock_guard lock(m_mutex);
        m_last = status;
        standin::StatusRecord record;
        record.status = status;
        if (status.currentState != kStateStopped) {
            record.status.processId = static_cast<std::uint32_t>(::getpid());
            record.startTime = m_startTime;
        } else {
            record.status.processId = 0;
        }
        standin::writeStatus(m_path, record);
    }

    ServiceStatus last() {
        std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    std::string m_path;
    std::uint64_t m_startTime;
    std::mutex m_mutex;
    ServiceStatus m_last;
};

// The arguments the stand-in was started with; none when absent or malformed.
std::vector<std::string> startArguments() {
    const char* text = std::getenv(kStartArgumentsVariable);
    if (text == nullptr)
        return {};
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!doc.is_array())
        return out;
    for (const auto& item : doc)
        if (item.is_string())
            out.push_back(item.get<std::string>());
    return out;
}

} // namespace

Result<void, Win32Error> runServiceDispatcher(const std::string& /*serviceName*/,
                                              const ServiceHandler& handler) {
    const char* statusPath = std::getenv(kStatusFileVariable);
    if (statusPath == nullptr || *statusPath == '\0')
        return fail(kErrorFailedServiceControllerConnect);

    // Blocked before any thread exists, so every thread inherits the mask and only the
    // signal thread receives them.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGUSR1);
    // They stay blocked: the process ends right after the final report.
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);

    StatusFileReports reports(statusPath);
    ControlRequests requests;
    std::atomic<bool> done{false};
    std::thread signals([&] {
        for (;;) {
            int sig = 0;
            if (sigwait(&controls, &sig) != 0)
                continue;
            if (done.load())
                return;
            const std::uint32_t cmd = sig == SIGTERM ? kControlStop : kControlInterrogate;
            requests.send(ChangeRequest{cmd, reports.last()});
        }
    });

    runHandlerToStopped(handler, startArguments(), requests, reports);

    done.store(true);
    pthread_kill(signals.native_handle(), SIGUSR1);
    signals.join();
    return {};
}

} // namespace velk::svc
