#include "broker.h"

#include "engine_process.h"
#include "rotating_writer.h"
#include "staged_config.h"
#include "tunnel_layout/tunnel_layout.h"

namespace velk::service {

namespace {

svc::ServiceStatus status(std::uint32_t state, std::uint32_t accepted, std::uint32_t waitHint) {
    svc::ServiceStatus s;
    s.currentState = state;
    s.controlsAccepted = accepted;
    s.waitHint = waitHint;
    return s;
}

} // namespace

Result<std::optional<std::string>> stagingOwner(const std::vector<std::string>& args) {
    const std::string prefix = std::string(tunnel_layout::kStagingOwnerArgument) + "=";
    std::optional<std::string> owner;
    for (const auto& arg : args) {
        if (arg.rfind(prefix, 0) != 0)
            continue;
        if (owner)
            return fail(std::string("staging owner named twice"));
        owner = arg.substr(prefix.size());
    }
    return owner;
}

std::pair<bool, std::uint32_t> broker::Execute(const std::vector<std::string>& args,
                                               svc::ControlRequests& requests,
                                               svc::StatusReports& reports) {
    constexpr std::pair<bool, std::uint32_t> kFailed{false, 1};
    constexpr std::pair<bool, std::uint32_t> kDone{false, 0};

    reports.report(status(svc::kStateStartPending, 0, 15000));

    // The error's text goes nowhere: a refused start is exit code 1. A start that names its
    // staging user promotes only a file that user owns.
    const auto owner = stagingOwner(args);
    if (!owner || !validateAndPromote(m_options.staging, m_options.config, *owner))
        return kFailed;

    auto job = Job::create();
    if (!job)
        return kFailed;

    EngineCommand command;
    command.program = m_options.singbox;
    // The engine runs in its own folder: a relative config path (the data folder without
    // "ProgramData") must still name the file that was just promoted.
    std::error_code ec;
    const Path config = std::filesystem::absolute(m_options.config, ec);
    command.args = {"run", "-c", pathText(ec ? m_options.config : config)};
    command.workingDirectory =
        m_options.singbox.parent_path().empty() ? Path(".") : m_options.singbox.parent_path();

    // Without a log the engine still runs; its output goes to the null device.
    std::unique_ptr<rotatingWriter> writer;
    if (auto opened = newRotatingWriter(m_options.log))
        writer = std::move(*opened);
    auto closeWriter = [&] {
        if (writer)
            (void)writer->Close();
    };

    auto started = EngineProcess::start(command, writer.get());
    if (!started) {
        (*job)->close();
        closeWriter();
        return kFailed;
    }
    // Declared after the writer, so its threads are joined before the writer goes away.
    std::unique_ptr<EngineProcess> engine = std::move(*started);

    // Into the job before its first instruction, then let it run.
    if (!(*job)->assign(*engine) || !engine->resume()) {
        engine->kill();
        (*job)->close();
        closeWriter();
        return kFailed;
    }

    engine->startWaiter([&requests] { requests.wake(); });
    reports.report(status(svc::kStateRunning, svc::kAcceptStop | svc::kAcceptShutdown, 0));

    for (;;) {
        const auto request = requests.receive();
        if (!request) { // the engine ended by itself; nothing restarts it
            (*job)->close();
            closeWriter();
            return kDone;
        }
        switch (request->cmd) {
        case svc::kControlStop:
        case svc::kControlShutdown:
            reports.report(status(svc::kStateStopPending, 0, 0));
            engine->kill();
            (*job)->close();
            engine->waitEnded();
            closeWriter();
            return kDone;
        case svc::kControlInterrogate:
            reports.report(request->currentStatus);
            break;
        default:
            break;
        }
    }
}

} // namespace velk::service
