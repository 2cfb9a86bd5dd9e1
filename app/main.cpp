// Entry of the client: start-up order only.
#include "core/app_context.h"
#include "core/app_root/root_state.h"
#include "core/client.h"
#include "core/control/vpn_controller.h"
#include "core/platform/quit_signals.h"
#include "core/settings/settings_store.h"
#include "core/tunnel/plugin_channel.h"
#include "ui/shell/app_frame.h"
#include "ui/shell/app_pages.h"
#include "ui/shell/placeholder_pages.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoro/QCoroTask>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

// A false result must stop the caller, because ms has been overwritten by then: text that is not a
// number leaves 0 in it. Negative numbers parse but are refused, since -1 stands for "not given"
// in StartOptions; "-5" returns false, "0" returns true.
bool parseMillis(const QCommandLineParser& parser, const QCommandLineOption& option, qint64& ms) {
    bool ok = false;
    ms = parser.value(option).toLongLong(&ok);
    if (ok && ms >= 0)
        return true;
    std::fprintf(stderr, "velk_vpn: --%s needs a number of milliseconds\n",
                 qPrintable(option.names().constFirst()));
    return false;
}

// VELK_REPORT_FRAMES=1: start-up timing lines for the benchmarks, measured from main().
void reportFrame(const QElapsedTimer& sinceMain, const char* what) {
    // Unset and empty both mean silent; any other value, even "0", turns the lines on.
    if (qEnvironmentVariableIsEmpty("VELK_REPORT_FRAMES"))
        return;
    std::printf("velk_vpn: first frame of the %s at %lld ms\n", what,
                static_cast<long long>(sinceMain.elapsed()));
    // Flushed at once, because stdout is block-buffered on a pipe and a benchmark would otherwise
    // see the line only at exit.
    std::fflush(stdout);
}

struct StartOptions {
    // For this and connectedWithinMs, -1 means the option was absent. 0 is a real value, so the
    // tests elsewhere are ">= 0" and "< 0".
    qint64 quitAfterMs = -1;
    qint64 connectedWithinMs = -1;
    qint64 stayConnectedMs = 0;
    bool connect = false;
    // Kept apart from the path, which may be empty even when the option was given.
    bool screenshot = false;
    QString screenshotPath;
    bool printLog = false;
};

// Exits on --help and --version, like the parser does; nothing when a number is malformed.
std::optional<StartOptions> parseStartOptions(QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velk VPN client"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption quitAfter(
        QStringLiteral("quit-after"),
        QStringLiteral("Quit cleanly <ms> milliseconds after the shell is shown (after the "
                       "splash)."),
        QStringLiteral("ms"));
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("Save a PNG of the window to <file> once the shell is shown (with "
                       "--quit-when-connected: once the tunnel is proven)."),
        QStringLiteral("file"));
    const QCommandLineOption connect(
        QStringLiteral("connect"), QStringLiteral("Connect once started, as auto-connect would."));
    const QCommandLineOption quitWhenConnected(
        QStringLiteral("quit-when-connected"),
        QStringLiteral("Quit with 0 once the tunnel is proven, with 1 when it is not within <ms> "
                       "of the shell being shown."),
        QStringLiteral("ms"));
    const QCommandLineOption stayConnected(
        QStringLiteral("stay-connected"),
        QStringLiteral("With --quit-when-connected: once the tunnel is proven, stay connected "
                       "<ms> more before the screenshot and quitting (idle measurements)."),
        QStringLiteral("ms"));
    const QCommandLineOption printLog(QStringLiteral("print-log"),
                                      QStringLiteral("Print the redacted connect log at exit."));
    for (const auto* option :
         {&quitAfter, &screenshot, &connect, &quitWhenConnected, &stayConnected, &printLog})
        parser.addOption(*option);
    // The options must be registered by now: process() ends the program with an error on one it
    // does not know. That leaves a malformed number as the one case for the nullopt returns below.
    parser.process(app);

    StartOptions options;
    // isSet() comes first so that an absent option keeps its default; parseMillis() would reject
    // the empty value and fail the start.
    if (parser.isSet(quitAfter) && !parseMillis(parser, quitAfter, options.quitAfterMs))
        return std::nullopt;
    if (parser.isSet(quitWhenConnected) &&
        !parseMillis(parser, quitWhenConnected, options.connectedWithinMs))
        return std::nullopt;
    if (parser.isSet(stayConnected) && !parseMillis(parser, stayConnected, options.stayConnectedMs))
        return std::nullopt;
    options.connect = parser.isSet(connect);
    options.screenshot = parser.isSet(screenshot);
    options.screenshotPath = parser.value(screenshot);
    options.printLog = parser.isSet(printLog);
    return options;
}

// The plugin is loaded at start; without it every tunnel call fails and says why.
std::unique_ptr<velk::PluginChannel> openTunnelPlugin() {
    // The channel is handed back whether or not the plugin loaded, as main() dereferences it
    // without a null test.
    auto channel = velk::PluginChannel::openBesideProgram();
    if (!channel->loaded())
        std::fprintf(stderr, "velk_vpn: tunnel plugin not loaded: %s\n",
                     qPrintable(channel->loadError()));
    return channel;
}

// A failed settings store leaves the app on its defaults.
void initSettingsElseDefaults(velk::AppContext& context) {
    // Only reported, not passed on: main() continues and frameDeps() hands over settingsOrNull().
    if (auto settings = context.initSettings(); !settings)
        std::fprintf(stderr, "velk_vpn: settings unavailable: %s\n", qPrintable(settings.error()));
}

// main() calls this while `window` is still being constructed, so the reference may only be bound
// here, not used. The lambdas keep references to the context and the window and must not be called
// after either is gone.
velk::ui::AppFrame::Deps frameDeps(velk::AppContext& context, velk::VpnController& vpn,
                                   velk::TunnelChannel& tunnel, velk::ui::AppFrame& window,
                                   bool autoConnect) {
    return velk::ui::AppFrame::Deps{
        .vpn = vpn,
        .scheduler = context.scheduler(),
        .remoteConfig = context.remoteConfig(),
        .network = context.network(),
        .settings = context.settingsOrNull(),
        .preferredLocales = context.locale().preferredLocales(),
        .pages = velk::ui::appPages(context.connectLog(), tunnel),
        // Without a budget and without waiting; the service outlives every screen.
        .startConfigFetch = [&context] { context.remoteConfig().fetch(); },
        // The ping and diagnostics screens arrive with the tool screens; until then the
        // shortcut says so instead of doing nothing.
        .openScreen =
            [&window](const QString&) {
                // The requested name is ignored: "ping" and "diagnostics" lead to the same note.
                QMessageBox::information(&window, QStringLiteral("Velk VPN"),
                                         velk::ui::laterVersionNote());
            },
        .openUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); },
        .deployment = &context.deployment(),
        .autoConnectThisRun = autoConnect,
    };
}

// The timing flags count from the shell: the splash before it is a fixed 1.4 s.
class ShellTimingFlags {
public:
    // Starts nothing; the timers wait for onShellShown(). The arguments are held by reference and
    // must outlive this object, so main() declares it after all of them.
    ShellTimingFlags(const StartOptions& options, velk::AppContext& context,
                     velk::VpnController& vpn, velk::ui::AppFrame& window)
        : m_options(options)
        , m_context(context)
        , m_vpn(vpn)
        , m_window(window)
        , m_quitTimer(context.scheduler())
        , m_shotTimer(context.scheduler())
        , m_provenPoll(context.scheduler())
        , m_provenLimit(context.scheduler()) {}

    void onShellShown() {
        std::printf("velk_vpn: window shown (%s)\n", qPrintable(QApplication::platformName()));
        std::fflush(stdout);
        // With --quit-after 0 this still counts as given and quits as soon as the timer fires.
        if (m_options.quitAfterMs >= 0)
            m_quitTimer.start(m_options.quitAfterMs, [] { QApplication::quit(); });
        // When a proven tunnel is awaited, watchProven() takes the picture instead; without the
        // second test the file would first be written with the unconnected window.
        if (m_options.screenshot && m_options.connectedWithinMs < 0)
            m_shotTimer.start(0, [this] { saveShot(); });
        if (m_options.connectedWithinMs >= 0)
            watchProven();
    }

private:
    void saveShot() {
        // An empty path makes this a no-op, so watchProven() can call it without asking whether
        // --screenshot was given. A failed save is reported but does not change the exit code.
        const QString& path = m_options.screenshotPath;
        if (!path.isEmpty() && !m_window.grab().save(path))
            std::fprintf(stderr, "velk_vpn: cannot save the screenshot to %s\n", qPrintable(path));
    }

    // --quit-when-connected: proven means connected with a payload through this dial.
    void watchProven() {
        // The poll and the limit below race, and whichever wins cancels the other. The proof is
        // looked for every 250 ms, so it can be noticed about that much late.
        m_provenPoll.startPeriodic(250, [this] {
            if (m_vpn.state() != velk::VpnState::connected ||
                !m_context.probe().current.payloadProvenAt)
                return;
            // Both stop before the wait below: another poll tick would report the proof again, and
            // the limit could still end a successful run with 1.
            m_provenPoll.cancel();
            m_provenLimit.cancel();
            std::printf("velk_vpn: tunnel proven\n");
            std::fflush(stdout);
            // Let the traffic figures show before the picture is taken.
            m_shotTimer.start(std::max<qint64>(1'500, m_options.stayConnectedMs), [this] {
                saveShot();
                QApplication::exit(0);
            });
        });
        m_provenLimit.start(m_options.connectedWithinMs, [this] {
            // Stopped first, so that a proof arriving late cannot be announced after the failure.
            m_provenPoll.cancel();
            std::fprintf(stderr, "velk_vpn: the tunnel was not proven within %lld ms\n",
                         static_cast<long long>(m_options.connectedWithinMs));
            // The picture is taken on failure too and shows the state the window was left in.
            saveShot();
            QApplication::exit(1);
        });
    }

    const StartOptions& m_options;
    velk::AppContext& m_context;
    velk::VpnController& m_vpn;
    velk::ui::AppFrame& m_window;
    velk::Timer m_quitTimer;
    // Shared by two paths that exclude each other: the picture right after the shell is shown, and
    // the delayed one after the proof.
    velk::Timer m_shotTimer;
    velk::Timer m_provenPoll;
    velk::Timer m_provenLimit;
};

void printConnectLog(velk::AppContext& context) {
    const auto document = context.connectLog().exportDocument(std::nullopt);
    // Without a document this prints just an empty line.
    std::printf("%s\n", qPrintable(document.value_or(QString())));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer sinceMain;
    // Started before QApplication is built, so that its construction counts in the reported times.
    sinceMain.start();
    QApplication app(argc, argv);
    // Name and version are set before the options are parsed, because --version prints them and
    // exits.
    QApplication::setApplicationName(QStringLiteral("Velk VPN"));
    QApplication::setApplicationVersion(velk::PackageInfo::current().version);
    const std::optional<StartOptions> options = parseStartOptions(app);
    // 2 marks a bad command line; the start-up failures below return 1.
    if (!options)
        return 2;

    auto made = velk::AppContext::createDefault();
    if (!made) {
        std::fprintf(stderr, "velk_vpn: %s\n", qPrintable(made.error()));
        return 1;
    }
    // `made` keeps owning the context. It is declared before the client and the window, so it is
    // destroyed after them.
    velk::AppContext& context = **made;
    auto channel = openTunnelPlugin();
    // Taken before the move below, which empties `channel` but leaves the object where it is. From
    // then on the channel is reached through `tunnel`, for as long as the client keeps it.
    velk::TunnelChannel& tunnel = *channel;
    initSettingsElseDefaults(context);

    velk::Client client(context, std::move(channel));
    if (auto started = client.start(); !started) {
        std::fprintf(stderr, "velk_vpn: %s\n", qPrintable(started.error()));
        return 1;
    }
    // Fetched only after start() has succeeded, as the pointer is dereferenced untested.
    velk::VpnController& vpn = *client.vpn();
    QObject::connect(
        &app, &QGuiApplication::applicationStateChanged, &app,
        [&client](Qt::ApplicationState state) { client.root().didChangeAppLifecycleState(state); });
    // SIGINT and SIGTERM quit through the event loop, like closing the window.
    // While waiting for a proven tunnel, an interruption means it was not proven.
    velk::QuitSignals quitSignals([within = options->connectedWithinMs](int signal) {
        // While a proof is awaited SIGINT (2) gives 130 and SIGTERM (15) gives 143; otherwise both
        // give 0.
        QApplication::exit(within >= 0 ? 128 + signal : 0);
    });

    velk::ui::AppFrame window(frameDeps(context, vpn, tunnel, window, options->connect));
    // Set before show(), so that the first paint cannot happen without them.
    window.setFirstPaintCallbacks([&sinceMain] { reportFrame(sinceMain, "splash"); },
                                  [&sinceMain] { reportFrame(sinceMain, "shell"); });
    window.resize(420, 760);
    window.show();
    ShellTimingFlags flags(*options, context, vpn, window);
    // Connected before exec(), so the handler is in place for a signal sent from the event loop.
    QObject::connect(&window, &velk::ui::AppFrame::shellShown, &app,
                     [&flags] { flags.onShellShown(); });

    const int exitCode = app.exec();
    // Runs however the loop ended, so a failed run prints its log too, and while the context is
    // still alive.
    if (options->printLog)
        printConnectLog(context);
    return exitCode;
}
