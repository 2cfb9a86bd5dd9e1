/*
 * Starts the built application as a separate process and judges it from outside, by its exit
 * status and its printed output. The fixture prepares an environment whose home, config and
 * runtime folders lie in a temporary directory, and points the program at a deployment file
 * written there. Each test then starts the process, waits with a time limit and compares the exit
 * code and text. The environment has to be complete before start(), since a running process keeps
 * the one it was given.
 */
#include "fail_closed_deployment.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QString failClosedDeployment(const QString& folder) {
    // The source path is a compile-time definition from the build, and the derived file is written
    // to the given folder. An empty result means failure, which SetUp() asserts on.
    return velk::test_support::failClosedDeployment(QStringLiteral(VELK_DEPLOYMENT_SOURCE), folder);
}

// The real program, offscreen, with its preferences in a throw-away home.
class AppProcess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // These three variables keep the program away from the real user's settings and from a
        // copy of the application that this user may be running.
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_RUNTIME_DIR", home.path());
        const QString deployment = failClosedDeployment(home.path());
        ASSERT_FALSE(deployment.isEmpty());
        env.insert("VELK_DEPLOYMENT", deployment);
        process.setProcessEnvironment(env);
        // Standard error is merged into standard output, so one readAll() sees messages from both
        // streams.
        process.setProcessChannelMode(QProcess::MergedChannels);
    }
    // home is declared before process, so it is destroyed after it. The process is gone before its
    // folder is removed.
    QTemporaryDir home;
    QProcess process;
};

TEST_F(AppProcess, QuitsCleanlyOnTheQuitAfterFlag) {
    process.start(VELK_APP_PATH, {"--quit-after", "200"});
    ASSERT_TRUE(process.waitForFinished(30'000)) << process.readAll().toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
}

TEST_F(AppProcess, QuitsCleanlyOnSigterm) {
    process.start(VELK_APP_PATH, {});
    ASSERT_TRUE(process.waitForStarted(10'000));
    QByteArray out;
    // The signal may only be sent once the window is up, or the test would exercise startup
    // instead. Output is collected across reads because the marker can arrive split over two of
    // them.
    while (!out.contains("window shown") && process.waitForReadyRead(30'000))
        out += process.readAll();
    ASSERT_TRUE(out.contains("window shown")) << out.toStdString();
    // On Unix terminate() sends SIGTERM. NormalExit below then shows that the program handled the
    // signal and was not killed by it.
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(AppProcess, RefusesABadQuitAfterValueAndAMissingDeployment) {
    process.start(VELK_APP_PATH, {"--quit-after", "soon"});
    ASSERT_TRUE(process.waitForFinished(30'000));
    // The codes tell the two failures apart: 2 for a bad argument, 1 for a deployment that cannot
    // be loaded.
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAll().contains("--quit-after needs a number"));

    // The same QProcess is started again, so the changed environment must be set while no process
    // is running.
    auto env = process.processEnvironment();
    env.insert("VELK_DEPLOYMENT", home.filePath("absent.json"));
    process.setProcessEnvironment(env);
    process.start(VELK_APP_PATH, {"--quit-after", "0"});
    ASSERT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAll().contains("absent.json"));
}

// Without the tunnel plugin beside it the dial fails at once: the tunnel is never proven,
// and the trail printed at exit says what was tried.
TEST_F(AppProcess, ConnectWithoutThePluginIsNotProvenAndPrintsTheTrail) {
    process.start(VELK_APP_PATH, {"--connect", "--quit-when-connected", "1500", "--print-log"});
    ASSERT_TRUE(process.waitForFinished(60'000));
    const QByteArray out = process.readAll();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // The program still ends by itself, but a connection that was not proven must show in the exit
    // code.
    EXPECT_EQ(process.exitCode(), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("tunnel plugin not loaded")) << out.toStdString();
    EXPECT_TRUE(out.contains("=== connect trail ===")) << out.toStdString();
    EXPECT_TRUE(out.contains("dial: auto-connect-setting")) << out.toStdString();
    EXPECT_TRUE(out.contains("reinstall_required")) << out.toStdString();
}

} // namespace
