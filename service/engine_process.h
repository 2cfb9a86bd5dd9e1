// The engine process and the job that owns everything it starts.
#pragma once

#include "base/result.h"
#include "platform/files.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::service {

class rotatingWriter;

struct EngineCommand {
    Path program;
    std::vector<std::string> args; // UTF-8, without the program
    Path workingDirectory;
};

// How long the waiter keeps draining the output pipe after the engine has exited: a
// descendant holding the pipe open must never hang the service.
inline constexpr std::chrono::milliseconds kDrainLimit{2000};

class EngineProcess;

// Windows: a job object with kill-on-job-close. POSIX: this process is a child subreaper,
// and closing the job kills every descendant of it, including those that left the engine's
// process group or session; the engine leads its own process group, which a guardian process
// ends when the service dies without closing the job (descendants that left the group would
// need a cgroup).
class Job {
public:
    virtual ~Job() = default;
    static Result<std::unique_ptr<Job>> create();
    // Places the engine in the job (on Windows through the engine's own process handle).
    virtual Result<void> assign(const EngineProcess& engine) = 0;
    // Ends every process in the job. Idempotent.
    virtual void close() = 0;
};

class EngineProcess {
public:
    virtual ~EngineProcess() = default;
    // Starts the engine hidden, stdin on the null device, stdout and stderr on one pipe that
    // a single reader thread copies into `writer`; with no writer, both go to the null
    // device. On Windows the engine is created suspended and inherits those handles only: it
    // runs its first instruction after resume(), so inside its job.
    static Result<std::unique_ptr<EngineProcess>> start(const EngineCommand& command,
                                                        rotatingWriter* writer);
    // Lets a suspended engine run (a no-op where it was never suspended).
    virtual Result<void> resume() = 0;
    virtual std::uint32_t pid() const = 0;
    // Starts the waiter: once the engine has exited and its output is drained (bounded by
    // kDrainLimit), the ended signal is set and `onEnded` runs on the waiter thread.
    virtual void startWaiter(std::function<void()> onEnded) = 0;
    virtual void kill() = 0;
    // Blocks until the ended signal (requires startWaiter).
    virtual void waitEnded() = 0;
};

} // namespace velk::service
