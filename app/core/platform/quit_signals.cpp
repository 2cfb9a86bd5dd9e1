/*
 * Carries a signal from its handler to the Qt event loop through a pipe. The handler writes the
 * signal number as one byte, and a socket notifier on the read end hands it to the callback. The
 * pipe is process-wide, with -1 meaning that none is open.
 */
#include "core/platform/quit_signals.h"

#ifndef Q_OS_WIN
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velk {

#ifndef Q_OS_WIN
namespace {
int g_pipe[2] = {-1, -1}; // written from the signal handler; nothing else is global

extern "C" void onQuitSignal(int signal) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
}
} // namespace
#endif

QuitSignals::QuitSignals(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal)) {
#ifndef Q_OS_WIN
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // Reads until the non-blocking pipe is empty, so two signals before one wake-up still give
        // two calls, e.g. 2 for SIGINT and then 15 for SIGTERM.
        while (::read(g_pipe[0], &byte, 1) == 1)
            m_onSignal(byte);
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
#endif
}

QuitSignals::~QuitSignals() {
#ifndef Q_OS_WIN
    // The default actions come back before the pipe is closed, so that a later signal does not
    // reach a handler without a pipe.
    if (g_pipe[0] < 0)
        return;
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#endif
}

} // namespace velk
