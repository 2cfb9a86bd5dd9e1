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

namespace {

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
    if (qEnvironmentVariableIsEmpty("VELK_REPORT_FRAMES"))
        return;
    std::printf("velk_vpn: first frame of the %s at %lld ms\n", what,
                static_cast<long long>(sinceMain.elapsed()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velk VPN"));
    QApplication::setApplicationVersion(velk::PackageInfo::current().version);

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
    parser.process(app);

    qint64 quitAfterMs = -1;
    qint64 connectedWithinMs = -1;
    qint64 stayConnectedMs = 0;
    if (parser.isSet(quitAfter) && !parseMillis(parser, quitAfter, quitAfterMs))
        return 2;
    if (parser.isSet(quitWhenConnected) &&
        !parseMillis(parser, quitWhenConnected, connectedWithinMs))
        return 2;
    if (parser.isSet(stayConnected) && !parseMillis(parser, stayConnected, stayConnectedMs))
        return 2;

    auto made = velk::AppContext::createDefault();
    if (!made) {
        std::fprintf(stderr, "velk_vpn: %s\n", qPrintable(made.error()));
        return 1;
    }
    velk::AppContext& context = **made;

    // The plugin is loaded at start; without it every tunnel call fails and says why.
    auto channel = velk::PluginChannel::openBesideProgram();
    if (!channel->loaded())
        std::fprintf(stderr, "velk_vpn: tunnel plugin not loaded: %s\n",
                     qPrintable(channel->loadError()));
    velk::TunnelChannel& tunnel = *channel;

    // A failed settings store leaves the app on its defaults.
    if (auto settings = context.initSettings(); !settings)
        std::fprintf(stderr, "velk_vpn: settings unavailable: %s\n", qPrintable(settings.error()));

    velk::Client client(context, std::move(channel));
    if (auto started = client.start(); !started) {
        std::fprintf(stderr, "velk_vpn: %s\n", qPrintable(started.error()));
        return 1;
    }
    velk::VpnController& vpn = *client.vpn();
    QObject::connect(
        &app, &QGuiApplication::applicationStateChanged, &app,
        [&client](Qt::ApplicationState state) { client.root().didChangeAppLifecycleState(state); });

    // SIGINT and SIGTERM quit through the event loop, like closing the window.
    // While waiting for a proven tunnel, an interruption means it was not proven.
    velk::QuitSignals quitSignals([connectedWithinMs](int signal) {
        QApplication::exit(connectedWithinMs >= 0 ? 128 + signal : 0);
    });

    velk::ui::AppFrame window(velk::ui::AppFrame::Deps{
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
                QMessageBox::information(&window, QStringLiteral("Velk VPN"),
                                         velk::ui::laterVersionNote());
            },
        .openUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); },
        .deployment = &context.deployment(),
        .autoConnectThisRun = parser.isSet(connect),
    });
    window.setFirstPaintCallbacks([&sinceMain] { reportFrame(sinceMain, "splash"); },
                                  [&sinceMain] { reportFrame(sinceMain, "shell"); });
    window.resize(420, 760);
    window.show();

    const QString shotPath = parser.value(screenshot);
    auto saveShot = [&window, shotPath] {
        if (!shotPath.isEmpty() && !window.grab().save(shotPath))
            std::fprintf(stderr, "velk_vpn: cannot save the screenshot to %s\n",
                         qPrintable(shotPath));
    };

    velk::Scheduler& scheduler = context.scheduler();
    velk::Timer quitTimer(scheduler);
    velk::Timer shotTimer(scheduler);
    // --quit-when-connected: proven means connected with a payload through this dial.
    int exitCode = 0;
    velk::Timer provenPoll(scheduler);
    velk::Timer provenLimit(scheduler);
    auto watchProven = [&] {
        provenPoll.startPeriodic(250, [&] {
            if (vpn.state() != velk::VpnState::connected ||
                !context.probe().current.payloadProvenAt)
                return;
            provenPoll.cancel();
            provenLimit.cancel();
            std::printf("velk_vpn: tunnel proven\n");
            std::fflush(stdout);
            // Let the traffic figures show before the picture is taken.
            shotTimer.start(std::max<qint64>(1'500, stayConnectedMs), [&] {
                saveShot();
                QApplication::exit(0);
            });
        });
        provenLimit.start(connectedWithinMs, [&] {
            provenPoll.cancel();
            std::fprintf(stderr, "velk_vpn: the tunnel was not proven within %lld ms\n",
                         static_cast<long long>(connectedWithinMs));
            saveShot();
            QApplication::exit(1);
        });
    };

    // The timing flags count from the shell: the splash before it is a fixed 1.4 s.
    QObject::connect(&window, &velk::ui::AppFrame::shellShown, &app, [&] {
        std::printf("velk_vpn: window shown (%s)\n", qPrintable(QApplication::platformName()));
        std::fflush(stdout);
        if (quitAfterMs >= 0)
            quitTimer.start(quitAfterMs, [] { QApplication::quit(); });
        if (parser.isSet(screenshot) && connectedWithinMs < 0)
            shotTimer.start(0, saveShot);
        if (connectedWithinMs >= 0)
            watchProven();
    });

    exitCode = app.exec();

    if (parser.isSet(printLog)) {
        const auto document = context.connectLog().exportDocument(std::nullopt);
        std::printf("%s\n", qPrintable(document.value_or(QString())));
        std::fflush(stdout);
    }
    return exitCode;
}
