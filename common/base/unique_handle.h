#pragma once

// Win32 handles with one owner; Windows builds only.
#ifdef _WIN32

#include "base/unique_resource.h"

#include <windows.h>

namespace velk {

// A kernel handle (file, process, thread, pipe, job). CreateFileW fails with
// INVALID_HANDLE_VALUE, most other calls with nullptr: neither is held.
struct HandleTraits {
    using Value = HANDLE;
    static Value empty() noexcept { return nullptr; }
    static bool held(Value h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static bool close(Value h) noexcept { return CloseHandle(h) != FALSE; }
};

using UniqueHandle = UniqueResource<HandleTraits>;

// A service-manager or service handle (OpenSCManagerW, OpenServiceW, CreateServiceW).
struct ServiceHandleTraits {
    using Value = SC_HANDLE;
    static Value empty() noexcept { return nullptr; }
    static bool held(Value h) noexcept { return h != nullptr; }
    static bool close(Value h) noexcept { return CloseServiceHandle(h) != FALSE; }
};

using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;

} // namespace velk

#endif
