#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The real program, offscreen, with its preferences in a throw-away home.
class AppProcess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.remove("VELK_DEPLOYMENT");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
    }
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
    while (!out.contains("window shown") && process.waitForReadyRead(30'000))
        out += process.readAll();
    ASSERT_TRUE(out.contains("window shown")) << out.toStdString();
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(AppProcess, RefusesABadQuitAfterValueAndAMissingDeployment) {
    process.start(VELK_APP_PATH, {"--quit-after", "soon"});
    ASSERT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAll().contains("--quit-after needs a number"));

    auto env = process.processEnvironment();
    env.insert("VELK_DEPLOYMENT", home.filePath("absent.json"));
    process.setProcessEnvironment(env);
    process.start(VELK_APP_PATH, {"--quit-after", "0"});
    ASSERT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAll().contains("absent.json"));
}

} // namespace
