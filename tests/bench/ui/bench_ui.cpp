// Start-up and idle cost of the client's window: the real program offscreen, from process
// start to the first frame of the splash and of the shell, its resident memory once idle,
// and the time to draw one frame of the splash animation.
#include "fail_closed_deployment.h"
#include "ui/shell/splash_screen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>

namespace {

QString failClosedDeployment(const QString& folder) {
    return velk::test_support::failClosedDeployment(QStringLiteral(VELK_DEPLOYMENT_SOURCE), folder);
}

struct AppRun {
    QTemporaryDir home;
    QProcess process;

    bool start(const QStringList& arguments) {
        if (!home.isValid())
            return false;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.insert("VELK_REPORT_FRAMES", "1");
        const QString deployment = failClosedDeployment(home.path());
        if (deployment.isEmpty())
            return false;
        env.insert("VELK_DEPLOYMENT", deployment);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(VELK_APP_PATH), arguments);
        return process.waitForStarted(10'000);
    }
    // Waits for a line on stdout; false after 30 s.
    bool waitFor(const QByteArray& text, QByteArray& seen) {
        while (!seen.contains(text)) {
            if (!process.waitForReadyRead(30'000))
                return false;
            seen += process.readAllStandardOutput();
        }
        return true;
    }
    ~AppRun() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10'000))
                process.kill();
            process.waitForFinished(10'000);
        }
    }
};

// Process start to the first frame of the splash, and to the first frame of the shell
// (which the splash's fixed 1.4 s precedes by design).
void BM_ColdStartToFirstFrames(benchmark::State& state) {
    double splashTotal = 0, shellTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        AppRun run;
        QElapsedTimer clock;
        clock.start();
        QByteArray seen;
        if (!run.start({QStringLiteral("--quit-after"), QStringLiteral("0")}) ||
            !run.waitFor("first frame of the splash", seen)) {
            state.SkipWithError("the program did not paint its splash");
            return;
        }
        const double splash = double(clock.nsecsElapsed()) / 1e6;
        if (!run.waitFor("first frame of the shell", seen)) {
            state.SkipWithError("the program did not paint its shell");
            return;
        }
        const double shell = double(clock.nsecsElapsed()) / 1e6;
        state.SetIterationTime(splash / 1e3);
        splashTotal += splash;
        shellTotal += shell;
        ++runs;
        run.process.waitForFinished(10'000);
    }
    state.counters["splash_first_frame_ms"] = splashTotal / std::max(runs, 1);
    state.counters["shell_first_frame_ms"] = shellTotal / std::max(runs, 1);
}
BENCHMARK(BM_ColdStartToFirstFrames)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Resident memory of the idle shell, 2 s after it is shown.
void BM_IdleShellResidentMemory(benchmark::State& state) {
    double rssMb = 0;
    for (auto _ : state) {
        AppRun run;
        QByteArray seen;
        if (!run.start({}) || !run.waitFor("window shown", seen)) {
            state.SkipWithError("the program did not show its shell");
            return;
        }
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < 2'000)
            run.process.waitForFinished(int(2'000 - idle.elapsed()));
        QFile status(QStringLiteral("/proc/%1/status").arg(run.process.processId()));
        if (!status.open(QIODevice::ReadOnly)) {
            state.SkipWithError("no /proc status");
            return;
        }
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                rssMb = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    state.counters["rss_mb"] = rssMb;
}
BENCHMARK(BM_IdleShellResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// One frame of the splash at its next angle, into an image like the offscreen backing store.
// The worst frame is given in wall time and in this thread's CPU time, which a busy machine's
// preemption does not inflate.
void BM_SplashFrame(benchmark::State& state) {
    const QSize size(int(state.range(0)), 720);
    QImage frame(size, QImage::Format_ARGB32_Premultiplied);
    double angle = 0;
    double worstMs = 0;
    double worstCpuMs = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = threadCpuMs();
        QPainter painter(&frame);
        velk::ui::SplashScreen::paintSplash(painter, size, angle);
        painter.end();
        worstMs = std::max(worstMs, double(clock.nsecsElapsed()) / 1e6);
        worstCpuMs = std::max(worstCpuMs, threadCpuMs() - cpuStart);
        angle = std::fmod(angle + 2 * M_PI * 16 / 3000, 2 * M_PI);
        benchmark::DoNotOptimize(frame.constBits());
    }
    state.counters["worst_frame_ms"] = worstMs;
    state.counters["worst_frame_cpu_ms"] = worstCpuMs;
}
BENCHMARK(BM_SplashFrame)->Arg(400)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
