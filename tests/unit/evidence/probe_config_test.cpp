// The probe's view of the remote configuration and the deployment.
#include "../remote_config/remote_config_fixture.h"
#include "core/evidence/probe_config.h"

#include <QHostAddress>
#include <QJsonArray>

namespace velk {
namespace {

// Checks how probe settings are assembled from the remote configuration service and the
// deployment, and how the deployment's STUN entries are turned into hosts and ports. The settings
// test compares fields with the source they should come from, and the STUN test first reads the
// fixture's deployment and then a copy with a replaced server list.
class ProbeConfigTest : public test_support::RemoteConfigFixture {};

TEST_F(ProbeConfigTest, ReadsTheConfigurationAndTheDeployment) {
    RemoteProbeConfig config(*service, deployment);
    const ProbeSettings s = config.settings();
    EXPECT_EQ(s.healthProbeUrl, deployment.defaultHealthProbeUrl());
    EXPECT_EQ(s.connectivityCheckUrl, "http://cp.cloudflare.com/generate_204");
    EXPECT_TRUE(s.deadTunnelFailoverWin);
    EXPECT_EQ(s.premiumDownMbps, std::optional<double>(20));
    EXPECT_EQ(s.payloadHost, deployment.defaultPayloadProbeHost());
    EXPECT_EQ(s.pinnedPayloadAddresses, service->cdnProbeAddresses());
    // The first target needs no resolver, the second does.
    EXPECT_FALSE(QUrl(s.healthProbeUrl).host().isEmpty());
    // QHostAddress accepts only literal IP addresses, so success here proves that the health probe
    // works without DNS, and the failure below proves that the connectivity check depends on it.
    EXPECT_TRUE(QHostAddress().setAddress(QUrl(s.healthProbeUrl).host()));
    EXPECT_FALSE(QHostAddress().setAddress(QUrl(s.connectivityCheckUrl).host()));
}

TEST_F(ProbeConfigTest, StunServersComeFromTheDeploymentInOrder) {
    const auto servers = stunServersOf(deployment);
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0].host, "stun.l.google.com");
    EXPECT_EQ(servers[0].port, 19302);
    EXPECT_EQ(servers[1].port, 3478);

    QJsonObject json = deployment.json();
    // Two of the four entries survive, in their original order: one has no port and another has
    // 70000, above the limit of 65535. The IPv6 entry loses its brackets, which only separate the
    // address from the port.
    json.insert("stun_servers", QJsonArray{"stun.a.test:3478", "no-port.test", "bad.test:70000",
                                           "[2001:db8::1]:3478"});
    const auto other = Deployment::fromJson(QJsonDocument(json).toJson(), "test");
    ASSERT_TRUE(other);
    const auto parsed = stunServersOf(*other);
    ASSERT_EQ(parsed.size(), 2);
    EXPECT_EQ(parsed[0].host, "stun.a.test");
    EXPECT_EQ(parsed[1].host, "2001:db8::1");
}

} // namespace
} // namespace velk
