// Entry of the client: start-up order only.
#include "core/app_context.h"
#include "core/platform/quit_signals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velk VPN"));
    QApplication::setApplicationVersion(velk::PackageInfo::current().version);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velk VPN client"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption quitAfter(
        QStringLiteral("quit-after"),
        QStringLiteral("Quit cleanly <ms> milliseconds after the window is shown."),
        QStringLiteral("ms"));
    parser.addOption(quitAfter);
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("Save a PNG of the window to <file> once it is shown."),
        QStringLiteral("file"));
    parser.addOption(screenshot);
    parser.process(app);

    auto context = velk::AppContext::createDefault();
    if (!context) {
        std::fprintf(stderr, "velk_vpn: %s\n", qPrintable(context.error()));
        return 1;
    }

    // SIGINT and SIGTERM quit through the event loop, like closing the window.
    velk::QuitSignals quitSignals([](int) { QApplication::quit(); });

    QWidget window;
    window.setWindowTitle(QStringLiteral("Velk VPN"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Velk VPN %1").arg(app.applicationVersion())));
    window.resize(400, 640);
    window.show();

    velk::Timer quitTimer((*context)->scheduler());
    if (parser.isSet(quitAfter)) {
        bool ok = false;
        const qint64 ms = parser.value(quitAfter).toLongLong(&ok);
        if (!ok || ms < 0) {
            std::fprintf(stderr, "velk_vpn: --quit-after needs a number of milliseconds\n");
            return 2;
        }
        quitTimer.start(ms, [] { QApplication::quit(); });
    }
    velk::Timer shotTimer((*context)->scheduler());
    if (parser.isSet(screenshot)) {
        const QString path = parser.value(screenshot);
        shotTimer.start(0, [&window, path] {
            if (!window.grab().save(path))
                std::fprintf(stderr, "velk_vpn: cannot save the screenshot to %s\n",
                             qPrintable(path));
        });
    }
    std::printf("velk_vpn: window shown (%s)\n", qPrintable(QApplication::platformName()));
    std::fflush(stdout);
    return app.exec();
}
