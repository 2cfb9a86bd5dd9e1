// Properties over seeded random configurations and histories: every dial answers a link the
// parser accepts, the dial record agrees with it, a benched address is dialled only on the raw
// pool with its line, the chain offers only transports this device can use, and the engine
// document built from every answer passes the tunnel service's own validation.
#include "core/engine/engine_config.h"
#include "core/links/share_link.h"
#include "core/state/bench_state.h"
#include "core/state/chain_state.h"
#include "core/state/transport_memory.h"
#include "selection_fixture.h"
#include "staged_config.h"

#include <QJsonArray>
#include <random>

namespace velk::test_support {
namespace {

// The adjacent literals join into one string with a line feed after each PEM line but the last.
// The tuic and xhttp sections of a random world share it.
const QString kCert =
    QStringLiteral("-----BEGIN CERTIFICATE-----\n"
                   "MIIBgDCCASegAwIBAgIUZbn0ztcCeoh/tw4anHDOncYh/OYwCgYIKoZIzj0EAwIw\n"
                   "FjEUMBIGA1UEAwwLdmVsay10ZXN0LTEwHhcNMjYxMjE1MDMxNTAwWhcNMzYxMjEy\n"
                   "MDMxNTAwWjAWMRQwEgYDVQQDDAt2ZWxrLXRlc3QtMTBZMBMGByqGSM49AgEGCCqG\n"
                   "SM49AwEHA0IABGnxfMTVLTQQWVbwreaO6B95yiHZf5un4+Ok9+8I6SbjTpxUVmhk\n"
                   "Z8Zi+Du02c7CxjRU4lhK4KN+j/tguu164yqjUzBRMB0GA1UdDgQWBBS9h1OMTW7w\n"
                   "OCAaJ60nuecVYS4z5jAfBgNVHSMEGDAWgBS9h1OMTW7wOCAaJ60nuecVYS4z5jAP\n"
                   "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIE4PT8faiVZa3KNuybrV\n"
                   "fJWUBqxj8jr8u1kMk6I/230ZAiAs0BtJxV2hckAPm2LGfY16839mkFMhFv/yzRcX\n"
                   "4rURFA==\n"
                   "-----END CERTIFICATE-----");

// The document builder's questions, answered by the configuration service.
class ConfigLookups final : public EngineLookups {
public:
    explicit ConfigLookups(const RemoteConfigService& config)
        : m_c(config) {}
    std::optional<QString> nodeForEntryIp(const QString& a) const override {
        return m_c.nodeForEntryIp(a);
    }
    std::optional<ShadowsocksConfig> shadowsocksFor(const QString& n) const override {
        return m_c.shadowsocksFor(n);
    }
    std::optional<Hysteria2Config> hysteria2For(const QString& n) const override {
        return m_c.hysteria2For(n);
    }
    std::optional<TuicConfig> tuicFor(const QString& n) const override { return m_c.tuicFor(n); }
    std::optional<XhttpConfig> xhttpFor(const QString& n) const override { return m_c.xhttpFor(n); }
    std::optional<WebproxyConfig> webproxyFor(const QString& n) const override {
        return m_c.webproxyFor(n);
    }
    QStringList endpointPoolFor(const QString& n) const override { return m_c.endpointPoolFor(n); }
    QStringList endpointOrder(const QString& n, const QString& t, const QString& k) const override {
        return m_c.endpointOrder(n, t, k);
    }
    QString pickEndpoint(const QString& n, const QString& t, const QString& cur,
                         const QString& k) const override {
        return m_c.pickEndpoint(n, t, cur, k);
    }

private:
    // A reference, not a copy: the configuration service has to outlive this object. The test
    // builds one per dial and drops it at the end of the step.
    const RemoteConfigService& m_c;
};

struct World {
    QJsonObject document;
    QStringList ids;       // what a dial may ask for
    QStringList addresses; // every entry address
    // Picks between withCredential() and a bare device id. The dial checks read it again: without
    // a credential, an unpinned dial must leave dialedTransport empty.
    bool credential = false;
};

// Draws one configuration from the caller's generator. Adding, removing or moving a draw here
// changes the rest of this world, its history and the worlds after it.
World randomWorld(std::mt19937_64& rng) {
    auto chance = [&rng](int percent) {
        // rng() % 100 lies in 0 to 99, so chance(70) holds for 0 to 69. Each call uses up one
        // draw, whatever the answer.
        return int(rng() % 100) < percent;
    };
    World w;
    QJsonArray servers;
    QJsonObject entries;
    const QStringList names{"hk-1", "mr-1", "ft-1", "sg-2", "ny-1", "hk-3"};
    // Zero to five servers, which keeps names[i] inside the list. With zero, the document carries
    // empty servers and entry_ips, and dials can only ask for the fixed ids added at the end.
    const int count = int(rng() % 6);
    for (int i = 0; i < count; ++i) {
        QJsonObject s{{"id", names[i]}};
        // Three outcomes: a link from realityLink in 70% of cases, text that is no link in 30% of
        // the remaining 30%, so 9%, and no link key in the last 21%.
        if (chance(70))
            s.insert("link", realityLink(QStringLiteral("45.9.%1.9").arg(i)));
        else if (chance(30))
            s.insert("link", "not a link");
        if (chance(30))
            s.insert("region_group", chance(50) ? "Asia" : "Europe");
        servers.append(s);
        QJsonArray ips;
        const int n = int(rng() % 5);
        for (int a = 0; a < n; ++a) {
            // The server index sets the second octet and the address index the last: i = 2 with a
            // = 2 gives 45.12.0.3. No two servers share an address, and none equals a 45.9.x.9
            // host passed to realityLink.
            const QString ip = QStringLiteral("45.%1.0.%2").arg(10 + i).arg(a + 1);
            ips.append(ip);
            w.addresses << ip;
        }
        entries.insert(names[i], ips);
        w.ids << names[i];
    }
    QJsonObject& d = w.document;
    d.insert("servers", servers);
    d.insert("entry_ips", entries);
    if (chance(50))
        d.insert("hysteria2",
                 QJsonObject{{"server", "45.30.0.1"}, {"password", "hy2-secret-pass"}});
    if (chance(40))
        d.insert("tuic", QJsonObject{{"server", "45.31.0.1"}, {"cert", kCert}});
    if (chance(40))
        d.insert("xhttp", QJsonObject{{"server", "45.32.0.1"}, {"cert", kCert}});
    d.insert("xhttp_apple", chance(50));
    // Mode and fronts are drawn only together with a fallback link. One front has connect_ips and
    // no weight, the other a weight and no connect_ips.
    if (chance(50)) {
        d.insert("cdn_fallback_link", kCdnLink);
        d.insert("cdn_mode", QStringList{"off", "auto", "force"}[int(rng() % 3)]);
        if (chance(60))
            d.insert("cdn_fronts",
                     QJsonArray{QJsonObject{{"hostname", "a.velkvpn-cdn.com"},
                                            {"connect_ips", QJsonArray{"104.16.1.1"}}},
                                QJsonObject{{"hostname", "b.velkvpn-cdn.com"}, {"weight", 300}}});
    }
    QJsonArray routes;
    // Stops at once when there is no address, which also keeps both modulo draws below from a size
    // of zero: an address is added only for a server whose id is added too. Server and address are
    // drawn separately, so a route may pair an address with a server that does not list it.
    for (int r = int(rng() % 4); r > 0 && !w.addresses.isEmpty(); --r) {
        const QStringList kinds{"reality", "hysteria2", "tuic", "cdn", "shadowsocks"};
        routes.append(QJsonObject{{"transport", kinds[int(rng() % kinds.size())]},
                                  {"server_id", w.ids[int(rng() % w.ids.size())]},
                                  {"ip", w.addresses[int(rng() % w.addresses.size())]},
                                  {"kbps", int(rng() % 2000)}});
    }
    d.insert("live_routes", routes);
    QStringList chain{"reality", "cdn", "hysteria2", "shadowsocks", "tuic", "xhttp", "webproxy"};
    // Shuffling from the second element keeps "reality" first. The cut below then takes 2 to 7 of
    // the 7 names, so at least one other transport follows it.
    std::shuffle(chain.begin() + 1, chain.end(), rng);
    d.insert("transport_chain", QJsonArray::fromStringList(chain.mid(0, 2 + int(rng() % 6))));
    d.insert("ne_health_failover", chance(50));
    d.insert("ne_failover_transports", chance(30));
    d.insert("sticky_last_good", chance(30));
    if (chance(50))
        d.insert("utls_fp_pool", QJsonArray{"chrome", "firefox", "safari"});
    if (chance(15))
        d.insert("force_transport_devices",
                 QJsonObject{{"device-1",
                              QStringList{"shadowsocks", "hysteria2", "tuic"}[int(rng() % 3)]}});
    w.credential = chance(70);
    // Added only after the routes have drawn from ids, so that server_id there names a listed
    // server. These four keep the list non-empty when there are no servers, and "zz-9" is an id
    // that no server has.
    w.ids << "auto"
          << "grp:asia"
          << "grp:europe"
          << "zz-9";
    return w;
}

struct SelectionProperties : SelectionFixture {};

TEST_F(SelectionProperties, HoldOverRandomWorldsAndHistories) {
    // The fixed seed makes a failure repeatable with the same standard library. Another one may
    // shuffle differently from the same generator, so world and step numbers need not match across
    // toolchains.
    std::mt19937_64 rng(20261215);
    const EngineDeployment engineDeployment = EngineDeployment::from(ctx->deployment());
    int dials = 0;
    int rawPenalised = 0;
    // About 3,000 dials over 150 configurations with their own histories.
    for (int worldIndex = 0; worldIndex < 150; ++worldIndex) {
        launch();
        const World w = randomWorld(rng);
        apply(QString::fromUtf8(QJsonDocument(w.document).toJson(QJsonDocument::Compact)));
        if (w.credential)
            withCredential();
        else
            ctx->deviceSession().deviceIdCache = "device-1";
        if (rng() % 4 == 0) {
            ctx->deviceSession().freshUuidReadyTransports = {"shadowsocks"};
            ctx->deviceSession().deviceUuidMintedAt = scheduler->wallNow();
        }
        for (int step = 0; step < 35; ++step) {
            // Actions 5 to 9 dial, 4 dials two times in three, and 0 dials when the world has no
            // address. Over 150 * 35 = 5,250 steps that is about 5,250 * 17 / 30 = 2,975 dials,
            // plus those from action 0.
            const int action = int(rng() % 10);
            if (action == 0 && !w.addresses.isEmpty()) {
                const QString ip = w.addresses[int(rng() % w.addresses.size())];
                // Benches the address directly, for 0 to 599,999 Millis from now. An offset of 0
                // is already over by the strict comparison in the dial checks.
                ctx->bench().penalties.penalizedIps.insert(
                    ip, {"", scheduler->wallNow() + Millis(rng() % 600'000), "engine"});
                continue;
            }
            if (action == 1) {
                sel->penalties().penalizeLastDialedEndpoint();
                continue;
            }
            if (action == 2) {
                const QStringList t{"cdn", "hysteria2", "tuic", "reality", "shadowsocks"};
                sel->penalties().rememberGoodTransport(t[int(rng() % t.size())]);
                continue;
            }
            if (action == 3) {
                // A jump of up to 899,999 Millis can outlast any bench inserted above, so
                // addresses come back into use within one history.
                scheduler->advance(Millis(rng() % 900'000));
                continue;
            }
            if (action == 4 && rng() % 3 == 0) {
                sel->chain().resetTransportChain(rng() % 2 == 0, rng() % 2 == 0);
                continue;
            }
            const QString id = w.ids[int(rng() % w.ids.size())];
            const QString lines = resolve(id);
            ++dials;
            SCOPED_TRACE(QStringLiteral("world %1 step %2 id %3\n%4")
                             .arg(worldIndex)
                             .arg(step)
                             .arg(id, lines)
                             .toStdString());
            const auto parsed = parseShareLink(lastLink);
            ASSERT_TRUE(parsed) << lastLink.toStdString();
            const DialRecord::Dial& d = dial();
            EXPECT_FALSE(d.dialedNode.isEmpty());
            if (!d.dialedEntryIp.isEmpty()) {
                EXPECT_EQ(parsed->server, d.dialedEntryIp);
                EXPECT_FALSE(d.dialedEntryNode.isEmpty());
                const auto& bench = ctx->bench().penalties.penalizedIps;
                const auto it = bench.constFind(d.dialedEntryIp);
                if (it != bench.cend() && it->until > scheduler->wallNow()) {
                    ++rawPenalised;
                    EXPECT_TRUE(lines.contains("chain: EXHAUSTED")) << "benched off the raw pool";
                    EXPECT_TRUE(lines.contains("entry: " + d.dialedEntryIp + " is benched and"));
                }
            }
            // Pinned dials and dials with no recorded transport skip these three rules.
            if (!d.dialedTransport.isEmpty() && !d.pinnedDial) {
                EXPECT_TRUE(w.credential) << d.dialedTransport.toStdString();
                EXPECT_TRUE(sel->chain().transportEndpointReady(d.dialedTransport, d.dialedNode));
                EXPECT_TRUE(velk::TransportChain::engineCanBuild(
                    d.dialedTransport, ctx->remoteConfig().values().xhttpApple));
            }

            const TunnelOptions options = sel->resolution().resolveTunnelOptions();
            const RemoteConfigValues& v = ctx->remoteConfig().values();
            EngineInputs inputs;
            inputs.healthProbeUrl = QStringLiteral("https://1.1.1.1/generate_204");
            // Needs both flags. With either one off, failoverLinks stays empty and no failover
            // link is resolved.
            inputs.groupFailover = v.neFailoverTransports && v.neHealthFailover;
            inputs.healthFailover = v.neHealthFailover;
            inputs.xhttpApple = v.xhttpApple;
            inputs.webproxyPublished = v.webproxyPublished;
            inputs.liveRoutes = v.liveRoutes;
            inputs.transportChain = v.transportChain;
            if (inputs.groupFailover) {
                const QStringList failover =
                    run(sel->resolution().resolveFailoverLinks(id)).value();
                for (const QString& link : failover) {
                    const auto p = parseShareLink(link);
                    ASSERT_TRUE(p) << link.toStdString();
                    inputs.failoverLinks << *p;
                }
            }
            ConfigLookups lookups(ctx->remoteConfig());
            GroupTrace trace;
            nlohmann::ordered_json document = buildSingBoxConfig(
                *parsed, {}, inputs, options, lookups, engineDeployment, trace, ctx->connectLog());
            // Set after the build, replacing any "experimental" section. Each inner list is a pair
            // that starts with a string, so nlohmann reads the braces as objects. The controller
            // address is loopback because the validator refuses others such as 0.0.0.0.
            document["experimental"] = {
                {"clash_api",
                 {{"external_controller", "127.0.0.1:9191"}, {"secret", "s3cr3t-control"}}}};
            const auto verdict = service::validateConfig(serializeEngineDocument(document));
            EXPECT_TRUE(verdict) << (verdict ? "" : verdict.error());
            // EXPECT failures let a step run on, so the first failing dial ends the test here
            // instead of flooding the report from the remaining steps and worlds.
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(dials, 2500);
    EXPECT_GT(rawPenalised, 0); // the raw pool was reached
}

} // namespace
} // namespace velk::test_support
