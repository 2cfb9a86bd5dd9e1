/*
 * Starts an engine process suspended, ties it to a job that kills it on close, and pumps its
 * output into a writer. A caller creates the job, starts the engine, assigns it to the job and
 * only then resumes it, so nothing it spawns can land outside the job. A reader thread drains the
 * output pipe, and a waiter thread waits for the process to exit and then for the reader, with a
 * time limit. Both threads report through flags guarded by one mutex and condition variable, on
 * which waitEnded() and the destructor also wait.
 */
#include "base/unique_handle.h"
#include "engine_process.h"
#include "rotating_writer.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::service {

namespace {

// Reads the calling thread's last error, so call it right after the failing call, before another
// API call can overwrite the code.
std::string lastError(const char* what) {
    return std::string(what) + ": error " + std::to_string(GetLastError());
}

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring quoteArgument(const std::wstring& arg) {
    // Backslashes alone need no quoting, as they are only special before a double quote. An empty
    // argument must become "" or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubled backslashes read back as themselves and the extra one escapes the quote: one
            // backslash before a quote becomes three, then the quote.
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(*it);
        }
    }
    out.push_back(L'"');
    return out;
}

class WinEngine;

// The mutex keeps close() from releasing the job handle while assign() is using it; an assign()
// after close() fails.
class WinJob final : public Job {
public:
    explicit WinJob(UniqueHandle job)
        : m_job(std::move(job)) {}
    ~WinJob() override { close(); }
    Result<void> assign(const EngineProcess& engine) override;
    void close() override {
        std::lock_guard lock(m_mutex);
        m_job.reset(); // kill-on-job-close ends everything inside
    }

private:
    std::mutex m_mutex;
    UniqueHandle m_job;
};

class WinEngine final : public EngineProcess {
public:
    WinEngine(UniqueHandle process, UniqueHandle thread, DWORD pid, UniqueHandle output,
              rotatingWriter* writer)
        : m_process(std::move(process))
        , m_thread(std::move(thread))
        , m_pid(pid)
        , m_output(std::move(output))
        , m_writer(writer) {
        // The reader starts in the body because readOutput() uses the mutex and condition
        // variable, which are declared after m_output. Without a pipe it counts as done at once,
        // so the waiter does not sit out the drain limit.
        if (m_output)
            m_reader = std::thread([this] { readOutput(); });
        else
            m_readerDone = true;
    }

    ~WinEngine() override {
        // Without a waiter the engine may still be running or suspended, so it is killed here.
        // With one, the join blocks until the process has ended, so the process must be ended by
        // other means first.
        if (!m_waiter.joinable()) {
            kill();
            WaitForSingleObject(m_process.get(), INFINITE);
        } else {
            m_waiter.join();
        }
        if (m_reader.joinable()) {
            // The job is closed by now, so the pipe's writers are gone; cancel a read that
            // is still blocked all the same.
            for (;;) {
                {
                    std::unique_lock lock(m_mutex);
                    if (m_cv.wait_for(lock, std::chrono::milliseconds(100),
                                      [this] { return m_readerDone; }))
                        break;
                    // Cancelling only hits a read already in progress. One that lands between two
                    // reads is lost, hence the retry every 100 ms until the reader reports done.
                    if (m_readerThread)
                        CancelSynchronousIo(m_readerThread.get());
                }
            }
            m_reader.join();
        }
    }

    std::uint32_t pid() const override { return m_pid; }
    HANDLE process() const { return m_process.get(); }

    Result<void> resume() override {
        // ResumeThread returns the previous suspend count, or -1 on failure; the thread handle is
        // then kept.
        if (ResumeThread(m_thread.get()) == static_cast<DWORD>(-1))
            return fail(lastError("resume engine"));
        m_thread.reset();
        return {};
    }

    // onEnded runs on the waiter thread without the mutex held, so it may call waitEnded(), but it
    // must not destroy this engine: the destructor would join the thread it runs on.
    void startWaiter(std::function<void()> onEnded) override {
        m_waiter = std::thread([this, onEnded = std::move(onEnded)] {
            WaitForSingleObject(m_process.get(), INFINITE);
            {
                std::unique_lock lock(m_mutex);
                // Lets the last output reach the writer before the end is reported. The limit
                // matters because a child of the engine can keep the pipe open after the engine
                // exits.
                m_cv.wait_for(lock, kDrainLimit, [this] { return m_readerDone; });
                m_ended = true;
            }
            m_cv.notify_all();
            onEnded();
        });
    }

    void kill() override { TerminateProcess(m_process.get(), 1); }

    // Returns only after a waiter has been started and has seen the process end; without
    // startWaiter() it blocks forever.
    void waitEnded() override {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_ended; });
    }

private:
    void readOutput() {
        {
            // GetCurrentThread() gives a pudo handle that means whichever thread uses it, so a
            // real one is duplicated for the destructor to cancel this thread's reads.
            HANDLE self = nullptr;
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                            FALSE, DUPLICATE_SAME_ACCESS);
            std::lock_guard lock(m_mutex);
            m_readerThread.reset(self);
        }
        static constexpr DWORD kChunk = 64 * 1024;
        std::unique_ptr<char[]> buf(new char[kChunk]);
        for (;;) {
            DWORD n = 0;
            // Fails once the last write end is closed, or when the destructor cancels the read;
            // either ends the loop.
            if (!ReadFile(m_output.get(), buf.get(), kChunk, &n, nullptr) || n == 0)
                break;
            m_writer->Write(std::string_view(buf.get(), n));
        }
        {
            std::lock_guard lock(m_mutex);
            m_readerDone = true;
        }
        m_cv.notify_all();
    }

    // Closed after the threads are joined (the destructor's body joins them).
    UniqueHandle m_process;
    UniqueHandle m_thread; // the suspended main thread, until resumed
    DWORD m_pid;
    UniqueHandle m_output;
    // Not owned; it must outlive the reader thread, which calls it without holding m_mutex.
    rotatingWriter* m_writer;
    UniqueHandle m_readerThread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_readerDone = false;
    bool m_ended = false;
    std::thread m_reader;
    std::thread m_waiter;
};

Result<void> WinJob::assign(const EngineProcess& engine) {
    std::lock_guard lock(m_mutex);
    // The handle from CreateProcessW: a pid reopened could name another process by now.
    const auto& win = static_cast<const WinEngine&>(engine);
    if (!m_job || !AssignProcessToJobObject(m_job.get(), win.process()))
        return fail(lastError("assign engine to job"));
    return {};
}

// A process attribute list that names the only handles a child inherits.
class HandleListAttribute {
public:
    explicit HandleListAttribute(std::vector<HANDLE> handles)
        : m_handles(std::move(handles)) {
        SIZE_T size = 0;
        // This first call is expected to fail; it only reports the buffer size needed.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_buffer.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size))
            return;
        m_initialised = true;
        m_ok = UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         m_handles.data(), m_handles.size() * sizeof(HANDLE),
                                         nullptr, nullptr) != FALSE;
    }
    ~HandleListAttribute() {
        if (m_initialised)
            DeleteProcThreadAttributeList(list());
    }
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;

    bool ok() const { return m_ok; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data());
    }

private:
    // The attribute list keeps a pointer to this array rather than a copy, so it must live until
    // the process has been created.
    std::vector<HANDLE> m_handles;
    std::vector<unsigned char> m_buffer;
    bool m_initialised = false;
    bool m_ok = false;
};

} // namespace

Result<std::unique_ptr<Job>> Job::create() {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job)
        return fail(lastError("create job"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // The job handle is not inheritable, so the system also closes it, and ends the engine, if the
    // service itself dies.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
        return fail(lastError("configure job"));
    return std::unique_ptr<Job>(std::make_unique<WinJob>(std::move(job)));
}

Result<std::unique_ptr<EngineProcess>> EngineProcess::start(const EngineCommand& command,
                                                            rotatingWriter* writer) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr));
    if (!nul)
        return fail(lastError("start engine: open NUL"));
    UniqueHandle outRead;
    UniqueHandle outWrite;
    if (writer != nullptr) {
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!CreatePipe(&read, &write, &inherit, 0))
            return fail(lastError("start engine: pipe"));
        outRead.reset(read);
        outWrite.reset(write);
        // CreatePipe made both ends inheritable; the read end belongs to the service alone.
        SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    }
    // Only the null device and the pipe's write end reach the engine, whatever else of the
    // service is inheritable. (Not combined with a job list attribute: Wine 8 refuses the
    // pair with error 6; the job is assigned before the engine runs instead.)
    std::vector<HANDLE> inherited{nul.get()};
    if (writer != nullptr)
        inherited.push_back(outWrite.get());
    HandleListAttribute attribute(std::move(inherited));
    if (!attribute.ok())
        return fail(lastError("start engine: handle list"));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = writer != nullptr ? outWrite.get() : nul.get();
    si.StartupInfo.hStdError = si.StartupInfo.hStdOutput;
    si.lpAttributeList = attribute.list();

    // CreateProcessW may write to the command line, so it needs a mutable buffer. The program
    // comes first, as the engine's argument zero.
    std::wstring commandLine = quoteArgument(command.program.native());
    for (const auto& arg : command.args)
        commandLine += L" " + quoteArgument(pathFromText(arg).native());
    PROCESS_INFORMATION pi{};
    // Suspended: it runs its first instruction only once it is in the job (resume()).
    const BOOL ok =
        CreateProcessW(command.program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       command.workingDirectory.c_str(), &si.StartupInfo, &pi);
    if (!ok)
        return fail(lastError("start engine"));
    // The engine holds its own copies now.
    nul.reset();
    // If the service kept this write end open, the reader would never see the pipe close, even
    // after the engine had exited.
    outWrite.reset();
    return std::unique_ptr<EngineProcess>(
        std::make_unique<WinEngine>(UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread),
                                    pi.dwProcessId, std::move(outRead), writer));
}

} // namespace velk::service
