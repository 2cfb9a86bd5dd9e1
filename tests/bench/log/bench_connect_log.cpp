// Redaction of the engine ring at export: ConnectLog::redact over 1 MiB of realistic engine
// lines, against perl applying the same 13 substitutions to the same file.
#include "core/async/fake_scheduler.h"
#include "core/log/connect_log.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velk;

// A deterministic engine ring of at most 1 MiB, cut at a line end.
std::string makeRing() {
    // The fixed seed gives the same ring on every run of a build, so timings from separate runs
    // can be compared.
    std::mt19937_64 rng(20260105);
    auto pick = [&](auto& list) -> const auto& {
        return list[rng() % std::size(list)];
    };
    // Both ends are included: num(1, 254) draws 0 to 253 and adds 1. hi must not be below lo.
    auto num = [&](int lo, int hi) {
        return std::to_string(lo + int(rng() % unsigned(hi - lo + 1)));
    };
    auto hex = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "0123456789abcdef"[rng() % 16];
        return s;
    };
    // Only the 8-4-4-4-12 shape is that of a UUID; the version and variant digits are random like
    // the rest.
    auto uuid = [&] {
        return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    };
    auto b64 = [&](int n) {
        // The array has 65 elements, 64 characters and the closing zero. The index is therefore
        // taken modulo 64 and not through pick, which would sometimes choose the zero.
        static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s;
        for (int i = 0; i < n; ++i)
            s += a[rng() % 64];
        return s;
    };
    // INFO is listed three times among six entries, so about half of the lines get that level.
    const char* levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    const char* hosts[] = {"www.google.com",    "api.telegram.org",     "i.ytimg.com",
                           "cdn.jsdelivr.net",  "update.microsoft.com", "mtalk.google.com",
                           "graph.facebook.com"};
    const char* publicIps[] = {"142.250.74.110", "149.154.167.99", "104.16.85.20",
                               "203.0.113.7",    "198.51.100.23",  "91.108.56.130"};
    // Draws from the three private IPv4 ranges and, in the default branch, the shared range used
    // for carrier-grade NAT. The bounds 16 to 31 and 64 to 127 are the exact limits of the second
    // octet in their ranges.
    auto privateIp = [&] {
        switch (rng() % 4) {
        case 0:
            return "10." + num(0, 255) + "." + num(0, 255) + "." + num(1, 254);
        case 1:
            return "192.168." + num(0, 255) + "." + num(1, 254);
        case 2:
            return "172." + num(16, 31) + "." + num(0, 255) + "." + num(1, 254);
        default:
            return "100." + num(64, 127) + "." + num(0, 255) + "." + num(1, 254);
        }
    };

    std::string ring;
    int second = 0;
    // The only way out is the size check at the end of the body.
    while (true) {
        ++second;
        // The offsets keep each field at two digits without padding: hours run from 10 to 19,
        // minutes and seconds from 10 to 59. For second = 125 the time is 10:12:35, from 10 + 2
        // minutes and 10 + 25 seconds.
        const std::string stamp = "+0300 2026-01-05 1" + std::to_string(second / 3600 % 10) + ":" +
                                  std::to_string(10 + second / 60 % 50) + ":" +
                                  std::to_string(10 + second % 50);
        const std::string id = "[" + num(100000000, 999999999) + " " + num(0, 900) + "ms]";
        std::string line = stamp + " " + pick(levels) + " " + id + " ";
        // Each kind of line has about one chance in twelve; default takes the remaining value, 11.
        switch (rng() % 12) {
        case 0:
            line += "inbound/tun[tun-in]: inbound connection from 172.19.0.1:" + num(1024, 65535);
            break;
        case 1:
            // pick returns a char pointer here, and a literal plus a pointer does not compile, so
            // one side has to become a std::string first.
            line += "inbound/tun[tun-in]: inbound connection to " + std::string(pick(publicIps)) +
                    ":" + num(1, 65535);
            break;
        case 2:
            line += "outbound/vless[proxy-" + num(1, 9) + "]: outbound connection to " +
                    pick(hosts) + ":443";
            break;
        case 3:
            line += "connection: open outbound connection: dial tcp " + privateIp() + ":" +
                    num(1, 65535) + ": i/o timeout";
            break;
        case 4:
            line += std::string("dns: lookup ") + pick(hosts) + ": no such host";
            break;
        case 5:
            line += std::string("dns exchange failed for ") + pick(hosts) + ". IN A: timeout";
            break;
        case 6:
            line += "outbound/vless[proxy]: user " + uuid() + " flow xtls-rprx-vision";
            break;
        case 7:
            line += "router: fallback link vless://" + uuid() + "@" + pick(publicIps) +
                    ":8443?security=reality&pbk=" + b64(43) + "&sid=" + hex(8) + "#node";
            break;
        case 8:
            line += "outbound/hysteria2[hy2]: obfs=" + b64(24) + " auth: \"" + b64(16) + "\"";
            break;
        case 9:
            line += "clash-api: request GET /connections Authorization: Bearer " + hex(32);
            break;
        case 10:
            line += "inbound/tun[tun-in]: interface eth0 mac 02:42:" + hex(2) + ":" + hex(2) +
                    ":00:02 gateway " + privateIp();
            break;
        default:
            line += "outbound/direct[direct]: outbound connection to " +
                    std::string(pick(publicIps)) + ":" + num(1, 65535) + " session " + b64(28);
            break;
        }
        line += "\n";
        // Checked before appending, so the line that would pass 1,048,576 bytes is dropped whole
        // and the ring still ends with a newline.
        if (ring.size() + line.size() > (1u << 20))
            break;
        ring += line;
    }
    return ring;
}

// Keeps the same ring in three forms: bytes, decoded text and a file for perl. ring must stay
// declared before ringText, which is initialised from it.
struct Fixture {
    std::string ring = makeRing();
    QString ringText = QString::fromUtf8(ring.data(), qsizetype(ring.size()));
    std::filesystem::path dir;
    std::filesystem::path ringFile;
    std::filesystem::path perlOut;

    Fixture() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX");
        dir = ::mkdtemp(pattern.data());
        ringFile = dir / "ring.txt";
        perlOut = dir / "perl.txt";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // perl opens it.
        std::ofstream(ringFile, std::ios::binary) << ring;
    }
    ~Fixture() {
        // With an error code, remove_all reports a failed removal here instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The paths are in single quotes for the shell, so they may contain spaces but not a single
    // quote. The redirection empties the output file on each run, which leaves only the last run's
    // text in it.
    std::string perlCommand() const {
        return std::string("perl -p '") + VELK_REDACT_PL + "' < '" + ringFile.string() + "' > '" +
               perlOut.string() + "'";
    }
};

// Generates the ring and writes its file on the first call. The directory is removed when the
// static object is destroyed at program exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Creates a new log for each call, so the summary's times include that set-up, whereas the
// benchmarks below reuse one log for all iterations.
QString redactOnce(const QString& text) {
    FakeScheduler scheduler;
    DialFlags flags;
    ConnectLog log(scheduler, flags);
    return log.redact(text);
}

void BM_ConnectLogRedactRing(benchmark::State& state) {
    const QString& text = fixture().ringText;
    FakeScheduler scheduler;
    DialFlags flags;
    ConnectLog log(scheduler, flags);
    for (auto _ : state) {
        QString out = log.redact(text);
        benchmark::DoNotOptimize(out);
    }
    // Throughput is counted in bytes of the ring, not in the two-byte units of the QString, so the
    // figures compare directly with perl's.
    state.SetBytesProcessed(state.iterations() * int64_t(fixture().ring.size()));
}
BENCHMARK(BM_ConnectLogRedactRing)->Unit(benchmark::kMillisecond)->UseRealTime();

// As the export does it: bytes in, redacted bytes out.
void BM_ConnectLogRedactRingBytes(benchmark::State& state) {
    const std::string& ring = fixture().ring;
    FakeScheduler scheduler;
    DialFlags flags;
    ConnectLog log(scheduler, flags);
    for (auto _ : state) {
        // Decoding and encoding are inside the timed part, which makes this the closer match to
        // perl, since perl also starts and ends with bytes.
        QByteArray out =
            log.redact(QString::fromUtf8(ring.data(), qsizetype(ring.size()))).toUtf8();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(ring.size()));
}
BENCHMARK(BM_ConnectLogRedactRingBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration starts a shell and a perl process, so their start-up is part of the time. A
// non-zero exit status ends the run as an error.
void BM_PerlRedactRing(benchmark::State& state) {
    const std::string command = fixture().perlCommand();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("perl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(fixture().ring.size()));
}
// Perl works in a child process, whose CPU time is not counted for this one, so only real time
// shows its cost.
BENCHMARK(BM_PerlRedactRing)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sorts the times and takes the middle one, so a single slow run does not shift the result. Seven
// runs give index 3; an even count gives the upper of the two middle values. runs must be at least
// 1, or there is no element to return.
double medianMs(int runs, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

// Written out instead of BENCHMARK_MAIN because the summary has to follow the benchmarks. The
// summary takes its own timings, so it is printed whichever benchmarks were selected.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();

    // The summary: both figures, the ratio, and whether both produce the same text.
    Fixture& f = fixture();
    // Made outside the timed runs and kept for the comparison with perl's text below.
    const QByteArray ours = redactOnce(f.ringText).toUtf8();
    const double velkMs = medianMs(7, [&] {
        QByteArray out =
            redactOnce(QString::fromUtf8(f.ring.data(), qsizetype(f.ring.size()))).toUtf8();
        benchmark::DoNotOptimize(out);
    });
    const double perlMs = medianMs(7, [&] { (void)std::system(f.perlCommand().c_str()); });
    // A perl program that does nothing shows the start-up cost alone. It is printed beside perl's
    // time and not subtracted from it.
    const double perlStartMs = medianMs(7, [] { (void)std::system("perl -e 1"); });
    // Read only after the timed perl runs, because they are what writes the final contents of this
    // file.
    std::ifstream perlFile(f.perlOut, std::ios::binary);
    std::stringstream perlText;
    perlText << perlFile.rdbuf();
    // The size is passed explicitly so that the comparison covers the whole array and does not
    // stop at a zero byte.
    const bool same = perlText.str() == std::string(ours.constData(), std::size_t(ours.size()));
    std::printf("\nengine ring: %zu bytes, %lld lines\n", f.ring.size(),
                static_cast<long long>(std::count(f.ring.begin(), f.ring.end(), '\n')));
    std::printf("ConnectLog::redact (bytes in and out): %.1f ms (median of 7)\n", velkMs);
    std::printf(
        "perl -p redact.pl:                     %.1f ms (median of 7; perl start-up %.1f ms)\n",
        perlMs, perlStartMs);
    // Above 1 means ConnectLog was faster: 120 ms against 40 ms prints 3.00. Perl's start-up
    // counts on its side.
    std::printf("ratio perl / ConnectLog: %.2f\n", perlMs / velkMs);
    // A difference is only printed; the exit status stays 0, so a script has to look for NO in the
    // output.
    std::printf("outputs identical: %s\n", same ? "yes" : "NO");
    benchmark::Shutdown();
    return 0;
}
