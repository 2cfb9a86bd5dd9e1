// Service side on Windows: StartServiceCtrlDispatcherW and SetServiceStatus.
#include "base/utf16.h"
#include "svcctl/dispatcher.h"

#include <windows.h>

namespace velk::svc {

namespace {

// Passes each status on to the SCM and remembers it, so that controlHandler can attach the latest
// one to a control request.
class ScmReports final : public StatusReports {
public:
    explicit ScmReports(SERVICE_STATUS_HANDLE handle)
        : m_handle(handle) {}

    void report(const ServiceStatus& status) override {
        // Held across SetServiceStatus as well, so that reports from several threads reach the SCM
        // in the order in which m_last changes.
        std::lock_guard lock(m_mutex);
        m_last = status;
        SERVICE_STATUS s{};
        s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        s.dwCurrentState = status.currentState;
        s.dwControlsAccepted = status.controlsAccepted;
        s.dwWin32ExitCode = status.win32ExitCode;
        s.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
        s.dwCheckPoint = status.checkPoint;
        s.dwWaitHint = status.waitHint;
        SetServiceStatus(m_handle, &s);
    }

    ServiceStatus last() {
        std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    // A status handle is not closed with CloseServiceHandle, so no destructor is needed.
    SERVICE_STATUS_HANDLE m_handle;
    std::mutex m_mutex;
    ServiceStatus m_last;
};

// The SCM's callbacks carry no context for ServiceMain; the dispatcher is entered once per
// process, so one process-wide slot holds what ServiceMain needs.
struct DispatchContext {
    std::wstring name;
    const ServiceHandler* handler = nullptr;
};
// Points into runServiceDispatcher's stack frame, so it is valid only while the dispatcher call
// runs.
DispatchContext* g_context = nullptr;

struct HandlerContext {
    ControlRequests* requests = nullptr;
    ScmReports* reports = nullptr;
};

DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/,
                            LPVOID context) {
    // A control can arrive once the handler is registered but before serviceMain has set reports;
    // it is then acknowledged and dropped.
    auto* ctx = static_cast<HandlerContext*>(context);
    if (ctx->reports == nullptr)
        return NO_ERROR;
    ctx->requests->send(ChangeRequest{control, ctx->reports->last()});
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
    // Lives for the process: the SCM may still call the handler after ServiceMain returns.
    static HandlerContext handlerContext;
    static ControlRequests requests;
    // The order matters: requests must be in place before registration, while reports can only be
    // built from the handle that registration returns.
    handlerContext.requests = &requests;
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(g_context->name.c_str(), controlHandler, &handlerContext);
    // Without a status handle nothing can be reported to the SCM, so the service's handler is not
    // run.
    if (handle == nullptr)
        return;
    static ScmReports reports(handle);
    handlerContext.reports = &reports;

    std::vector<std::string> args;
    // The SCM puts the service name first, so a start with one argument gives two entries here,
    // and the handler receives the name as well.
    for (DWORD i = 0; i < argc; ++i)
        args.push_back(narrow(argv[i]));
    runHandlerToStopped(*g_context->handler, args, requests, reports);
}

} // namespace

Result<void, Win32Error> runServiceDispatcher(const std::string& serviceName,
                                              const ServiceHandler& handler) {
    DispatchContext context{widen(serviceName), &handler};
    g_context = &context;
    // The pair of nulls ends the table. The name is passed through data() because the table wants
    // a writable string.
    SERVICE_TABLE_ENTRYW table[] = {{context.name.data(), serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped, which keeps context alive for serviceMain. Run from a
    // console instead of by the SCM, it fails with 1063.
    const BOOL dispatched = StartServiceCtrlDispatcherW(table);
    const Win32Error error = dispatched ? kErrorSuccess : GetLastError();
    g_context = nullptr;
    if (!dispatched)
        return fail(error);
    return {};
}

} // namespace velk::svc
