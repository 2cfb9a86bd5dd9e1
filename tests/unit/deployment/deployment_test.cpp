/*
 * Checks that Deployment gives usable settings or a readable error. The tests read the compiled-in
 * copy, hand text to fromJson, and point VELK_DEPLOYMENT at a temporary file for load. That
 * variable belongs to the whole process, so it is set just before a load and unset right after.
 */
#include "core/deployment/deployment.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(Deployment, CompiledInFileParsesAndHasEveryKey) {
    auto d = Deployment::compiledIn();
    ASSERT_TRUE(d) << d.error().toStdString();
    for (const QString& key : Deployment::requiredKeys())
        EXPECT_TRUE(d->json().contains(key)) << key.toStdString();
    EXPECT_TRUE(d->backendBase().startsWith("https://"));
    // The shipped file never carries the loopback test seams.
    EXPECT_FALSE(d->testMode());
    EXPECT_FALSE(d->json().contains("test"));
}

TEST(Deployment, RefusesBrokenFilesWithAClearError) {
    auto notJson = Deployment::fromJson("{", "f.json");
    ASSERT_FALSE(notJson);
    EXPECT_TRUE(notJson.error().startsWith("f.json: not a JSON object"));

    auto missing = Deployment::fromJson("{}", "g.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().contains("missing keys"));
    EXPECT_TRUE(missing.error().contains("backend_base"));
}

TEST(Deployment, OverrideFileReplacesTheCompiledInValuesAndMapsConnections) {
    auto base = Deployment::compiledIn();
    ASSERT_TRUE(base);
    QJsonObject json = base->json();
    json["backend_base"] = "https://api.example.test";
    json["test"] =
        QJsonObject{{"connect_map", QJsonObject{{"API.example.test:443", "127.0.0.1:18443"},
                                                {"198.51.101.7:8080", "[::1]:18080"}}}};
    QTemporaryDir dir;
    const QString path = dir.filePath("deployment.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(json).toJson());
    file.close();

    qputenv("VELK_DEPLOYMENT", path.toUtf8());
    auto d = Deployment::load();
    // Unset before the assertion, which leaves the test on failure and would let the variable leak
    // into later tests.
    qunsetenv("VELK_DEPLOYMENT");
    ASSERT_TRUE(d) << d.error().toStdString();
    EXPECT_EQ(d->backendBase(), "https://api.example.test");
    ASSERT_TRUE(d->testMode());
    using E = Deployment::Endpoint;
    EXPECT_EQ(d->mapConnect(E{"api.example.test", 443}), (E{"127.0.0.1", 18443}));
    EXPECT_EQ(d->mapConnect(E{"198.51.101.7", 8080}), (E{"::1", 18080}));
    EXPECT_EQ(d->mapConnect(E{"198.51.101.7", 443}), (E{"198.51.101.7", 443}));

    // A variable naming an absent file is an error, not a fallback to the compiled-in values.
    qputenv("VELK_DEPLOYMENT", dir.filePath("absent.json").toUtf8());
    auto absent = Deployment::load();
    qunsetenv("VELK_DEPLOYMENT");
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().contains("absent.json"));
}

} // namespace
} // namespace velk
