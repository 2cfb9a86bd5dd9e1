#pragma once

// The measurement tools' surroundings on loopback, shared by the real-process tests and the
// accuracy benchmark: fake-backend over HTTPS as the speed-test CDN host, the search
// provider's generate-204 host and the public CDN host, behind a test deployment that maps
// the three hosts' port 443 to it and trusts its throw-away CA.
#include "core/deployment/deployment.h"
#include "fake_backend.h"
#include "probe_routes.h"
#include "test_ca.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <optional>
#include <string>

namespace velk::test_support {

class MeasureLoopback {
public:
    static inline const std::string kSpeedHost = "speed.velk.test";
    static inline const std::string kSearchHost = "search.velk.test";
    static inline const std::string kCdnHost = "cdn.velk.test";

    MeasureLoopback()
        : backend(options(ca)) {}

    // Starts the server with its probe routes and builds the deployment; an error text on
    // failure.
    std::optional<std::string> start() {
        probe_routes::serveProbeRoutes(backend);
        if (auto error = backend.start())
            return error;
        auto base = Deployment::compiledIn();
        if (!base)
            return base.error().toStdString();
        QJsonObject json = base->json();
        const auto q = [](const std::string& s) {
            return QString::fromStdString(s);
        };
        json.insert("speed_test_host", q(kSpeedHost));
        json.insert("search_generate_204_url", q("https://" + kSearchHost + "/generate_204"));
        json.insert("cdn_speed_test_host", q(kCdnHost));
        const QString to = QStringLiteral("127.0.0.1:%1").arg(backend.port());
        QJsonObject map;
        for (const std::string& host : {kSpeedHost, kSearchHost, kCdnHost})
            map.insert(q(host + ":443"), to);
        json.insert("test",
                    QJsonObject{{"connect_map", map}, {"extra_ca_pem", q(ca.certificatePem())}});
        auto d = Deployment::fromJson(QJsonDocument(json).toJson(), "measure loopback deployment");
        if (!d)
            return d.error().toStdString();
        deployment = std::move(*d);
        return std::nullopt;
    }

    TestCa ca{"Velk measure CA"};
    FakeBackend backend;
    std::optional<Deployment> deployment;

private:
    static FakeBackend::Options options(const TestCa& ca) {
        const auto issued = ca.issueServer({kSpeedHost, kSearchHost, kCdnHost});
        FakeBackend::Options o;
        o.certificatePem = issued.certificatePem;
        o.privateKeyPem = issued.privateKeyPem;
        return o;
    }
};

} // namespace velk::test_support
