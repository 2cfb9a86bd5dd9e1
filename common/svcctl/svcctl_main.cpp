// velk-svcctl: sc.exe for the Linux stand-in, for tests and the demo.
//   velk-svcctl create NAME [-e NAME=VALUE]... -- PROGRAM [ARG]...
//   velk-svcctl delete|start|stop|query NAME
// The service root is VELK_SERVICE_ROOT. Failures print "[SC] <Call> FAILED <code>" on the
// error stream and exit 1.
#include "svcctl/service_control.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace velk::svc;

int usage() {
    std::fputs("usage: velk-svcctl create NAME [-e NAME=VALUE]... -- PROGRAM [ARG]...\n"
               "       velk-svcctl delete|start|stop|query NAME\n",
               stderr);
    return 2;
}

int failed(const char* call, Win32Error error) {
    std::fprintf(stderr, "[SC] %s FAILED %u\n", call, error);
    return 1;
}

void print(const std::string& name, const ServiceStatus& s) {
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("STATE: %u %s\n", s.currentState, stateName(s.currentState));
    std::printf("CONTROLS_ACCEPTED: %u\n", s.controlsAccepted);
    std::printf("WIN32_EXIT_CODE: %u\n", s.win32ExitCode);
    std::printf("SERVICE_EXIT_CODE: %u\n", s.serviceSpecificExitCode);
    std::printf("CHECKPOINT: %u\n", s.checkPoint);
    std::printf("WAIT_HINT: %u\n", s.waitHint);
    std::printf("PID: %u\n", s.processId);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const std::string verb = argv[1];
    const std::string name = argv[2];

    if (verb == "create") {
        Registration reg;
        int i = 3;
        for (; i < argc; ++i) {
            if (std::strcmp(argv[i], "--") == 0) {
                ++i;
                break;
            }
            if (std::strcmp(argv[i], "-e") == 0 && i + 1 < argc &&
                std::strchr(argv[i + 1], '=') != nullptr) {
                reg.environment.emplace_back(argv[++i]);
                continue;
            }
            return usage();
        }
        for (; i < argc; ++i)
            reg.command.emplace_back(argv[i]);
        if (reg.command.empty())
            return usage();
        const Win32Error e = createService(name, reg);
        return e == kErrorSuccess ? 0 : failed("CreateService", e);
    }
    if (verb == "delete") {
        const Win32Error e = deleteService(name);
        return e == kErrorSuccess ? 0 : failed("DeleteService", e);
    }
    if (argc != 3 || (verb != "start" && verb != "stop" && verb != "query"))
        return usage();

    Win32Error e = kErrorSuccess;
    const auto manager = ServiceManager::connect(e);
    if (!manager)
        return failed("OpenSCManager", e);
    const auto service = manager->openService(name, e);
    if (!service)
        return failed("OpenService", e);
    ServiceStatus status;
    if (verb == "start") {
        e = service->start();
        if (e != kErrorSuccess)
            return failed("StartService", e);
        e = service->query(status);
    } else if (verb == "stop") {
        e = service->control(kControlStop, status);
        if (e != kErrorSuccess)
            return failed("ControlService", e);
        e = service->query(status);
    } else {
        e = service->query(status);
    }
    if (e != kErrorSuccess)
        return failed("QueryServiceStatusEx", e);
    print(name, status);
    return 0;
}
