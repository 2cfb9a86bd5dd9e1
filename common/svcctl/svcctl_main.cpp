// velk-svcctl: sc.exe for the Linux stand-in, for tests and the demo.
//   velk-svcctl create NAME [-e NAME=VALUE]... -- PROGRAM [ARG]...
//   velk-svcctl delete|stop|query NAME
//   velk-svcctl start NAME [ARG]...   (the arguments go to the service's handler)
// The service root is VELK_SERVICE_ROOT. Failures print "[SC] <Call> FAILED <code>" on the
// error stream and exit 1.
#include "svcctl/client.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace velk::svc;

// Exit code 2 lets a script tell a wrong command line from a failed call, which gives 1.
int usage() {
    std::fputs("usage: velk-svcctl create NAME [-e NAME=VALUE]... -- PROGRAM [ARG]...\n"
               "       velk-svcctl delete|stop|query NAME\n"
               "       velk-svcctl start NAME [ARG]...\n",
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

// create and delete need no open service and return early. The other verbs connect, open the
// service, act on it, and end with a query whose result is printed, so start and stop show the
// status too.
int main(int argc, char** argv) {
    // Guarantees that argv[2] exists and that argv + 3 lies no further than the end of the
    // arguments.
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
            // With "create web -e A=1 -- /bin/x y" this takes "A=1" as environment, and the loop
            // after "--" collects "/bin/x" and "y" as the command. An -e without a NAME=VALUE
            // after it falls through to the usage text.
            if (std::strcmp(argv[i], "-e") == 0 && i + 1 < argc &&
                std::strchr(argv[i + 1], '=') != nullptr) {
                reg.environment.emplace_back(argv[++i]);
                continue;
            }
            return usage();
        }
        // Without "--" the first loop has used up the arguments, so the command stays empty and is
        // refused below.
        for (; i < argc; ++i)
            reg.command.emplace_back(argv[i]);
        if (reg.command.empty())
            return usage();
        const auto created = createService(name, reg);
        return created ? 0 : failed("CreateService", created.error());
    }
    if (verb == "delete") {
        const auto deleted = deleteService(name);
        return deleted ? 0 : failed("DeleteService", deleted.error());
    }
    // Only start takes further arguments. Unknown verbs stop here, before a connection is made.
    if ((verb != "start" && argc != 3) || (verb != "start" && verb != "stop" && verb != "query"))
        return usage();

    const auto manager = ServiceManager::connect();
    if (!manager)
        return failed("OpenSCManager", manager.error());
    const auto service = (*manager)->openService(name);
    if (!service)
        return failed("OpenService", service.error());
    if (verb == "start") {
        // With no further arguments both iterators are equal and the service gets an empty list.
        if (const auto started = (*service)->start(std::vector<std::string>(argv + 3, argv + argc));
            !started)
            return failed("StartService", started.error());
    } else if (verb == "stop") {
        // The status that control returns is dropped, because the query below reads a newer one.
        if (const auto stopped = (*service)->control(kControlStop); !stopped)
            return failed("ControlService", stopped.error());
    }
    const auto status = (*service)->query();
    if (!status)
        return failed("QueryServiceStatusEx", status.error());
    print(name, *status);
    return 0;
}
