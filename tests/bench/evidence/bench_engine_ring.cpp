// Reading the engine ring for dial errors and resets: 256 KiB of engine lines in which no
// early stop applies (one known address never fails), against grep -E with the same rules on
// the same file, and against the rules as one regular expression in the process. Both sides
// are timed in CPU time (these machines are shared, wall time is noise): the reader's thread, and
// grep's own user and system time as a child process, start-up included. grep also runs over 64
// copies of the ring, which shows its per-byte rate with start-up spread thin.
#include "../../support/dead_dial_oracle.h"
#include "core/evidence/engine_ring_reader.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using namespace velk;

// The matcher's rules in POSIX extended syntax (no \d, no non-capturing group), case ignored
// by -i; grep reads line by line, so ".+" stops at the line's end.
constexpr const char* kGrepPattern =
    "dial (tcp|udp) ([0-9]{1,3}(\\.[0-9]{1,3}){3}):([0-9]+): "
    "(i/o timeout|connection refused|no route to host|network is unreachable"
    "|connect(ex)?: (connection refused|connection timed out|no route to host"
    "|network is unreachable"
    "|no connection could be made because the target machine actively refused it"
    "|a connection attempt failed because the connected party did not properly respond after a "
    "period of time"
    "|a socket operation was attempted to an unreachable (host|network))"
    "|connectex: .+)"
    "|(read|write) tcp [][0-9a-f.:]+->([0-9]{1,3}(\\.[0-9]{1,3}){3}):([0-9]+): "
    "(read|write|wsarecv|wsasend): (connection reset by peer"
    "|an existing connection was forcibly closed by the remote host)";

const QSet<QString> kKnown{"45.1.1.1", "45.1.1.2", "51.2.2.1", "65.109.20.57", "43.198.27.15"};

// A deterministic ring of 256 KiB, cut at a line end. Few of its lines fail the known
// addresses, so every known list stays short of 32 and the walk reads the whole text.
std::string makeRing() {
    std::mt19937_64 rng(20261215);
    auto num = [&](int lo, int hi) {
        return std::to_string(lo + int(rng() % unsigned(hi - lo + 1)));
    };
    const char* hosts[] = {"www.google.com", "api.telegram.org", "i.ytimg.com", "cdn.jsdelivr.net"};
    const char* known[] = {"45.1.1.1", "45.1.1.2", "51.2.2.1", "65.109.20.57"};
    // After "dial tcp ADDRESS:PORT: ", as the runtime writes them on Linux and on Windows.
    const char* causes[] = {
        "i/o timeout",
        "connect: connection refused",
        "connect: no route to host",
        "connectex: No connection could be made because the target machine actively refused it.",
        "connectex: A socket operation was attempted to an unreachable host.",
        "connectex: Es konnte keine Verbindung hergestellt werden, da der Zielcomputer die "
        "Verbindung verweigerte.",
        "operation was canceled",
    };
    // After "read tcp LOCAL->ADDRESS:PORT: ".
    const char* resets[] = {
        "read: connection reset by peer",
        "wsarecv: An existing connection was forcibly closed by the remote host.",
        "use of closed network connection",
    };
    const auto failure = [&](const std::string& address) {
        if (rng() % 3 == 0)
            return "read tcp 192.168.1.5:" + num(1024, 65535) + "->" + address + ": " +
                   resets[rng() % 3];
        return "dial tcp " + address + ": " + causes[rng() % 7];
    };
    std::string ring;
    for (int second = 0;; ++second) {
        std::string line = "+0300 2026-01-05 1" + std::to_string(second / 3600 % 10) + ":" +
                           std::to_string(10 + second / 60 % 50) + ":" +
                           std::to_string(10 + second % 50) + " ";
        const unsigned kind = unsigned(rng() % 100);
        const std::string id = "[" + num(100000000, 999999999) + " " + num(0, 900) + "ms] ";
        if (kind < 1) {
            line += "ERROR " + id + "connection: open outbound connection: " +
                    failure(std::string(known[rng() % 4]) + ":443");
        } else if (kind < 12) {
            // Errors of other addresses, and resets on the tun side.
            line += "ERROR " + id + "connection: open outbound connection: " +
                    (rng() % 4 == 0 ? "read tcp 10.0.0.1:443->172.19.0.1:" + num(1024, 65535) +
                                          ": read: connection reset by peer"
                                    : failure("10." + num(0, 255) + "." + num(0, 255) + "." +
                                              num(1, 254) + ":" + num(1, 65535)));
        } else if (kind < 40) {
            line += "INFO " + id +
                    "inbound/tun[tun-in]: inbound connection from 172.19.0.1:" + num(1024, 65535);
        } else if (kind < 70) {
            line += "INFO " + id + "outbound/vless[proxy]: outbound connection to " +
                    hosts[rng() % 4] + ":443";
        } else if (kind < 85) {
            line +=
                "DEBUG " + id + "dns: exchanged " + hosts[rng() % 4] + " A " + num(1, 300) + "ms";
        } else {
            line += "WARN " + id + "router: found process path: C:\\Program Files\\App\\app.exe";
        }
        line += "\n";
        if (ring.size() + line.size() > (256u << 10))
            break;
        ring += line;
    }
    return ring;
}

struct Fixture {
    std::string ring = makeRing();
    QString text = QString::fromUtf8(ring.data(), qsizetype(ring.size()));
    std::filesystem::path dir;
    std::filesystem::path ringFile;
    std::filesystem::path bigFile;
    static constexpr int kCopies = 64;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velk-ring-XXXXXX");
        dir = ::mkdtemp(pattern.data());
        ringFile = dir / "ring.txt";
        bigFile = dir / "ring64.txt";
        std::ofstream(ringFile, std::ios::binary) << ring;
        std::ofstream big(bigFile, std::ios::binary);
        for (int i = 0; i < kCopies; ++i)
            big << ring;
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double childCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs grep -E -i -o over the file; the CPU time it took, or a negative value when it
// failed. Its output goes to a file: GNU grep stops at the first match when it writes to
// /dev/null, which would not read the text at all.
double grepCpuSeconds(const std::filesystem::path& file) {
    const std::string out = (fixture().dir / "grep.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = file.string();
    char* argv[] = {const_cast<char*>("grep"),
                    const_cast<char*>("-E"),
                    const_cast<char*>("-i"),
                    const_cast<char*>("-o"),
                    const_cast<char*>(kGrepPattern),
                    path.data(),
                    nullptr};
    char* envp[] = {const_cast<char*>("LC_ALL=C"), nullptr};
    const double before = childCpuSeconds();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/usr/bin/grep", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return childCpuSeconds() - before;
}

void BM_ReadEngineRing(benchmark::State& state) {
    const QString& text = fixture().text;
    for (auto _ : state) {
        auto reading = readEngineRing(text, kKnown);
        benchmark::DoNotOptimize(reading);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(fixture().ring.size()));
}
BENCHMARK(BM_ReadEngineRing)->Unit(benchmark::kMicrosecond);

// As the bridge hands it over: UTF-8 bytes decoded, then read.
void BM_ReadEngineRingFromBytes(benchmark::State& state) {
    const std::string& ring = fixture().ring;
    for (auto _ : state) {
        const QString text = QString::fromUtf8(ring.data(), qsizetype(ring.size()));
        auto reading = readEngineRing(text, kKnown);
        benchmark::DoNotOptimize(reading);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(ring.size()));
}
BENCHMARK(BM_ReadEngineRingFromBytes)->Unit(benchmark::kMicrosecond);

// The rules as one regular expression (the tests' oracle), matched over the whole ring: what
// the reader would cost if it were a regular expression.
void BM_RegexRing(benchmark::State& state) {
    const QString& text = fixture().text;
    for (auto _ : state) {
        qsizetype matches = 0;
        auto it = test_support::deadDialOracle().globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            matches += kKnown.contains(m.captured(m.hasCaptured(2) ? 2 : 6)) ? 1 : 0;
        }
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(fixture().ring.size()));
}
BENCHMARK(BM_RegexRing)->Unit(benchmark::kMicrosecond);

void runGrep(benchmark::State& state, const std::filesystem::path& file, int64_t bytes) {
    for (auto _ : state) {
        const double seconds = grepCpuSeconds(file);
        if (seconds < 0) {
            state.SkipWithError("grep failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_GrepRing(benchmark::State& state) {
    runGrep(state, fixture().ringFile, int64_t(fixture().ring.size()));
}
BENCHMARK(BM_GrepRing)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

void BM_GrepRingTimes64(benchmark::State& state) {
    runGrep(state, fixture().bigFile, int64_t(fixture().ring.size()) * Fixture::kCopies);
}
BENCHMARK(BM_GrepRingTimes64)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

} // namespace

BENCHMARK_MAIN();
