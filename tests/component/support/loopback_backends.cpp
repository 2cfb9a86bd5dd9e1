/*
 * Puts three fake servers on loopback ports and builds a deployment that leads to them. The
 * constructor gives the primary a certificate from the test CA; start() then launches the servers,
 * edits the compiled-in deployment's JSON and parses it back. The servers must start first,
 * because their port numbers go into that JSON.
 */
#include "loopback_backends.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velk::test_support {

namespace {
FakeBackend::Options tlsOptions(const TestCa& ca) {
    const auto issued = ca.issueServer({LoopbackBackends::kApiHost});
    FakeBackend::Options o;
    o.certificatePem = issued.certificatePem;
    o.privateKeyPem = issued.privateKeyPem;
    return o;
}
} // namespace

LoopbackBackends::LoopbackBackends(const TestCa& ca)
    : primary(tlsOptions(ca))
    , m_ca(ca) {}

std::optional<std::string> LoopbackBackends::start() {
    for (FakeBackend* b : {&primary, &mirror1, &mirror2})
        if (auto error = b->start())
            return error;
    auto base = Deployment::compiledIn();
    if (!base)
        return base.error().toStdString();
    QJsonObject json = base->json();
    json.insert("backend_base", QString::fromStdString("https://" + kApiHost));
    json.insert("builtin_entry_ips",
                QJsonObject{{"hk-1", QJsonArray{kMirror1}}, {"mr-1", QJsonArray{kMirror2}}});
    auto to = [](const FakeBackend& b) {
        return QStringLiteral("127.0.0.1:%1").arg(b.port());
    };
    const QJsonObject map{{QString::fromStdString(kApiHost + ":443"), to(primary)},
                          {kMirror1 + ":8080", to(mirror1)},
                          {kMirror2 + ":8080", to(mirror2)}};
    json.insert("test",
                QJsonObject{{"connect_map", map},
                            {"extra_ca_pem", QString::fromStdString(m_ca.certificatePem())}});
    auto d = Deployment::fromJson(QJsonDocument(json).toJson(), "test deployment");
    if (!d)
        return d.error().toStdString();
    // Set only on full success; deployment() dereferences it unchecked, so start() must have
    // succeeded.
    m_deployment = std::move(*d);
    return std::nullopt;
}

} // namespace velk::test_support
