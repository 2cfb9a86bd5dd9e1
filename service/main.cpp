// velkvpnsvc: parses the flags, then hands control to the service dispatcher. Started
// outside the service manager, it exits 0.
#include "broker.h"
#include "options.h"
#include "tunnel_layout/tunnel_layout.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include "base/utf16.h"

#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

using namespace velk::service;

std::optional<std::string> programDataVariable() {
#ifdef _WIN32
    const std::wstring name = velk::widen(velk::tunnel_layout::kProgramDataVariable);
    // With no buffer the call returns the size needed, terminating null included, so 0 means the
    // variable could not be read.
    const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0)
        return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), n);
    // On success the second call counts without the null: a two-character value gives n = 3 and
    // got = 2, and the resize drops the terminator.
    value.resize(got);
    return pathText(Path(value));
#else
    const char* value = std::getenv(velk::tunnel_layout::kProgramDataVariable);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
#endif
}

Path executableFolder() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A count equal to the buffer size means the path was cut short. That is handled like a
    // failure: the empty folder makes parseFlags fall back to ".".
    if (n == 0 || n >= buffer.size())
        return {};
    buffer.resize(n);
    return Path(buffer).parent_path();
#else
    char buffer[PATH_MAX];
    // readlink adds no terminating null, so the string below is built from the returned count.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return Path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
#endif
}

int run(const std::string& program, const std::vector<std::string>& args) {
    const auto options = parseFlags(program, args, programDataVariable(), executableFolder());
    if (!options) {
        std::fputs(options.error().diagnostics.c_str(), stderr);
        return options.error().exitCode;
    }
    // The lambda below captures this object by reference, so it must outlive every Execute call
    // the dispatcher makes.
    broker handler(*options);
    // Not started by the service manager: the error is ignored, as documented.
    (void)velk::svc::runServiceDispatcher(
        velk::tunnel_layout::kServiceName,
        [&handler](const std::vector<std::string>& a, velk::svc::ControlRequests& r,
                   velk::svc::StatusReports& s) { return handler.Execute(a, r, s); });
    return 0;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    // Starts at 1 because parseFlags expects the arguments without the program name.
    for (int i = 1; i < argc; ++i)
        args.push_back(pathText(Path(argv[i])));
    return run("velkvpnsvc", args);
}
#else
int main(int argc, char** argv) {
    return run(argc > 0 ? argv[0] : "velkvpnsvc", std::vector<std::string>(argv + 1, argv + argc));
}
#endif
