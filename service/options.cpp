/*
 * Turns the service's command line into four paths. parseFlags looks each name up in one flag
 * table, keeps the raw text in the slot with the same index, and afterwards fills empty slots with
 * defaults from the data folder or the executable's folder. Errors carry a message followed by
 * usage text built from that same table.
 */
#include "options.h"

#include "tunnel_layout/tunnel_layout.h"

#include <array>
#include <initializer_list>

namespace velk::service {

namespace {

namespace layout = velk::tunnel_layout;

// A default under the data folder as the Windows help spells it: "%ProgramData%\\Velk VPN\\...".
std::string underDataFolder(std::initializer_list<const char*> names) {
    // Help text only: the variable stays unexpanded here, while the real defaults come from
    // dataFolder().
    std::string text =
        std::string("%") + layout::kProgramDataVariable + "%\\" + layout::kDataFolderName;
    for (const char* name : names)
        text += std::string("\\") + name;
    return text;
}

struct Flag {
    const char* name;
    std::string help;
};

// Sorted by name, as the usage lists them.
std::array<Flag, 4> flags() {
    // parseFlags reads its values by position in this table (0 config, 1 log, 2 singbox, 3
    // staging), so a reordering or insertion must change those indexes too.
    return {{
        {"config",
         "SYSTEM-only config path (default: " + underDataFolder({layout::kConfigFileName}) + ")"},
        {"log", "engine log (default: " +
                    underDataFolder({layout::kLogFolderName, layout::kLogFileName}) + ")"},
        {"singbox", "path to sing-box.exe (default: beside this exe)"},
        {"staging", "user-staged config (default: " +
                        underDataFolder({layout::kStagingFolderName, layout::kStagingFileName}) +
                        ")"},
    }};
}

Path clean(const Path& p) {
    // Works on the text alone, without touching the disk: "./a/../b" becomes "b", and links are
    // not resolved.
    return p.lexically_normal();
}

} // namespace

Path dataFolder(const std::optional<std::string>& programData) {
    if (!programData || programData->empty())
        return layout::relativeDataFolder();
    return clean(layout::dataFolder(pathFromText(*programData)));
}

std::string usageText(const std::string& program) {
    std::string text = "Usage of " + program + ":\n";
    for (const auto& flag : flags())
        text += std::string("  -") + flag.name + " string\n    \t" + flag.help + "\n";
    return text;
}

Result<ServiceOptions, UsageError> parseFlags(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& programData,
                                              const Path& exeFolder) {
    const auto known = flags();
    // An empty slot stands for both an absent flag and an empty value, so "-log=" selects the
    // default.
    std::array<std::string, known.size()> values;
    auto usageError = [&](const std::string& message) {
        return fail(UsageError{2, message + "\n" + usageText(program)});
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break; // the first non-flag ends the flags
        if (arg == "--")
            break;
        std::string name = arg.substr(1);
        std::optional<std::string> value;
        // Splits at the first "=" only: "-config=a=b" gives the name "config" and the value "a=b".
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        std::size_t index = known.size();
        for (std::size_t f = 0; f < known.size(); ++f)
            if (name == known[f].name)
                index = f;
        if (index == known.size())
            return usageError("flag provided but not defined: -" + name);
        if (!value) {
            if (i + 1 >= args.size())
                return usageError("flag needs an argument: -" + name);
            // Takes the next argument even when it starts with a dash, and advances i so that it
            // is not parsed as a flag.
            value = args[++i];
        }
        // A repeated flag overwrites its slot, so the last one wins.
        values[index] = *value;
    }

    const Path data = dataFolder(programData);
    const Path folder = exeFolder.empty() ? Path(".") : exeFolder;
    ServiceOptions options;
    // Paths given on the command line stay as written; only defaults are normalized.
    options.config = values[0].empty() ? clean(layout::configFile(data)) : pathFromText(values[0]);
    options.log = values[1].empty() ? clean(layout::engineLog(data)) : pathFromText(values[1]);
    options.singbox = values[2].empty() ? clean(folder / kEngineFileName) : pathFromText(values[2]);
    options.staging =
        values[3].empty() ? clean(layout::stagingFile(data)) : pathFromText(values[3]);
    return options;
}

} // namespace velk::service
