#include "options.h"

#include <array>

namespace velk::service {

namespace {

struct Flag {
    const char* name;
    const char* help;
};

// Sorted by name, as the usage lists them.
constexpr std::array<Flag, 4> kFlags = {{
    {"config", "SYSTEM-only config path (default: %ProgramData%\\Velk VPN\\config.json)"},
    {"log", "engine log (default: %ProgramData%\\Velk VPN\\logs\\box.log)"},
    {"singbox", "path to sing-box.exe (default: beside this exe)"},
    {"staging", "user-staged config (default: %ProgramData%\\Velk VPN\\staging\\staging.json)"},
}};

Path clean(const Path& p) {
    return p.lexically_normal();
}

} // namespace

Path dataFolder(const std::optional<std::string>& programData) {
    if (!programData || programData->empty())
        return Path("Velk VPN");
    return clean(pathFromText(*programData) / "Velk VPN");
}

std::string usageText(const std::string& program) {
    std::string text = "Usage of " + program + ":\n";
    for (const auto& flag : kFlags)
        text += std::string("  -") + flag.name + " string\n    \t" + flag.help + "\n";
    return text;
}

FlagOutcome parseFlags(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<std::string>& programData, const Path& exeFolder) {
    std::string values[4];
    auto usageError = [&](const std::string& message) {
        FlagOutcome out;
        out.exitCode = 2;
        out.diagnostics = message + "\n" + usageText(program);
        return out;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break; // the first non-flag ends the flags
        if (arg == "--")
            break;
        std::string name = arg.substr(1);
        std::optional<std::string> value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        std::size_t index = kFlags.size();
        for (std::size_t f = 0; f < kFlags.size(); ++f)
            if (name == kFlags[f].name)
                index = f;
        if (index == kFlags.size())
            return usageError("flag provided but not defined: -" + name);
        if (!value) {
            if (i + 1 >= args.size())
                return usageError("flag needs an argument: -" + name);
            value = args[++i];
        }
        values[index] = *value;
    }

    const Path data = dataFolder(programData);
    const Path folder = exeFolder.empty() ? Path(".") : exeFolder;
    ServiceOptions options;
    options.config = values[0].empty() ? clean(data / "config.json") : pathFromText(values[0]);
    options.log = values[1].empty() ? clean(data / "logs" / "box.log") : pathFromText(values[1]);
    options.singbox = values[2].empty() ? clean(folder / kEngineFileName) : pathFromText(values[2]);
    options.staging =
        values[3].empty() ? clean(data / "staging" / "staging.json") : pathFromText(values[3]);
    FlagOutcome out;
    out.options = options;
    return out;
}

} // namespace velk::service
