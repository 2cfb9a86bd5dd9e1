// fake-backend as a program, for the demo and manual runs: serves "/v1/config" from a file,
// and the user API and report routes with plain success answers, on loopback until SIGINT
// or SIGTERM. It also serves the probe endpoints ("/generate_204", "/speed/down",
// "/speed/up") and, with --stun-port, a STUN Binding responder on that UDP port.
//   fake-backend [--host 127.0.0.1] [--port N] [--config FILE] [--stun-port N]
//                [--tls-cert FILE --tls-key FILE | --tls-ca-out FILE [--tls-name NAME]...]
//                [--shape PATH=BYTES_PER_SECOND,DELAY_MS,LOSS_FRACTION]...
// With --tls-ca-out it makes a throw-away CA, serves HTTPS with a certificate it issues for
// the host (and every --tls-name), and writes the CA certificate to FILE for the client's
// test deployment. --shape shapes GET and POST of PATH (rate, added delay, lost fraction).
// It prints "listening http(s)://host:port" once ready.
#include "fake_backend.h"
#include "probe_routes.h"
#include "stun_responder.h"
#include "test_ca.h"
#include "user_routes.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

int usage() {
    std::cerr << "usage: fake-backend [--host H] [--port N] [--config FILE] [--stun-port N] "
                 "[--tls-cert F --tls-key F | --tls-ca-out F [--tls-name N]...] "
                 "[--shape PATH=RATE,DELAY_MS,LOSS]...\n";
    return 2;
}

struct RouteShaping {
    std::string path;
    velk::test_support::FakeBackend::Shaping shaping;
};

// "PATH=RATE,DELAY_MS,LOSS", e.g. "/speed/down=1250000,0,0".
std::optional<RouteShaping> parseShaping(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return std::nullopt;
    RouteShaping out{text.substr(0, eq), {}};
    double rate = 0, delay = 0, loss = 0;
    char tail = 0;
    if (std::sscanf(text.c_str() + eq + 1, "%lf,%lf,%lf%c", &rate, &delay, &loss, &tail) != 3 ||
        rate < 0 || delay < 0 || loss < 0 || loss > 1)
        return std::nullopt;
    out.shaping.bytesPerSecond = static_cast<std::size_t>(rate);
    out.shaping.addedDelay = velk::test_support::FakeBackend::Millis(static_cast<long>(delay));
    out.shaping.lossFraction = loss;
    return out;
}

} // namespace

int main(int argc, char** argv) {
    using velk::test_support::FakeBackend;
    FakeBackend::Options options;
    std::string configPath, certPath, keyPath, caOut;
    int stunPort = -1;
    std::vector<std::string> names;
    std::vector<RouteShaping> shapings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--host")
            options.host = value;
        else if (arg == "--port")
            options.port = static_cast<std::uint16_t>(std::stoi(value));
        else if (arg == "--config")
            configPath = value;
        else if (arg == "--tls-cert")
            certPath = value;
        else if (arg == "--tls-key")
            keyPath = value;
        else if (arg == "--tls-ca-out")
            caOut = value;
        else if (arg == "--tls-name")
            names.push_back(value);
        else if (arg == "--stun-port")
            stunPort = std::stoi(value);
        else if (arg == "--shape") {
            const auto shaping = parseShaping(value);
            if (!shaping)
                return usage();
            shapings.push_back(*shaping);
        } else
            return usage();
    }

    if (!certPath.empty() || !keyPath.empty()) {
        if (!readFile(certPath, options.certificatePem) ||
            !readFile(keyPath, options.privateKeyPem)) {
            std::cerr << "fake-backend: cannot read the certificate or key\n";
            return 1;
        }
    } else if (!caOut.empty()) {
        const velk::test_support::TestCa ca("Velk fake-backend CA");
        const auto issued = ca.issueServer(names, {options.host});
        options.certificatePem = issued.certificatePem;
        options.privateKeyPem = issued.privateKeyPem;
        std::ofstream out(caOut, std::ios::binary | std::ios::trunc);
        out << ca.certificatePem();
        if (!out) {
            std::cerr << "fake-backend: cannot write " << caOut << "\n";
            return 1;
        }
    }

    std::string config = "{}";
    if (!configPath.empty() && !readFile(configPath, config)) {
        std::cerr << "fake-backend: cannot read " << configPath << "\n";
        return 1;
    }

    // Block the stop signals before any thread starts, then wait for one of them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeBackend backend(options);
    backend.serveConfig(FakeBackend::Response::json(config));
    velk::test_support::user_routes::serveUserApi(backend);
    velk::test_support::probe_routes::serveProbeRoutes(backend);
    for (const auto& [path, shaping] : shapings) {
        backend.shape("GET", path, shaping);
        backend.shape("POST", path, shaping);
    }
    if (const auto error = backend.start()) {
        std::cerr << "fake-backend: " << *error << "\n";
        return 1;
    }
    std::optional<velk::test_support::StunResponder> stun;
    if (stunPort >= 0) {
        stun.emplace(options.host, static_cast<std::uint16_t>(stunPort));
        if (const auto error = stun->start()) {
            std::cerr << "fake-backend: STUN: " << *error << "\n";
            return 1;
        }
        std::printf("stun udp://%s:%u\n", options.host.c_str(), unsigned(stun->port()));
    }
    std::printf("listening %s://%s:%u\n", backend.https() ? "https" : "http", options.host.c_str(),
                unsigned(backend.port()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    backend.stop();
    return 0;
}
