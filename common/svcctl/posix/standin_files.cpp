#include "svcctl/posix/standin_files.h"

#include "base/write_all.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace velk::svc::standin {

using nlohmann::json;

// The name becomes part of a file name: a slash would lead into another folder, and a NUL would
// cut the path short at c_str().
bool validServiceName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\0')
            return false;
    return true;
}

std::string registrationPath(const std::string& root, const std::string& name) {
    return root + "/" + name + ".service";
}
std::string statusPath(const std::string& root, const std::string& name) {
    return root + "/" + name + ".status";
}
std::string lockPath(const std::string& root, const std::string& name) {
    return root + "/" + name + ".lock";
}

namespace {

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    // An empty file sets only out's fail bit, so the result is an empty string, not nullopt; the
    // JSON parse then rejects it.
    out << in.rdbuf();
    return out.str();
}

// Writes beside the target and renames, so readers see the old or the new file whole.
bool replaceFile(const std::string& path, const std::string& text) {
    // Same folder as the target, because rename cannot cross file systems; the pid keeps two
    // processes from writing one temporary file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file)
        return false;
    if (!writeAll(file.get(), text)) {
        file.reset();
        ::unlink(tmp.c_str());
        return false;
    }
    // Some write errors surface only at close, so the target is replaced only after close has
    // succeeded.
    if (!file.close() || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A file that holds one JSON object; nothing when it is missing or anything else.
std::optional<json> readJsonObject(const std::string& path) {
    const auto text = readFile(path);
    if (!text)
        return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which is not an object either,
    // so one test covers both cases.
    json doc = json::parse(*text, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    return doc;
}

} // namespace

std::optional<Registration> readRegistration(const std::string& path) {
    const auto doc = readJsonObject(path);
    if (!doc)
        return std::nullopt;
    Registration reg;
    try {
        // value() falls back to the default only for an absent key and throws on a wrong type: no
        // "environment" means an empty list, while "environment": 5 rejects the whole file.
        reg.command = doc->value("command", std::vector<std::string>{});
        reg.environment = doc->value("environment", std::vector<std::string>{});
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (reg.command.empty())
        return std::nullopt;
    return reg;
}

bool writeRegistration(const std::string& path, const Registration& registration) {
    const json doc = {{"command", registration.command}, {"environment", registration.environment}};
    return replaceFile(path, doc.dump(2) + "\n");
}

std::optional<StatusRecord> readStatus(const std::string& path) {
    const auto doc = readJsonObject(path);
    if (!doc)
        return std::nullopt;
    StatusRecord r;
    try {
        // An absent state reads as Stopped, and an absent startTime as 0, which statusOf takes as
        // not recorded.
        r.status.currentState = doc->value("state", kStateStopped);
        r.status.controlsAccepted = doc->value("controls", 0u);
        r.status.win32ExitCode = doc->value("exitCode", 0u);
        r.status.serviceSpecificExitCode = doc->value("specificExitCode", 0u);
        r.status.checkPoint = doc->value("checkPoint", 0u);
        r.status.waitHint = doc->value("waitHint", 0u);
        r.status.processId = doc->value("pid", 0u);
        r.startTime = doc->value("startTime", std::uint64_t{0});
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return r;
}

bool writeStatus(const std::string& path, const StatusRecord& record) {
    const ServiceStatus& s = record.status;
    const json doc = {
        {"state", s.currentState},     {"controls", s.controlsAccepted},
        {"exitCode", s.win32ExitCode}, {"specificExitCode", s.serviceSpecificExitCode},
        {"checkPoint", s.checkPoint},  {"waitHint", s.waitHint},
        {"pid", s.processId},          {"startTime", record.startTime}};
    return replaceFile(path, doc.dump() + "\n");
}

std::optional<std::uint64_t> processStartTime(int pid) {
    if (pid <= 0)
        return std::nullopt;
    const auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text)
        return std::nullopt;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    std::string state;
    fields >> state;
    // A zombie keeps its /proc entry until its parent reaps it, so the entry alone does not prove
    // a live process.
    if (state == "Z" || state == "X" || state == "x")
        return std::nullopt;
    // Fields 4..21 come before the start time (field 22).
    std::string skip;
    // The state was field 3, so 18 more fields are skipped. If the text ends early the stream
    // stays failed, and the single test after the loop catches it.
    for (int i = 4; i <= 21; ++i)
        fields >> skip;
    std::uint64_t start = 0;
    if (!(fields >> start))
        return std::nullopt;
    return start;
}

namespace {

// The status a record stands for; nothing when the record is not Stopped and its process is
// gone.
std::optional<ServiceStatus> statusOf(const std::optional<StatusRecord>& record) {
    // A malformed status file lands here too, since readStatus gives nullopt for it as well.
    if (!record) {
        ServiceStatus never;
        never.currentState = kStateStopped;
        never.win32ExitCode = kErrorServiceNeverStarted;
        return never;
    }
    // Stopped needs no live process: the exit codes must stay readable after the service has gone.
    if (record->status.currentState == kStateStopped)
        return record->status;
    const auto start = processStartTime(static_cast<int>(record->status.processId));
    // A recorded start of 500 against 900 in /proc means that the pid now belongs to another
    // process. With a recorded 0 only the pid's existence counts, and pid 0 counts as gone.
    if (!start || (record->startTime != 0 && *start != record->startTime))
        return std::nullopt;
    return record->status;
}

} // namespace

ServiceStatus effectiveStatus(const std::string& statusFile) {
    if (const auto seen = statusOf(readStatus(statusFile)))
        return *seen;
    // The service reports Stopped just before its process ends: the record may have been read
    // before that report and the process checked after it. Only a second reading that is still
    // not Stopped means the process died without reporting.
    if (const auto again = statusOf(readStatus(statusFile)))
        return *again;
    ServiceStatus aborted;
    aborted.currentState = kStateStopped;
    aborted.win32ExitCode = kErrorProcessAborted;
    return aborted;
}

// Blocks until the lock is free. A failed open or flock does not throw, so the caller must ask
// locked() before relying on it.
FileLock::FileLock(const std::string& path)
    : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
    if (!m_fd)
        return;
    // A signal can interrupt the wait without the lock being refused, so EINTR tries again; other
    // errors drop the descriptor, which makes locked() false.
    while (::flock(m_fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            m_fd.reset();
            return;
        }
    }
}

} // namespace velk::svc::standin
