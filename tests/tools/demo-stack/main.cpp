// velk-demo-stack: everything around the client for the demo and the end-to-end test, on
// loopback. It serves the demo configuration, the user API, the reports and the probe
// endpoints (fake-backend over HTTPS with a throw-away CA, the plain-HTTP generate-204 and a
// STUN responder), writes a test deployment whose connect map sends every public host of
// the demo to these fakes, and registers the tunnel service under the service-control
// stand-in with fake-sing-box as its engine. The probe hosts are mapped to relay ports that
// only the running engine opens, so a stopped or blocked tunnel fails its probes.
//
//   velk-demo-stack --root DIR [--block ADDRESS]... [--block-first yes]
//                   [--service PROGRAM] [--engine PROGRAM] [--deployment-base FILE]
//                   [--config FILE]
// The programs and files default to those of the build tree and the sources.
//
// Under DIR: "svc" (the stand-in's root), "pd" (ProgramData), "deployment.json",
// "stack.env" (the variables the client runs with) and "requests.json" (every request the
// backend received, rewritten as they arrive). It prints "ready" once all is in place and
// runs until SIGINT or SIGTERM; then it stops the service and unregisters it.
#include "fake_backend.h"
#include "probe_routes.h"
#include "stun_responder.h"
#include "svcctl/client.h"
#include "test_ca.h"
#include "user_routes.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velk::test_support::FakeBackend;
namespace probe_routes = velk::test_support::probe_routes;
namespace user_routes = velk::test_support::user_routes;

const char* kService = "VelkVPNTunnel";
// The relays the engine opens while it runs: HTTPS probes, plain-HTTP probes, STUN.
const char* kRelayHost = "127.0.0.1";
constexpr int kHttpsRelay = 9192;
constexpr int kHttpRelay = 9193;
constexpr int kStunRelay = 9194;

// The public hosts of the demo. The backend is reached directly (the client fetches before
// any tunnel exists); the probe targets only through the engine's relays.
const std::vector<std::string> kBackendHosts = {"api.velkvpn.net"};
const std::vector<std::string> kHttpsProbeHosts = {"speed.velkvpn-cdn.com", "api.ipify.org",
                                                   "www.google.com", "speed.cloudflare.com"};
const std::vector<std::string> kHttpsProbeAddresses = {"1.1.1.1", "1.0.0.1"};
const std::string kHttpProbeHost = "cp.cloudflare.com";
const std::vector<std::pair<std::string, std::string>> kStunHosts = {
    {"stun.l.google.com", "74.125.250.129"}, {"stun.cloudflare.com", "162.159.207.0"}};
const std::vector<int> kStunPorts = {19302, 3478};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Written whole under a temporary name, then moved into place: readers never see half.
bool writeFile(const fs::path& p, const std::string& text) {
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    return !ec;
}

std::string loopback(std::uint16_t port) {
    return std::string(kRelayHost) + ":" + std::to_string(port);
}

// The demo configuration with the transport blocks' certificate placeholders filled.
std::string demoConfig(const std::string& text, const std::string& nodeCertificate) {
    ordered_json doc = ordered_json::parse(text, nullptr, false);
    if (!doc.is_object())
        return {};
    for (auto& [key, block] : doc.items())
        if (block.is_object() && block.value("cert", std::string()) == "@node-cert")
            block["cert"] = nodeCertificate;
    return doc.dump();
}

ordered_json testSection(std::uint16_t backendPort, const std::string& caPem) {
    ordered_json map = ordered_json::object();
    for (const auto& host : kBackendHosts)
        map[host + ":443"] = loopback(backendPort);
    for (const auto& host : kHttpsProbeHosts)
        map[host + ":443"] = loopback(kHttpsRelay);
    for (const auto& address : kHttpsProbeAddresses)
        map[address + ":443"] = loopback(kHttpsRelay);
    map[kHttpProbeHost + ":80"] = loopback(kHttpRelay);
    ordered_json names = ordered_json::object();
    for (std::size_t i = 0; i < kStunHosts.size(); ++i) {
        names[kStunHosts[i].first] = ordered_json::array({kStunHosts[i].second});
        map[kStunHosts[i].second + ":" + std::to_string(kStunPorts[i])] = loopback(kStunRelay);
    }
    return {{"connect_map", map}, {"name_table", names}, {"extra_ca_pem", caPem}};
}

// Answers the address echo with the demo's egress address.
void serveAddressEcho(FakeBackend& backend) {
    backend.route("GET", "/", [](const FakeBackend::Request&) {
        FakeBackend::Response r;
        r.body = "203.0.113.77";
        r.contentType = "text/plain";
        return r;
    });
}

ordered_json recorded(const FakeBackend& backend) {
    ordered_json out = ordered_json::array();
    for (const auto& r : backend.requests())
        out.push_back(
            {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
    return out;
}

void stopService() {
    auto manager = velk::svc::ServiceManager::connect();
    if (!manager)
        return;
    auto service = (*manager)->openService(kService);
    if (!service)
        return;
    (void)(*service)->control(velk::svc::kControlStop);
    for (int i = 0; i < 200; ++i) {
        const auto status = (*service)->query();
        if (!status || status->currentState == velk::svc::kStateStopped)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int usage() {
    std::cerr << "usage: velk-demo-stack --root DIR [--block ADDRESS]... [--block-first yes] "
                 "[--service PROGRAM] [--engine PROGRAM] [--deployment-base FILE] "
                 "[--config FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    fs::path root, service = VELKVPNSVC, engine = FAKE_SING_BOX,
                   deploymentBase = VELK_DEPLOYMENT_SOURCE, configPath = VELK_DEMO_CONFIG;
    std::vector<std::string> blocked;
    bool blockFirst = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--root")
            root = value;
        else if (arg == "--service")
            service = value;
        else if (arg == "--engine")
            engine = value;
        else if (arg == "--deployment-base")
            deploymentBase = value;
        else if (arg == "--config")
            configPath = value;
        else if (arg == "--block")
            blocked.push_back(value);
        else if (arg == "--block-first")
            blockFirst = value == "yes";
        else
            return usage();
    }
    if (argc % 2 == 0 || root.empty())
        return usage();
    root = fs::absolute(root);
    const fs::path svcRoot = root / "svc", programData = root / "pd";
    fs::create_directories(svcRoot);
    // The installer makes the data folder; the plugin only writes into it.
    fs::create_directories(programData / "Velk VPN");
    ::setenv(velk::svc::kServiceRootVariable, svcRoot.c_str(), 1);

    // Block the stop signals before any thread starts; they are waited for below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Whoever started the stack may die without stopping it: its end stops the stack too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    const velk::test_support::TestCa ca("Velk demo CA");
    std::vector<std::string> names = kBackendHosts;
    names.insert(names.end(), kHttpsProbeHosts.begin(), kHttpsProbeHosts.end());
    const auto issued = ca.issueServer(names, kHttpsProbeAddresses);
    const auto nodeCertificate = ca.issueServer({"www.wikipedia.org"}).certificatePem;

    const std::string config = demoConfig(readFile(configPath), nodeCertificate);
    if (config.empty()) {
        std::cerr << "velk-demo-stack: cannot read the configuration " << configPath << "\n";
        return 1;
    }
    FakeBackend::Options tls;
    tls.certificatePem = issued.certificatePem;
    tls.privateKeyPem = issued.privateKeyPem;
    FakeBackend backend(tls);
    backend.serveConfig(FakeBackend::Response::json(config));
    user_routes::serveUserApi(backend);
    probe_routes::serveProbeRoutes(backend);
    serveAddressEcho(backend);
    FakeBackend plain;
    probe_routes::serveGenerate204(plain);
    velk::test_support::StunResponder stun;
    for (const auto& error : {backend.start(), plain.start(), stun.start()})
        if (error) {
            std::cerr << "velk-demo-stack: " << *error << "\n";
            return 1;
        }

    ordered_json deployment = ordered_json::parse(readFile(deploymentBase), nullptr, false);
    if (!deployment.is_object()) {
        std::cerr << "velk-demo-stack: cannot read " << deploymentBase << "\n";
        return 1;
    }
    deployment["test"] = testSection(backend.port(), ca.certificatePem());
    const fs::path deploymentPath = root / "deployment.json";
    if (!writeFile(deploymentPath, deployment.dump(2))) {
        std::cerr << "velk-demo-stack: cannot write " << deploymentPath << "\n";
        return 1;
    }

    std::string relays = "tcp:" + loopback(kHttpsRelay) + "=" + loopback(backend.port()) +
                         ",tcp:" + loopback(kHttpRelay) + "=" + loopback(plain.port()) +
                         ",udp:" + loopback(kStunRelay) + "=" + loopback(stun.port());
    std::string blockedList;
    for (const auto& address : blocked)
        blockedList += (blockedList.empty() ? "" : ",") + address;
    velk::svc::Registration registration;
    registration.command = {service.string(), "-singbox", engine.string()};
    registration.environment = {
        "ProgramData=" + programData.string(), "PATH=/usr/bin:/bin",
        "FAKE_SING_BOX_RELAYS=" + relays, "FAKE_SING_BOX_BLOCKED=" + blockedList,
        // Traffic figures that move while the demo is connected.
        R"(FAKE_SING_BOX_TRAFFIC={"download":180000,"upload":24000,"download_step":310000,)"
        R"("upload_step":42000})"};
    // The first address the client dials is black-holed: it has to fail over by itself.
    if (blockFirst)
        registration.environment.push_back("FAKE_SING_BOX_BLOCK_FIRST=" +
                                           (root / "blackholed.txt").string());
    (void)velk::svc::deleteService(kService);
    if (const auto created = velk::svc::createService(kService, registration); !created.ok()) {
        std::cerr << "velk-demo-stack: cannot register the service\n";
        return 1;
    }

    const std::string env = "VELK_DEPLOYMENT='" + deploymentPath.string() + "'\n" +
                            "VELK_SERVICE_ROOT='" + svcRoot.string() + "'\n" + "ProgramData='" +
                            programData.string() + "'\n";
    writeFile(root / "stack.env", env);
    writeFile(root / "requests.json", "[]");
    std::printf("velk-demo-stack: backend https://%s, engine relays %s\nready\n",
                loopback(backend.port()).c_str(), relays.c_str());
    std::fflush(stdout);

    // Until stopped: the recorded requests are rewritten whenever new ones arrived.
    std::size_t written = 0;
    const timespec tick{0, 200'000'000};
    for (;;) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
        if (const std::size_t n = backend.requestCount(); n != written) {
            writeFile(root / "requests.json", recorded(backend).dump(1));
            written = n;
        }
        if (signal > 0)
            break;
    }
    stopService();
    (void)velk::svc::deleteService(kService);
    writeFile(root / "requests.json", recorded(backend).dump(1));
    backend.stop();
    plain.stop();
    std::printf("velk-demo-stack: stopped; the service is unregistered\n");
    return 0;
}
