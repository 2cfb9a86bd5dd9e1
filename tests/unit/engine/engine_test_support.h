/*
 * Builds one engine document in memory and checks the outcome. EngineBuild holds the inputs
 * together with the trace and log that a build writes to; a test alters the fields first and then
 * calls build(), which hands them all to the engine. serviceAccepts and matchesGolden then judge
 * the serialized document, the first with the service's validator and the second against a stored
 * file.
 */
#pragma once

#include "core/async/fake_scheduler.h"
#include "core/deployment/deployment.h"
#include "core/engine/engine_config.h"
#include "core/log/connect_log.h"
#include "core/state/group_trace.h"
#include "engine_fixture.h"
#include "staged_config.h"

#include <QFile>
#include <QStringList>
#include <gtest/gtest.h>
#include <string>

namespace velk::test {

// EXPECT marks the test as failed but lets it run on, so a failed load returns a default
// deployment instead of dereferencing an empty result.
inline EngineDeployment compiledInDeployment() {
    auto deployment = Deployment::compiledIn();
    EXPECT_TRUE(deployment) << (deployment ? "" : deployment.error().toStdString());
    return deployment ? EngineDeployment::from(*deployment) : EngineDeployment{};
}

// One build with its side effects.
struct EngineBuild {
    // The scheduler and flags must stay declared above log, which is constructed from them:
    // members are initialised in the order of declaration.
    FakeScheduler scheduler;
    DialFlags flags;
    ConnectLog log{scheduler, flags};
    GroupTrace trace;
    EngineDeployment deployment = compiledInDeployment();
    FakeEngineLookups lookups = hk1World();
    // Only the probe address is set. Switches such as groupFailover keep their defaults until a
    // test sets them.
    EngineInputs inputs = [] {
        EngineInputs in;
        in.healthProbeUrl = kProbeUrl;
        return in;
    }();
    TunnelOptions options;
    QStringList bypass;

    nlohmann::ordered_json build(const ParsedShareLink& link) {
        return buildSingBoxConfig(link, bypass, inputs, options, lookups, deployment, trace, log);
    }
    // Log messages without their time stamps.
    QStringList messages() const {
        QStringList out;
        // Everything after the first space is kept, so spaces inside the message survive.
        for (const QString& line : log.dump().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << line.section(QLatin1Char(' '), 1);
        return out;
    }
};

// What the bridge adds before staging: the control API and an IPv6 tun address. The
// service must accept the result.
inline ::testing::AssertionResult serviceAccepts(const nlohmann::ordered_json& document) {
    // Works on a copy, because the untouched document has to pass the validator too.
    nlohmann::ordered_json staged = document;
    staged["experimental"] = {
        {"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", "s3cr3t-control"}}}};
    // Relies on the tun being the first inbound, with its address held as an array.
    staged["inbounds"][0]["address"].push_back("fdfe:dcba:9876::1/126");
    for (const auto& doc : {document, staged}) {
        const auto verdict = service::validateConfig(serializeEngineDocument(doc));
        if (!verdict)
            return ::testing::AssertionFailure() << "refused: " << verdict.error();
    }
    return ::testing::AssertionSuccess();
}

// A file that cannot be opened gives an empty string, which matchesGolden reports as missing. One
// final newline is dropped, so a golden file may end with one.
inline std::string readGolden(const char* name) {
    QFile file(QStringLiteral(VELK_GOLDEN_DIR "/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::string text = file.readAll().toStdString();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Byte for byte, with the first difference shown.
inline ::testing::AssertionResult matchesGolden(const nlohmann::ordered_json& document,
                                                const char* name) {
    const std::string golden = readGolden(name);
    if (golden.empty())
        return ::testing::AssertionFailure() << "missing golden " << name;
    const std::string built = serializeEngineDocument(document);
    if (built == golden)
        return ::testing::AssertionSuccess();
    // Stops at the first unequal byte or at the end of the shorter text: "abc" against "abcd"
    // gives 3.
    std::size_t at = 0;
    while (at < built.size() && at < golden.size() && built[at] == golden[at])
        ++at;
    // Shows up to 80 equal bytes before the difference: at 500 gives from 420, and each excerpt
    // covers bytes 420 to 619. As at never exceeds either length, substr stays in range.
    const std::size_t from = at > 80 ? at - 80 : 0;
    return ::testing::AssertionFailure()
           << name << " differs at byte " << at << "\n  built:  ..." << built.substr(from, 200)
           << "\n  golden: ..." << golden.substr(from, 200) << "\n  whole:  " << built;
}

} // namespace velk::test
