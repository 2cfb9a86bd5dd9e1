// The largest engine document: a Reality dial whose failover group fills all eight places
// with Reality, CDN, Shadowsocks, Hysteria2, TUIC, XHTTP and web-proxy members; built and
// serialised once per iteration, as the bridge does at every dial.
#include "core/async/fake_scheduler.h"
#include "core/deployment/deployment.h"
#include "core/engine/engine_config.h"
#include "core/log/connect_log.h"
#include "core/state/group_trace.h"
#include "engine_fixture.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace velk;
using namespace velk::test;

// Holds what buildSingBoxConfig needs besides the link, trace and log. The constructor fills it
// completely, so the timed loop does no set-up of its own.
struct World {
    FakeEngineLookups lookups = hk1World();
    EngineInputs inputs;
    TunnelOptions options;
    EngineDeployment deployment;
    QStringList bypass{QStringLiteral("sberbank.ru"), QStringLiteral("gosuslugi.ru")};

    // Without a deployment there is nothing to measure, so a load failure prints its reason and
    // aborts before the benchmark reports any figure.
    World() {
        auto loaded = Deployment::compiledIn();
        if (!loaded) {
            std::fprintf(stderr, "deployment: %s\n", qPrintable(loaded.error()));
            std::abort();
        }
        deployment = EngineDeployment::from(*loaded);
        // The lookups are keyed by node name, and all five blocks go under the same key, so that
        // one node offers every one of these transports.
        const QString node = QStringLiteral("hk-1");
        lookups.shadowsocks.insert(node, shadowsocksBlock());
        lookups.hysteria2.insert(node, hysteria2Block());
        lookups.tuic.insert(node, tuicBlock());
        lookups.xhttp.insert(node, xhttpBlock());
        lookups.webproxy.insert(node, webproxyBlock());
        options.deviceUuid = kDeviceUuid;
        options.adBlock = true;
        // The path parameter is percent-encoded, as a query value in a link must be:
        // %2Fvelk%2Fstandard%2Fhk stands for /velk/standard/hk.
        options.cdnGroupLink =
            QStringLiteral("vless://") + kLinkUuid +
            QStringLiteral("@104.21.61.203:443?security=tls&type=ws&sni=cdn.velkvpn-cdn.com"
                           "&fp=chrome&path=%2Fvelk%2Fstandard%2Fhk");
        inputs.groupFailover = true;
        inputs.healthFailover = true;
        inputs.xhttpApple = true;
        inputs.webproxyPublished = true;
        inputs.fakeIpDns = true;
        inputs.healthProbeUrl = kProbeUrl;
        // Entry A is not listed here because the benchmark passes it as the dialled link; together
        // that makes three Reality links.
        inputs.failoverLinks = {realityLink(kEntryB), realityLink(kEntryC)};
        inputs.transportChain = {QStringLiteral("reality"),     QStringLiteral("hysteria2"),
                                 QStringLiteral("tuic"),        QStringLiteral("xhttp"),
                                 QStringLiteral("shadowsocks"), QStringLiteral("webproxy"),
                                 QStringLiteral("cdn")};
    }
};

// World, trace and log are created once and reused in each iteration, so the time covers building
// the document, serialising it and reading the two sizes.
void BM_BuildLargestGroupDocument(benchmark::State& state) {
    World world;
    FakeScheduler scheduler;
    DialFlags flags;
    ConnectLog log(scheduler, flags);
    GroupTrace trace;
    const ParsedShareLink link = realityLink(kEntryA);
    std::size_t bytes = 0;
    std::size_t members = 0;
    for (auto _ : state) {
        const auto document = buildSingBoxConfig(link, world.bypass, world.inputs, world.options,
                                                 world.lookups, world.deployment, trace, log);
        const std::string text = serializeEngineDocument(document);
        benchmark::DoNotOptimize(text.data());
        bytes = text.size();
        // Two of the outbounds are not counted as group members, so a full group of 8 means ten
        // entries in the array.
        members = document.at("outbounds").size() - 2;
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
    state.counters["members"] = static_cast<double>(members);
    // This can only be checked after the loop, which sets the count. Any other count turns the run
    // into an error, so the time of a smaller document is never reported as that of the largest.
    if (members != 8) {
        state.SkipWithError("the group is not full");
    }
}
BENCHMARK(BM_BuildLargestGroupDocument)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
