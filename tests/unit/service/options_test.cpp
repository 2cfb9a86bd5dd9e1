/*
 * Checks how the service turns its command line into four paths: config, staging, log and engine.
 * parseFlags takes the arguments, the ProgramData value and the executable's folder, and gives
 * either those paths or an error with an exit code and usage text. An unset flag falls back to a
 * path under the data folder or, for the engine, beside the executable.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace velk::service {
namespace {

const Path kExe = Path("/opt/velk");

TEST(ServiceOptions, DefaultsUnderTheDataFolder) {
    // The doubled and trailing slashes in "/data//x/" must vanish: the expected paths start with a
    // plain /data/x.
    const auto out = parseFlags("svc", {}, std::string("/data//x/"), kExe);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->config, Path("/data/x/Velk VPN/config.json").lexically_normal());
    EXPECT_EQ(out->staging, Path("/data/x/Velk VPN/staging/staging.json").lexically_normal());
    EXPECT_EQ(out->log, Path("/data/x/Velk VPN/logs/box.log").lexically_normal());
    EXPECT_EQ(out->singbox, (kExe / kEngineFileName).lexically_normal());
}

TEST(ServiceOptions, UnsetOrEmptyProgramDataGivesTheRelativeFolder) {
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const auto out = parseFlags("svc", {}, value, {});
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->config, Path("Velk VPN/config.json").lexically_normal());
        EXPECT_EQ(out->log, Path("Velk VPN/logs/box.log").lexically_normal());
        EXPECT_EQ(out->singbox, Path(kEngineFileName));
    }
}

TEST(ServiceOptions, BothFlagFormsAreReadAndAnEmptyValueTakesTheDefault) {
    // "-staging=" carries an empty value and so takes the default, here relative because no data
    // folder is passed.
    const auto out = parseFlags(
        "svc", {"-config", "/c.json", "-log=/l.log", "-staging=", "-singbox", "/e"}, {}, kExe);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->config, Path("/c.json"));
    EXPECT_EQ(out->log, Path("/l.log"));
    EXPECT_EQ(out->staging, Path("Velk VPN/staging/staging.json").lexically_normal());
    EXPECT_EQ(out->singbox, Path("/e"));
}

TEST(ServiceOptions, UnknownOrIncompleteFlagIsAUsageError) {
    // An unknown name, a flag with its value missing, and a double dash, which is refused even
    // before the known name config.
    for (const auto& args : {std::vector<std::string>{"-nope"}, std::vector<std::string>{"-config"},
                             std::vector<std::string>{"--config=/x"}}) {
        const auto out = parseFlags("svc", args, {}, kExe);
        EXPECT_FALSE(out.ok());
        EXPECT_EQ(out.error().exitCode, 2);
        EXPECT_NE(out.error().diagnostics.find("Usage of svc:"), std::string::npos);
    }
}

TEST(ServiceOptions, UsageCarriesTheExactHelpTexts) {
    const std::string usage = usageText("svc");
    for (const char* help :
         {"path to sing-box.exe (default: beside this exe)",
          "SYSTEM-only config path (default: %ProgramData%\\Velk VPN\\config.json)",
          "user-staged config (default: %ProgramData%\\Velk VPN\\staging\\staging.json)",
          "engine log (default: %ProgramData%\\Velk VPN\\logs\\box.log)"})
        EXPECT_NE(usage.find(help), std::string::npos) << help;
}

} // namespace
} // namespace velk::service
