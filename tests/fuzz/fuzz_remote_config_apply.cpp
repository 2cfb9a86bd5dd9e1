// RemoteConfigService::_apply on arbitrary bytes, as a trusted and as an untrusted document,
// then every query endpoint selection makes. No document may make the service fail, and the
// trust rules must hold: an untrusted document never adds an entry address.
#include "core/async/fake_scheduler.h"
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/model/config_predicates.h"
#include "core/platform/locale_provider.h"
#include "core/platform/package_info.h"
#include "core/platform/preferences_store.h"
#include "core/remote_config/remote_config.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace velk;

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

const Deployment& deployment() {
    static const Deployment d = [] {
        auto loaded = Deployment::compiledIn();
        check(bool(loaded), "compiled-in deployment");
        return *loaded;
    }();
    return d;
}

struct Harness {
    FakeScheduler scheduler;
    MemoryPreferences preferences;
    FixedLocaleProvider locale{QStringLiteral("en_US.UTF-8"), {}};
    PackageInfo package{QStringLiteral("1.0.0"), 7};
    DialFlags dialFlags;
    ConnectLog log{scheduler, dialFlags};
    RemoteConfigService service{{
        .scheduler = scheduler,
        .network = nullptr,
        .preferences = &preferences,
        .protection = nullptr,
        .locale = &locale,
        .deployment = deployment(),
        .package = package,
        .log = log,
    }};
};

void query(RemoteConfigService& s) {
    QStringList nodes = s.entryIps().keys() + s.entryPool().keys() + s.builtinEntryIps().keys();
    for (const RemoteServer& server : s.servers())
        nodes << server.id;
    nodes.removeDuplicates();
    if (nodes.size() > 16)
        nodes.resize(16);
    for (const QString& node : nodes) {
        s.entryIpsFor(node);
        s.probeUriFor(node);
        s.hysteria2For(node);
        s.webproxyFor(node);
        for (const QString& t :
             {QString(), QStringLiteral("reality"), QStringLiteral("hysteria2")}) {
            const QStringList pool = s.endpointPoolFor(node, t);
            const QStringList order = s.endpointOrder(node, t, QStringLiteral("k"));
            check(order.size() <= pool.size() + s.provenIpsFor(node, t).size(), "order size");
            const QString pick = s.pickEndpoint(node, t, QStringLiteral("45.1.1.1"), {});
            check(!pick.isEmpty(), "a pick always has an answer");
        }
    }
    s.verifyProxyBaseUrls();
    s.cdnProbeAddresses();
    s.groupMembers(RemoteConfigService::groupIdForRegion(QStringLiteral("eu")));
    s.entrySeenJson();
    check(s.transportChain().contains(QStringLiteral("reality")), "chain keeps reality");
    check(s.values().tunnelMtu >= 576 && s.values().tunnelMtu <= 9000, "mtu range");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    const QJsonObject document = doc.object();

    // Trusted: anything goes in, nothing breaks.
    Harness trusted;
    trusted.service.restoreEntrySeen(QString::fromUtf8(bytes));
    trusted.service._apply(document, true);
    trusted.scheduler.advance(61 * 60 * 1000);
    trusted.service._apply(document, true);
    query(trusted.service);

    // Untrusted, over a trusted base: it may only narrow the entry addresses.
    Harness untrusted;
    untrusted.service._apply(
        QJsonDocument::fromJson(R"({"entry_ips": {"hk-1": ["45.1.1.1", "45.1.1.2"]},
                                    "entry_rotate": true})")
            .object(),
        true);
    const auto before = untrusted.service.entryIps();
    const auto chainBefore = untrusted.service.transportChain();
    untrusted.service._apply(document, false);
    for (auto it = untrusted.service.entryIps().begin(); it != untrusted.service.entryIps().end();
         ++it)
        for (const QString& ip : it.value())
            check(before.value(it.key()).contains(ip), "untrusted added an entry address");
    for (const QString& name : untrusted.service.transportChain())
        check(chainBefore.contains(name), "untrusted added a transport");
    check(untrusted.service.servers().isEmpty(), "untrusted set servers");
    query(untrusted.service);
    return 0;
}
