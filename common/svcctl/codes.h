// Win32 service states, controls and error codes, shared by the Windows SCM code and the
// Linux stand-in so that both sides speak the same numbers.
#pragma once

#include <cstdint>

namespace velk::svc {

using Win32Error = std::uint32_t;

// Service states (SERVICE_STOPPED .. SERVICE_PAUSED).
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kStateContinuePending = 5;
inline constexpr std::uint32_t kStatePausePending = 6;
inline constexpr std::uint32_t kStatePaused = 7;

// Control codes.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

// Accepted-controls bits.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

// Access rights asked of OpenSCManagerW / OpenServiceW (a user may hold only some of them).
inline constexpr std::uint32_t kScManagerConnect = 0x1;
inline constexpr std::uint32_t kServiceQueryStatus = 0x4;
inline constexpr std::uint32_t kServiceStart = 0x10;
inline constexpr std::uint32_t kServiceStop = 0x20;
inline constexpr std::uint32_t kServiceInterrogate = 0x80;

// Error codes.
inline constexpr Win32Error kErrorSuccess = 0;
inline constexpr Win32Error kErrorFileNotFound = 2;
inline constexpr Win32Error kErrorAccessDenied = 5;
inline constexpr Win32Error kErrorGenFailure = 31;
inline constexpr Win32Error kErrorInvalidParameter = 87;
inline constexpr Win32Error kErrorInvalidName = 123;
inline constexpr Win32Error kErrorInvalidServiceControl = 1052;
inline constexpr Win32Error kErrorServiceAlreadyRunning = 1056;
inline constexpr Win32Error kErrorServiceDoesNotExist = 1060;
inline constexpr Win32Error kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr Win32Error kErrorServiceNotActive = 1062;
inline constexpr Win32Error kErrorFailedServiceControllerConnect = 1063;
inline constexpr Win32Error kErrorServiceSpecificError = 1066;
inline constexpr Win32Error kErrorProcessAborted = 1067;
inline constexpr Win32Error kErrorServiceExists = 1073;
inline constexpr Win32Error kErrorServiceNeverStarted = 1077;

// SERVICE_STATUS_PROCESS, reduced to what both platforms report.
struct ServiceStatus {
    std::uint32_t currentState = kStateStopped;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::uint32_t processId = 0;

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

inline const char* stateName(std::uint32_t state) {
    switch (state) {
    case kStateStopped:
        return "STOPPED";
    case kStateStartPending:
        return "START_PENDING";
    case kStateStopPending:
        return "STOP_PENDING";
    case kStateRunning:
        return "RUNNING";
    case kStateContinuePending:
        return "CONTINUE_PENDING";
    case kStatePausePending:
        return "PAUSE_PENDING";
    case kStatePaused:
        return "PAUSED";
    default:
        return "UNKNOWN";
    }
}

} // namespace velk::svc
