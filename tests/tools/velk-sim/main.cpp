// velk-sim: the whole client in virtual time against simulated censors.
//   velk-sim [--log] [--check] [--seed S] SCENARIO.json...   one JSON result per scenario
//   velk-sim --random N [--seed S] [--figures]   random worlds with invariants (and a
//                                                figures line per world)
#include "random_worlds.h"
#include "world.h"

#include <QCoreApplication>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

namespace {

int usage() {
    std::cerr << "usage: velk-sim [--log] [--check] [--seed S] SCENARIO.json...\n"
                 "       velk-sim --random N [--seed S] [--figures]\n";
    return 2;
}

// "config_file" names a remote configuration kept in its own file (relative to the scenario),
// so that a world can run the very configuration another test serves. Returns an error text.
std::string includeConfigFile(nlohmann::json& document, const std::string& scenarioFile) {
    // Scenarios without the key pass through untouched; the empty string means no error.
    if (!document.is_object() || !document.contains("config_file"))
        return {};
    if (!document["config_file"].is_string() || document.contains("config"))
        return "\"config_file\" is a path and replaces \"config\"";
    // The directory is the scenario file's, not the working directory; an absolute config_file
    // replaces it altogether.
    const auto path = std::filesystem::path(scenarioFile).parent_path() /
                      document["config_file"].get<std::string>();
    std::ifstream in(path);
    if (!in)
        return "cannot read " + path.string();
    auto config = nlohmann::json::parse(in, nullptr, false);
    // A syntax error yields a discarded value, which is not an object either, so this one test
    // covers both cases.
    if (!config.is_object())
        return path.string() + ": not a JSON object";
    document["config"] = std::move(config);
    return {};
}

// Runs each scenario in turn; a broken file is counted and skipped so that the others still run.
// Unmet expectations affect the exit status only with --check.
int runFiles(const std::vector<std::string>& files, bool log, bool check,
             std::optional<unsigned> seed) {
    int failures = 0;
    for (const std::string& file : files) {
        std::ifstream in(file);
        // A file that cannot be opened reads as empty input, so it is reported as "not JSON" as
        // well.
        auto document = nlohmann::json::parse(in, nullptr, false);
        std::string error =
            document.is_discarded() ? "not JSON" : includeConfigFile(document, file);
        auto scenario = velk::sim::parseScenario(document);
        // An earlier error is kept, since it names the cause more precisely than the parser's
        // complaint about the same document.
        if (error.empty() && !scenario)
            error = scenario.error();
        if (!error.empty()) {
            std::cerr << file << ": " << error << "\n";
            ++failures;
            continue;
        }
        // The command-line seed overrides the scenario's own. Dereferencing is valid here because
        // a failed parse has already moved on to the next file.
        if (seed)
            scenario->seed = *seed;
        // A log_contains expectation needs the log even when --log was not given. This has to be
        // read before the scenario is moved into the world.
        const bool wantsLog = log || scenario->expect.contains("log_contains");
        velk::sim::World world(std::move(*scenario), velk::sim::World::Options{.log = wantsLog});
        // std::clock measures processor time, so cpu_s is the cost of the simulation, not its
        // virtual duration.
        const auto cpuStart = std::clock();
        nlohmann::json result = world.run();
        result["cpu_s"] = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        // Expectations are checked against the full result, so this must come before the bulky
        // fields are erased below.
        const auto failed = world.checkExpectations(result);
        if (!log)
            result.erase("log");
        result.erase("report_bodies");
        result.erase("proof_times_s");
        if (check)
            result["failed"] = failed;
        std::cout << result.dump() << std::endl;
        if (check && !failed.empty()) {
            ++failures;
            for (const auto& f : failed)
                std::cerr << file << ": " << f << "\n";
        }
    }
    return failures == 0 ? 0 : 1;
}

// Runs count consecutive seeds: --random 3 --seed 40 covers 40, 41 and 42. The scenario is built
// from the seed alone, so a failing one can be rerun with --random 1 --seed and its number.
int runRandom(int count, unsigned seed, bool figures) {
    int failures = 0;
    const auto cpuStart = std::clock();
    for (int i = 0; i < count; ++i) {
        const unsigned s = seed + static_cast<unsigned>(i);
        const nlohmann::json scenario = velk::sim::randomScenario(s);
        const auto [findings, worldFigures] = velk::sim::runRandomWorld(scenario);
        if (figures)
            std::cout << worldFigures.dump() << std::endl;
        // Progress and findings go to stderr, which leaves stdout as pure JSON lines.
        if ((i + 1) % 100 == 0)
            std::cerr << "random: " << i + 1 << " seeds, " << failures << " failing\n";
        if (findings.empty())
            continue;
        ++failures;
        std::cerr << "seed " << s << " (" << velk::sim::randomWorldClass(s) << "):\n";
        for (const auto& f : findings)
            std::cerr << "  " << f << "\n";
        // Shrinking reruns the world once per entry: only the first few are worth it.
        if (failures <= 3)
            std::cerr << "  minimal timeline that reproduces it:\n"
                      << velk::sim::minimise(scenario).dump(2) << "\n";
    }
    // The summary is printed last, after any figures lines, and also when count is 0.
    std::cout << nlohmann::json{{"seeds", count},
                                {"first_seed", seed},
                                {"failing", failures},
                                {"cpu_s", double(std::clock() - cpuStart) / CLOCKS_PER_SEC}}
                     .dump()
              << std::endl;
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool log = false;
    bool check = false;
    bool figures = false;
    // -1 means --random was not given, so --random 0 still selects random mode.
    int random = -1;
    // Left unset, scenario files keep their own seeds and random mode starts at 1.
    std::optional<unsigned> seed;
    std::vector<std::string> files;
    // Options with a value match only if another argument follows; a trailing --seed falls through
    // to the '-' test and prints the usage.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--log")
            log = true;
        else if (a == "--check")
            check = true;
        else if (a == "--figures")
            figures = true;
        else if (a == "--random" && i + 1 < argc)
            random = std::atoi(argv[++i]);
        else if (a == "--seed" && i + 1 < argc)
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (!a.empty() && a[0] == '-')
            return usage();
        else
            files.push_back(a);
    }
    // Random mode takes precedence: scenario files, --log and --check have no effect with it.
    if (random >= 0)
        return runRandom(random, seed.value_or(1), figures);
    if (files.empty())
        return usage();
    return runFiles(files, log, check, seed);
}
