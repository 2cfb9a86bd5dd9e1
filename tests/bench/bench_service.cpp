// Tunnel service hot paths against plain tools on the same disk:
//  - engine log throughput: fake-sing-box floods 256 MiB through Execute (pipe, reader,
//    rotating writer) versus the same flood piped through `cat` into a file;
//  - validating and promoting a 1 MiB staged document versus `jq -S -c .` on that file.
// Both report a "ratio" counter (service throughput / tool throughput; goal >= 0.8).
#include "broker.h"
#include "staged_config.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk::service::Path;

// 256 << 20 is 268435456 bytes. Both sides of the log benchmark flood this amount and the MiB
// rates are computed from it, so changing it here keeps them comparable. At the writer's 4 MiB
// limit it is 64 files' worth, so the timing includes many rotations.
constexpr std::int64_t kFloodBytes = 256ll << 20;

class BenchFolder {
public:
    BenchFolder() {
        std::random_device rd;
        m_path = fs::temp_directory_path() / ("velk-bench-" + std::to_string(rd()));
        fs::create_directories(m_path);
    }
    ~BenchFolder() {
        // The error_code overload reports a failed removal instead of throwing; an exception
        // leaving a destructor would terminate the run.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const Path& path() const { return m_path; }

private:
    Path m_path;
};

void writeText(const Path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before a caller lets another process open the file.
    std::ofstream(path, std::ios::binary) << text;
}

class NullReports final : public velk::svc::StatusReports {
public:
    void report(const velk::svc::ServiceStatus&) override {}
};

// The flood settings sit under "log" because checkDocument refuses unknown top-level keys, while
// clampLog replaces only the level and disabled keys there and keeps the rest.
std::string floodDocument() {
    return R"({"log":{"fake_sing_box":{"flood_bytes":)" + std::to_string(kFloodBytes) +
           R"(,"exit_after_ms":0}}})";
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

void BM_EngineLogThroughput(benchmark::State& state) {
    BenchFolder dir;
    double serviceTotal = 0, catTotal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        velk::service::ServiceOptions options{FAKE_SING_BOX, dir.path() / "config.json",
                                              dir.path() / "staging.json",
                                              dir.path() / "logs" / "box.log"};
        writeText(options.staging, floodDocument());
        // Each iteration starts with no log; otherwise the writer would append to the previous one
        // and rotate at different points.
        fs::remove_all(dir.path() / "logs");
        state.ResumeTiming();

        const auto start = Clock::now();
        velk::svc::ControlRequests requests;
        NullReports reports;
        const auto result = velk::service::broker(options).Execute({}, requests, reports);
        const double service = seconds(start);
        if (result.second != 0)
            state.SkipWithError("service run failed");

        // The cat run stays outside the framework's timer, so the reported time is the service's
        // alone; the ratio comes from the separate steady-clock totals.
        state.PauseTiming();
        writeText(dir.path() / "cat.json", floodDocument());
        const std::string command = std::string("'") + FAKE_SING_BOX + "' run -c '" +
                                    (dir.path() / "cat.json").string() + "' | cat > '" +
                                    (dir.path() / "cat.log").string() + "'";
        const auto catStart = Clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cat pipeline failed");
        const double cat = seconds(catStart);
        fs::remove(dir.path() / "cat.log");
        state.ResumeTiming();

        serviceTotal += service;
        catTotal += cat;
    }
    // Three iterations give 256 * 3 = 768 MiB. That amount cancels out of the ratio, leaving cat
    // time over service time: 4 s against 5 s gives 0.8.
    const double mib = static_cast<double>(kFloodBytes) / (1 << 20) * state.iterations();
    state.counters["service_MiBps"] = mib / serviceTotal;
    state.counters["cat_MiBps"] = mib / catTotal;
    state.counters["ratio"] = catTotal / serviceTotal;
}
BENCHMARK(BM_EngineLogThroughput)->Iterations(3)->Unit(benchmark::kMillisecond);

// A client-like document of about 1 MiB: many outbounds and long rule lists.
std::string stagedDocument() {
    using nlohmann::json;
    // The content has to pass checkDocument: a tun inbound, a loopback controller and no denied
    // key. The "info" level is overwritten with "warn" on promotion.
    json doc = {{"log", {{"level", "info"}, {"timestamp", true}}},
                {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"mtu", 9000}}})},
                {"experimental",
                 {{"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", "s"}}}}}};
    json outbounds = json::array();
    json suffixes = json::array();
    // The serialised size ends the loop, not a count. Dumping the whole array every round is slow,
    // but it happens before the timed loop. With the 300 KiB of suffixes below, the total comes to
    // about 1 MiB.
    for (int i = 0; outbounds.dump().size() < 700 * 1024; ++i) {
        outbounds.push_back(
            {{"type", "vless"},
             {"tag", "proxy-" + std::to_string(i)},
             {"server", "203.0.113." + std::to_string(i % 250)},
             {"server_port", 443},
             {"uuid", "00000000-0000-0000-0000-" + std::to_string(100000000000 + i)},
             {"tls",
              {{"enabled", true},
               {"server_name", "node" + std::to_string(i) + ".example.com"},
               {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
               {"reality",
                {{"enabled", true}, {"public_key", "abcdefghijklmnop"}, {"short_id", "0a"}}}}}});
    }
    for (int i = 0; suffixes.dump().size() < 300 * 1024; ++i)
        suffixes.push_back("domain" + std::to_string(i) + ".example.org");
    doc["outbounds"] = outbounds;
    // json::array is needed because nlohmann can read a brace list of string-first pairs as an
    // object. The tag "proxy-0" exists because the outbound loop starts at 0.
    doc["route"] = {{"rules", json::array({{{"domain_suffix", suffixes}, {"outbound", "direct"}}})},
                    {"final", "proxy-0"}};
    return doc.dump();
}

void BM_ValidateAndPromote1MiB(benchmark::State& state) {
    BenchFolder dir;
    const std::string document = stagedDocument();
    const Path staging = dir.path() / "staging.json";
    const Path config = dir.path() / "config.json";
    const Path source = dir.path() / "source.json";
    // jq reads its own copy, since a successful promotion deletes the staged file; for the same
    // reason staging is rewritten in every iteration.
    writeText(source, document);
    double serviceTotal = 0, jqTotal = 0;
    const std::string jq =
        "jq -S -c . '" + source.string() + "' > '" + (dir.path() / "jq.json").string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        writeText(staging, document);
        state.ResumeTiming();
        const auto start = Clock::now();
        if (!velk::service::validateAndPromote(staging, config))
            state.SkipWithError("validation failed");
        serviceTotal += seconds(start);

        state.PauseTiming();
        const auto jqStart = Clock::now();
        if (std::system(jq.c_str()) != 0)
            state.SkipWithError("jq failed");
        // This includes starting a shell and jq, while the service side runs inside this process.
        jqTotal += seconds(jqStart);
        state.ResumeTiming();
    }
    state.counters["document_KiB"] = static_cast<double>(document.size()) / 1024;
    state.counters["service_ms"] = serviceTotal * 1000 / state.iterations();
    state.counters["jq_ms"] = jqTotal * 1000 / state.iterations();
    // Both sides handle the same document, so the inverse ratio of times is the throughput ratio:
    // jq 60 ms against service 40 ms gives 1.5.
    state.counters["ratio"] = jqTotal / serviceTotal;
}
BENCHMARK(BM_ValidateAndPromote1MiB)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
